/*
 * Tests the Marshal and Unmarshal templates with a small value type that converts to and from
 * LogRecord. Record can be told to fail and counts its reads, which lets the tests tell an error
 * of the conversion from one of the codec. They cover both ways of choosing the message type,
 * deduced and explicit, and both input types, bytes and string views.
 */
#include "sdk/kms/protobuf/marshal.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/kms/protobuf/log.pb.h"
#include "sdk/kms/protobuf/request.pb.h"
#include "sdk/kms/protobuf/well_known.h"

namespace ostrel::sdk::kms::protobuf {
namespace {

namespace pb = ::varrok::kms;

// A value type shaped like the API values: fills and reads its message.
struct Record {
  int level = 0;
  std::string message;
  base::Time time;
  base::Error fail;  // returned by both conversions when set
  // Counted before the failure check, so a failed UnmarshalPB is counted as well.
  int reads = 0;

  base::Error MarshalPB(pb::LogRecord& m) const {
    if (fail) return fail;
    m.set_level(level);
    m.set_message(message);
    *m.mutable_time() = Time(time);
    return {};
  }
  base::Error UnmarshalPB(const pb::LogRecord& m) {
    ++reads;
    if (fail) return fail;
    level = m.level();
    message = m.message();
    time = ToTime(m.time());
    return {};
  }
};

TEST(Marshal, RoundTrip) {
  Record in;
  in.level = -4;
  in.message = "started";
  // The 7 nanoseconds would be lost if the time were rounded on the way.
  in.time = base::Time::Unix(1700000000, 7);
  auto b = Marshal(in);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(*b, Marshal<pb::LogRecord>(in).value());  // deduced and explicit agree

  pb::LogRecord direct;
  ASSERT_FALSE(DecodeBinary(*b, direct));
  EXPECT_EQ(direct.level(), -4);

  Record out;
  ASSERT_FALSE(Unmarshal(*b, out));
  EXPECT_EQ(out.level, -4);
  EXPECT_EQ(out.message, "started");
  EXPECT_EQ(out.time, in.time);

  Record fromString;
  std::string s(base::AsString(*b));
  ASSERT_FALSE(Unmarshal<pb::LogRecord>(s, fromString));
  EXPECT_EQ(fromString.message, "started");
}

TEST(Marshal, ErrorsPassUnchanged) {
  base::Error invalid = base::Errorf("invalid level");
  Record bad;
  bad.fail = invalid;
  auto b = Marshal(bad);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().SameAs(invalid));

  Record reader;
  reader.fail = invalid;
  // Empty input decodes without error, so the failure can only come from UnmarshalPB, which reads
  // = 1 confirms.
  base::Error err = Unmarshal(std::string_view(), reader);
  EXPECT_TRUE(err.SameAs(invalid));
  EXPECT_EQ(reader.reads, 1);

  Record utf8;
  // C3 opens a two-byte sequence that ends here. MarshalPB succeeds and the encoder then refuses
  // the text.
  utf8.message = "\xc3";
  auto enc = Marshal(utf8);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().Message(),
            "protobuf: string field varrok.kms.LogRecord.Message holds invalid UTF-8");
}

TEST(Marshal, MalformedNeverReachesUnmarshalPB) {
  Record r;
  // Tag 1a is field 3, Message, with length 5, but only two bytes follow.
  base::Error err = Unmarshal(std::string_view("\x1a\x05"
                                               "ab",
                                               4),
                              r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "protobuf: invalid binary encoding of varrok.kms.LogRecord");
  EXPECT_EQ(r.reads, 0);
}

TEST(Marshal, UnknownFieldsSkipped) {
  // Message = "m", then an unknown field 15.
  Record r;
  ASSERT_FALSE(Unmarshal(std::string_view("\x1a\x01m\x78\x01", 5), r));
  EXPECT_EQ(r.message, "m");
  EXPECT_EQ(r.reads, 1);
}

// A zero time is written as year 1 and read back as the zero time; a missing
// Timestamp reads as the epoch.
TEST(Marshal, ZeroTime) {
  Record zero;
  auto b = Marshal(zero);
  ASSERT_TRUE(b.has_value());
  Record back;
  ASSERT_FALSE(Unmarshal(*b, back));
  EXPECT_TRUE(back.time.IsZero());

  Record none;
  // m.time() on an unset field returns a default Timestamp with 0 seconds, which ToTime turns into
  // the epoch.
  ASSERT_FALSE(Unmarshal(std::string_view(), none));
  EXPECT_EQ(none.time, base::Time::Unix(0));
}

}  // namespace
}  // namespace ostrel::sdk::kms::protobuf
