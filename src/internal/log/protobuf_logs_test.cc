/*
 * Checks that a protobuf complaint about invalid UTF-8 is logged once when the library is used
 * directly, and not at all when the codec returns the failure as its own error. The test adds a
 * recording handler to the default logger and installs the log sink, then undoes both at the end.
 */
#include "internal/log/protobuf_logs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/log/fakes_test.h"
#include "internal/log/logger.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/log.pb.h"
#include "sdk/kms/protobuf/quiet.h"

namespace ostrel::internal::log {
namespace {

// The encoding of a LogRecord whose Message holds the byte 0xff.
std::string invalidRecord() {
  ::varrok::kms::LogRecord msg;
  std::string enc;
  {
    // Serializing the bad string would draw a complaint too. The inner scope silences just this
    // step, so the recorder is still empty when the direct parse runs.
    sdk::kms::protobuf::QuietLogs quiet;
    msg.set_message("\xff");
    msg.SerializeToString(&enc);
  }
  return enc;
}

TEST(ProtobufLogs, GoThroughTheLoggerUnlessTheCodecReportsThem) {
  auto rec = std::make_shared<testing::RecordingHandler>();
  Default().Add(rec);
  CaptureProtobufLogs();
  const std::string enc = invalidRecord();

  // The library on its own: its complaint becomes an ERROR record.
  ::varrok::kms::LogRecord direct;
  EXPECT_FALSE(direct.ParseFromString(enc));
  auto got = rec->Records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Level, LevelError);
  EXPECT_TRUE(got[0].Message.starts_with("protobuf: ")) << got[0].Message;
  EXPECT_NE(got[0].Message.find("UTF-8"), std::string::npos) << got[0].Message;

  // Through the codec: its own error, nothing logged.
  ::varrok::kms::LogRecord decoded;
  base::Error err = sdk::kms::protobuf::DecodeBinary(enc, decoded);
  EXPECT_EQ(err.Message(), "protobuf: string field varrok.kms.LogRecord.Message holds invalid UTF-8");
  ::varrok::kms::LogRecord bad;
  bad.set_message("\xff");
  auto encoded = sdk::kms::protobuf::EncodeBinary(bad);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().Message(),
            "protobuf: string field varrok.kms.LogRecord.Message holds invalid UTF-8");
  // Still the one record from the direct parse, so neither codec call logged anything.
  EXPECT_EQ(rec->Records().size(), 1u);

  Default().Remove(rec.get());
  sdk::kms::protobuf::SetLogSink(nullptr);
}

}  // namespace
}  // namespace ostrel::internal::log
