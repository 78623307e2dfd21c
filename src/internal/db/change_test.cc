/*
 * Checks that type numbers and change objects agree in both directions and that each sample's
 * message survives encoding and decoding. The samples come in type order, so the object made for n
 * is compared with samples[n - 1].
 */
#include "internal/db/change.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "internal/db/fakes_test.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::db {
namespace {

// The accepted numbers are 1 to 14, so 0 and 15 probe both edges.
TEST(ChangeTypeOf, OutOfRange) {
  EXPECT_EQ(ChangeTypeOf(0), nullptr);
  EXPECT_EQ(ChangeTypeOf(15), nullptr);
  EXPECT_EQ(ChangeTypeOf(0xFFFFFFFF), nullptr);
}

TEST(ChangeTypeOf, EveryTypeRoundTrips) {
  auto samples = testing::SampleChanges();
  ASSERT_EQ(samples.size(), 14u);
  for (uint32_t n = 1; n <= 14; ++n) {
    SCOPED_TRACE(n);
    const Change& want = *samples[n - 1];
    ASSERT_EQ(want.Type(), n);
    std::unique_ptr<Change> got = ChangeTypeOf(n);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Type(), n);
    EXPECT_EQ(got->Message().GetDescriptor(), want.Message().GetDescriptor());
    auto bytes = sdk::kms::protobuf::EncodeBinary(want.Message()).value();
    // The decoder returns an error value, so false means success.
    ASSERT_FALSE(sdk::kms::protobuf::DecodeBinary(bytes, got->Message()));
    EXPECT_TRUE(
        ::google::protobuf::util::MessageDifferencer::Equals(got->Message(), want.Message()));
    // The encoding is deterministic: the same change gives the same bytes.
    EXPECT_EQ(sdk::kms::protobuf::EncodeBinary(got->Message()).value(), bytes);
  }
}

}  // namespace
}  // namespace ostrel::internal::db
