#include "sdk/kms/protobuf/wipe.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/kms/protobuf/request.pb.h"

namespace ostrel::sdk::kms::protobuf {
namespace {

// The bytes are cleared where they lie: the field keeps its storage, so no
// copy of them is left to the allocator.
TEST(Wipe, ClearsInPlaceAtAnyDepth) {
  ::varrok::kms::ImportKeyRingRequest ring;
  ring.set_name("ring");
  auto* v = ring.add_versions();
  v->set_key(std::string(32, 'k'));
  const char* at = ring.versions(0).key().data();
  Wipe(ring);
  EXPECT_EQ(ring.name(), std::string(4, '\0'));
  EXPECT_EQ(ring.versions(0).key(), std::string(32, '\0'));
  EXPECT_EQ(ring.versions(0).key().data(), at);

  ::varrok::kms::EncryptRequest enc;
  enc.set_plaintext("secret plaintext that is not short");
  Wipe(enc);
  EXPECT_EQ(enc.plaintext(), std::string(34, '\0'));
}

}  // namespace
}  // namespace ostrel::sdk::kms::protobuf
