/*
 * Checks the frame format byte by byte, then the failures of writing and reading, and last the
 * Encode and Decode templates. Most tests compare against literal bytes or exact messages, so a
 * change of layout or wording shows up here. The reading tests chain calls as a batch reader does,
 * passing each returned remainder to the next call. Greeting stands for an API value and supplies
 * errors of its own, which must come through the templates unchanged.
 */
#include "sdk/kms/cmds/frame.h"

#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

namespace ostrel::sdk::kms::cmds {
namespace {

using ::google::protobuf::Duration;
using ::google::protobuf::StringValue;
using Span = std::span<const uint8_t>;

StringValue str(std::string s) {
  StringValue m;
  m.set_value(std::move(s));
  return m;
}

TEST(EncodePB, Frames) {
  base::Bytes buf;
  // No message still gives a full header: code 205 as the bytes 0 and 205, then a length of 0.
  ASSERT_FALSE(EncodePB(buf, kKeyEncrypt, nullptr));
  EXPECT_EQ(buf, (base::Bytes{0, 205, 0, 0, 0, 0}));

  // A message with every field at its default encodes to nothing.
  StringValue empty;
  // The second frame is appended behind the first. Its code is 1 * 256 + 148 = 404.
  ASSERT_FALSE(EncodePB(buf, kIdentityList, &empty));
  EXPECT_EQ(buf, (base::Bytes{0, 205, 0, 0, 0, 0, 1, 148, 0, 0, 0, 0}));

  // Field 1, length-delimited: tag 0x0a, length, bytes.
  buf.clear();
  StringValue hi = str("hi");
  ASSERT_FALSE(EncodePB(buf, kKeyEncrypt, &hi));
  EXPECT_EQ(buf, (base::Bytes{0, 205, 0, 0, 0, 4, 0x0a, 2, 'h', 'i'}));

  // The length is big-endian: 3 bytes of field header and 300 of text.
  buf.assign({9, 9});
  // A text length of 300 takes two varint bytes, which with the tag makes the 3 bytes of field
  // header. The payload is thus 303 bytes, or 0x012f, and fills two bytes of the length field.
  StringValue big = str(std::string(300, 'x'));
  // The two bytes of this code differ, so swapping them would be noticed. The leading 9, 9 must
  // survive, as frames are appended.
  ASSERT_FALSE(EncodePB(buf, Command(0x1234), &big));
  ASSERT_EQ(buf.size(), 2u + 6 + 303);
  EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + 8),
            (base::Bytes{9, 9, 0x12, 0x34, 0, 0, 0x01, 0x2f}));
}

TEST(EncodePB, EncoderErrorLeavesBuffer) {
  // A proto2 message missing its required fields cannot be encoded.
  ::google::protobuf::UninterpretedOption_NamePart part;
  base::Bytes buf = {1, 2, 3};
  // This error comes before the buffer is grown, so there is nothing to undo.
  base::Error err = EncodePB(buf, kKeyEncrypt, &part);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "proto: required fields not set: name_part, is_extension");
  EXPECT_EQ(buf, (base::Bytes{1, 2, 3}));

  // A text field must hold valid UTF-8.
  ::google::protobuf::StringValue bad;
  bad.set_value("ok\xff");
  // The byte 0xff cannot occur in UTF-8. This failure is found after the frame has been written
  // into the buffer, so here the old length of 3 has to be restored.
  err = EncodePB(buf, kKeyEncrypt, &bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("ok"), std::string::npos);  // never echoes the text
  EXPECT_EQ(buf, (base::Bytes{1, 2, 3}));
}

// One frame that does not fit, with the exact error it must give.
struct DecodeCase {
  const char* name;
  base::Bytes input;
  Command cmd;
  // Chooses between a StringValue and nullptr as the target, and so between its full name and
  // "<nil>" in the text.
  bool with_msg;
  std::string want;       // the error message
  base::Bytes want_data;  // DecodeError.Data
};

TEST(DecodePB, Errors) {
  const std::string sv = "google.protobuf.StringValue";
  // The kept bytes follow the check that fails: an input shorter than 6 bytes is kept whole, any
  // later failure keeps just the 6 header bytes. Thus "wrong command" drops its two payload bytes,
  // and "length past the end" shows none of the text that follows the header. The "4 GiB claim"
  // must fail on the length comparison, before the separate 2 GiB limit, whose error carries no
  // DecodeError.
  const DecodeCase cases[] = {
      {"empty",
       {},
       kKeyEncrypt,
       true,
       "cmds: failed to decode command KEY:ENCRYPT into value of type " + sv +
           ": invalid command format",
       {}},
      {"empty, command 0, no message",
       {},
       Command(0),
       false,
       "cmds: failed to decode command into value of type <nil>: invalid command format",
       {}},
      {"five bytes",
       {0, 205, 0, 0, 0},
       kKeyEncrypt,
       true,
       "cmds: failed to decode command KEY:ENCRYPT with [0 205 0 0 0] into value of type " + sv +
           ": invalid command format",
       {0, 205, 0, 0, 0}},
      {"wrong command",
       {0, 206, 0, 0, 0, 2, 0x0a, 0},
       kKeyEncrypt,
       true,
       "cmds: failed to decode command KEY:ENCRYPT with [0 206 0 0 0 2] into value of type " + sv +
           ": received command KEY:DECRYPT",
       {0, 206, 0, 0, 0, 2}},
      {"unknown command",
       {0, 7, 0, 0, 0, 0},
       kKeyList,
       false,
       "cmds: failed to decode command KEY:LIST with [0 7 0 0 0 0] into value of type <nil>: "
       "received command !INVALID:7",
       {0, 7, 0, 0, 0, 0}},
      {"expected command 0",
       {0, 1, 0, 0, 0, 0},
       Command(0),
       false,
       "cmds: failed to decode command !INVALID:0 with [0 1 0 0 0 0] into value of type <nil>: "
       "received command CLUSTER:ADDNODE",
       {0, 1, 0, 0, 0, 0}},
      {"arguments where none expected",
       {0, 3, 0, 0, 0, 1, 8},
       kClusterStatus,
       false,
       "cmds: failed to decode command CLUSTER:STATUS with [0 3 0 0 0 1] into value of type "
       "<nil>: invalid command arguments",
       {0, 3, 0, 0, 0, 1}},
      {"length past the end",
       {0, 205, 0, 0, 0, 10, 0x0a, 1, 'a', 0, 205, 0, 0, 0, 0},
       kKeyEncrypt,
       true,
       "cmds: failed to decode command KEY:ENCRYPT with [0 205 0 0 0 10] into value of type " + sv +
           ": invalid length for received arguments",
       {0, 205, 0, 0, 0, 10}},
      {"4 GiB claim",
       {0, 205, 0xff, 0xff, 0xff, 0xff, 0x0a, 0},
       kKeyEncrypt,
       true,
       "cmds: failed to decode command KEY:ENCRYPT with [0 205 255 255 255 255] into value of "
       "type " +
           sv + ": invalid length for received arguments",
       {0, 205, 0xff, 0xff, 0xff, 0xff}},
      {"one byte short",
       {0, 205, 0, 0, 0, 2, 0x0a},
       kKeyEncrypt,
       true,
       "cmds: failed to decode command KEY:ENCRYPT with [0 205 0 0 0 2] into value of type " + sv +
           ": invalid length for received arguments",
       {0, 205, 0, 0, 0, 2}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    StringValue msg;
    auto got = DecodePB(c.input, c.cmd, c.with_msg ? &msg : nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    const DecodeError* de = got.error().As<DecodeError>();
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(de->Cmd, c.cmd);
    EXPECT_EQ(de->Len, 0);
    EXPECT_EQ(de->Data, c.want_data);
    EXPECT_EQ(de->Type, c.with_msg ? sv : "");
    // The text built anew from the payload must equal the message stored in the error.
    EXPECT_EQ(de->Error(), c.want);
    // Found also through a wrapping error.
    EXPECT_EQ(base::Wrapf(got.error(), "batch: {}", got.error()).As<DecodeError>(), de);
  }
}

TEST(DecodePB, MessageDecoderErrorIsNotADecodeError) {
  // Field 1 declared 5 bytes long with 1 present; and a field number of 0.
  for (const base::Bytes& input :
       {base::Bytes{0, 205, 0, 0, 0, 3, 0x0a, 5, 'a'}, base::Bytes{0, 205, 0, 0, 0, 2, 0x00, 1}}) {
    // In both inputs the frame length matches the bytes present, so the frame checks pass and the
    // fault is left for the protobuf parser to find.
    StringValue msg;
    auto got = DecodePB(input, kKeyEncrypt, &msg);
    ASSERT_FALSE(got.has_value());
    // The UTF-8 scan runs on these payloads too, but must not replace the general message, since
    // bad text is not what is wrong with them.
    EXPECT_EQ(got.error().Message(), "proto: cannot parse invalid wire-format data");
    EXPECT_EQ(got.error().As<DecodeError>(), nullptr);
  }
}

TEST(DecodePB, FillsMessageAndKeepsUnknownFields) {
  // Field 1 "hi", then an unknown varint field 7 = 1.
  const base::Bytes input = {0, 205, 0, 0, 0, 6, 0x0a, 2, 'h', 'i', 0x38, 1};
  // The old value shows that reading replaces the content of the message instead of merging into
  // it.
  StringValue msg = str("old");
  auto got = DecodePB(input, kKeyEncrypt, &msg);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(msg.value(), "hi");
  base::Bytes again;
  // The parser keeps field 7 although StringValue does not declare it, so encoding again gives the
  // same bytes.
  ASSERT_FALSE(EncodePB(again, kKeyEncrypt, &msg));
  EXPECT_EQ(again, input);

  // Length 0 with a message: every field at its default.
  const base::Bytes zero = {0, 205, 0, 0, 0, 0};
  // msg still holds "hi" here, so an empty payload has to clear it.
  got = DecodePB(zero, kKeyEncrypt, &msg);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(msg.value(), "");
}

TEST(DecodePB, BackToBack) {
  base::Bytes buf;
  Duration d;
  d.set_seconds(90);
  d.set_nanos(5);
  StringValue s = str("hello");
  ASSERT_FALSE(EncodePB(buf, kClusterStatus, nullptr));
  ASSERT_FALSE(EncodePB(buf, kKeyStatus, &s));
  // The offset is 19: 6 bytes for the bare frame, then 6 + 2 + 5 for "hello".
  const size_t second = buf.size();
  ASSERT_FALSE(EncodePB(buf, kKeyStatus, &d));

  // Frames do not say which message type they hold, so the reader has to ask for command and type
  // in the order they were written.
  auto rest = DecodePB(buf, kClusterStatus, nullptr);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->data(), buf.data() + 6);
  StringValue s2;
  rest = DecodePB(*rest, kKeyStatus, &s2);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->data(), buf.data() + second);  // a view, not a copy
  EXPECT_EQ(rest->size(), buf.size() - second);
  EXPECT_EQ(s2.value(), "hello");
  Duration d2;
  rest = DecodePB(*rest, kKeyStatus, &d2);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(d2.seconds(), 90);
  EXPECT_EQ(d2.nanos(), 5);
}

TEST(DecodePB, EveryTruncationOfATwoFrameBatch) {
  base::Bytes batch;
  StringValue a = str("first");
  StringValue b = str("second frame");
  ASSERT_FALSE(EncodePB(batch, kKeyEncrypt, &a));
  // The first frame has 6 + 2 + 5 = 13 bytes and the second 6 + 2 + 12 = 20, so the batch is 33
  // bytes long.
  const size_t first = batch.size();
  ASSERT_FALSE(EncodePB(batch, kKeyEncrypt, &b));

  for (size_t len = 0; len <= batch.size(); ++len) {
    SCOPED_TRACE(len);
    // A copy of exactly len bytes, so a read past it is a heap overflow.
    const base::Bytes cut(batch.begin(), batch.begin() + len);
    Span input = cut;
    std::vector<std::string> got;
    std::string reason;
    size_t data_size = 0;
    // The loop reads at most the two frames written and stops at the first failure, leaving its
    // reason and the number of kept bytes for the checks below.
    for (int i = 0; i < 2; ++i) {
      StringValue m;
      auto rest = DecodePB(input, kKeyEncrypt, &m);
      if (!rest) {
        const DecodeError* de = rest.error().As<DecodeError>();
        ASSERT_NE(de, nullptr) << rest.error().Message();
        reason = de->errMsg;
        data_size = de->Data.size();
        break;
      }
      got.push_back(m.value());
      input = *rest;
    }
    // With len = 15 the first frame is read and 2 bytes of the second remain: too few for a
    // header, and both are kept. With len = 20 there are 7, so the header is whole, the length
    // check fails and 6 bytes are kept. With len = 13 the second read gets an empty input and
    // keeps nothing.
    const size_t at = len < first ? len : len - first;  // bytes of the frame that failed
    // This case comes first because at is 20 here, which the last branch would take for a cut
    // payload.
    if (len == batch.size()) {
      EXPECT_EQ(got, (std::vector<std::string>{"first", "second frame"}));
      EXPECT_TRUE(input.empty());
    } else if (at < 6) {
      EXPECT_EQ(got.size(), len < first ? 0u : 1u);
      EXPECT_EQ(reason, "invalid command format");
      EXPECT_EQ(data_size, at);
    } else {
      EXPECT_EQ(got.size(), len < first ? 0u : 1u);
      EXPECT_EQ(reason, "invalid length for received arguments");
      EXPECT_EQ(data_size, 6u);
    }
  }
}

// An API value over a well-known message, as the request values are.
struct Greeting {
  std::string text;

  // One shared error for every call, so that the tests can ask with SameAs whether this very error
  // came back and not just one with equal text.
  static const base::Error& Empty() {
    static const base::Error e = base::Error::New("greeting: empty");
    return e;
  }
  static const base::Error& Shouted() {
    static const base::Error e = base::Error::New("greeting: shouted");
    return e;
  }

  base::Error MarshalPB(StringValue& msg) const {
    // Empty text is refused on writing but accepted by UnmarshalPB; the round trip test relies on
    // the difference.
    if (text.empty()) return Empty();
    msg.set_value(text);
    return {};
  }
  base::Error UnmarshalPB(const StringValue& msg) {
    // The check comes before the assignment, so a refused message leaves text as it was.
    if (msg.value().find('!') != std::string::npos) return Shouted();
    text = msg.value();
    return {};
  }
};

TEST(EncodeDecode, ValueRoundTripAndErrors) {
  base::Bytes buf = {7};
  ASSERT_FALSE(Encode<StringValue>(buf, kKeyGenerate, Greeting{"hello"}));
  // MarshalPB fails before EncodePB is reached, so nothing is appended; the size check below would
  // show it.
  base::Error err = Encode<StringValue>(buf, kKeyGenerate, Greeting{});
  EXPECT_TRUE(err.SameAs(Greeting::Empty()));
  ASSERT_FALSE(EncodePB(buf, kKeyGenerate, nullptr));
  StringValue loud = str("hey!");
  ASSERT_FALSE(EncodePB(buf, kKeyGenerate, &loud));
  // The leading 7, "hello" in 6 + 2 + 5 bytes, the bare frame of 6, and "hey!" in 6 + 2 + 4. The
  // failed call adds nothing.
  EXPECT_EQ(buf.size(), 1u + 13 + 6 + 12);

  Span input = Span(buf).subspan(1);
  Greeting g;
  auto rest = Decode<StringValue>(input, kKeyGenerate, g);
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_EQ(g.text, "hello");
  EXPECT_EQ(rest->data(), buf.data() + 14);

  // The empty frame decodes to an empty message, which this value accepts.
  rest = Decode<StringValue>(*rest, kKeyGenerate, g);
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_EQ(g.text, "");

  // The value's own error comes back unchanged.
  auto bad = Decode<StringValue>(*rest, kKeyGenerate, g);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().SameAs(Greeting::Shouted()));

  // So does the frame reader's.
  bad = Decode<StringValue>(*rest, kKeyMAC, g);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "cmds: failed to decode command KEY:MAC with [0 207 0 0 0 6] into value of type "
            "google.protobuf.StringValue: received command KEY:GENERATE");
}

}  // namespace
}  // namespace ostrel::sdk::kms::cmds
