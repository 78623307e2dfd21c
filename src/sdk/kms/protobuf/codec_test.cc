/*
 * Tests the codec in three ways: by round trips, by literal wire bytes and JSON texts, and by
 * comparison with golden files. For the round trips, allMessages lists the types, newMessage
 * creates an instance from a descriptor, and fill and setValue call each other to give the fields
 * non-default values through reflection. The other tests build their messages with the generated
 * setters or from raw bytes. Several tests compare whole error texts, so a change of wording in
 * the codec has to be made here as well. The golden test needs an environment variable that names
 * the test data directory; the others need no setup.
 */
#include "sdk/kms/protobuf/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/kms/protobuf/log.pb.h"
#include "sdk/kms/protobuf/request.pb.h"
#include "sdk/kms/protobuf/response.pb.h"
#include "sdk/kms/protobuf/rule.pb.h"

namespace ostrel::sdk::kms::protobuf {
namespace {

namespace gp = ::google::protobuf;
namespace pb = ::varrok::kms;
using gp::util::MessageDifferencer;

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The braces append two characters as an initializer list, high nibble first: 0xa8 gives 'a'
  // (index 10), then '8'.
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}
std::string hex(std::string_view s) { return hex(base::AsBytes(s)); }

// Every message type of the four schema files, nested ones included, map
// entries left out.
std::vector<const gp::Descriptor*> allMessages() {
  std::vector<const gp::Descriptor*> out, todo;
  // One message of each file leads to its file descriptor. That lists the top-level messages only,
  // so the loop below has to find the nested ones.
  for (const gp::FileDescriptor* f :
       {pb::Rule::descriptor()->file(), pb::LogRecord::descriptor()->file(),
        pb::ListRequest::descriptor()->file(), pb::ErrResponse::descriptor()->file()})
    for (int i = 0; i < f->message_type_count(); ++i) todo.push_back(f->message_type(i));
  while (!todo.empty()) {
    const gp::Descriptor* d = todo.back();
    todo.pop_back();
    // Protobuf adds a nested entry type for each map field, such as TagsEntry in
    // CreateIdentityRequest. Counting these would break the total of 50 that the round trip test
    // expects; maps are tested through their field instead.
    if (d->options().map_entry()) continue;
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
  }
  return out;
}

// The prototype's New() returns an object of the concrete generated class, owned by the caller, so
// a type known only by its descriptor can be built. The descriptor must come from the generated
// pool.
std::unique_ptr<gp::Message> newMessage(const gp::Descriptor* d) {
  return std::unique_ptr<gp::Message>(
      gp::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Sets one value of a singular or repeated field f; i varies the value.
void setValue(gp::Message& m, const gp::FieldDescriptor* f, int i, int depth);

// Sets the fields of m one after the other. Timestamp and Duration are handled first because their
// int64 and int32 fields have no case in setValue, and because JSON accepts only a limited range
// for them.
void fill(gp::Message& m, int depth) {
  const gp::Descriptor* d = m.GetDescriptor();
  const gp::Reflection* r = m.GetReflection();
  if (d->full_name() == "google.protobuf.Timestamp") {
    // Adding depth makes times on different levels differ. The nine digits of nanos show that JSON
    // keeps full precision.
    r->SetInt64(&m, d->FindFieldByName("seconds"), 1700000000 + depth);
    r->SetInt32(&m, d->FindFieldByName("nanos"), 123456789);
    return;
  }
  if (d->full_name() == "google.protobuf.Duration") {
    // Both parts of a Duration must have the same sign. At depth 1 this gives -91 and -0.5, that
    // is -91.5 seconds.
    r->SetInt64(&m, d->FindFieldByName("seconds"), -90 - depth);
    r->SetInt32(&m, d->FindFieldByName("nanos"), -500000000);
    return;
  }
  for (int k = 0; k < d->field_count(); ++k) {
    const gp::FieldDescriptor* f = d->field(k);
    // Two elements, so that their order and the borders between them are tested too.
    int n = f->is_repeated() ? 2 : 1;
    for (int i = 0; i < n; ++i) setValue(m, f, i, depth);
  }
}

void setValue(gp::Message& m, const gp::FieldDescriptor* f, int i, int depth) {
  const gp::Reflection* r = m.GetReflection();
  // Built from field number and index, so that swapped fields or elements are noticed: the second
  // element of field 7 gets 7 * 10 + 1 + 1 = 72. The smallest value is 11, never the default 0,
  // which would not be written.
  int v = f->number() * 10 + i + 1;
  std::string text = f->name() + "-\xc3\xa9-" + std::to_string(i);  // with a non-ASCII letter
  bool rep = f->is_repeated();
  using FD = gp::FieldDescriptor;
  // Only the types used by the schema have a case. A field of a new type ends in the default
  // branch and fails the test until a case is added here.
  switch (f->type()) {
    case FD::TYPE_STRING:
      rep ? r->AddString(&m, f, text) : r->SetString(&m, f, text);
      break;
    case FD::TYPE_BYTES: {
      // The explicit length keeps the leading zero byte, at which a C string would end. FF cannot
      // occur in UTF-8, so the value also shows that bytes fields are not checked as text.
      std::string b("\x00\xff\x80", 3);
      b += text;
      rep ? r->AddString(&m, f, b) : r->SetString(&m, f, b);
      break;
    }
    case FD::TYPE_BOOL:
      rep ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
      break;
    case FD::TYPE_UINT32:
      // Above the range of a signed 32-bit integer: field 3 gets 4000000000 - 31 = 3999999969.
      rep ? r->AddUInt32(&m, f, 4000000000u - v) : r->SetUInt32(&m, f, 4000000000u - v);
      break;
    case FD::TYPE_UINT64:
      // Above 2^53, where a reader that went through a double would lose the low digits.
      rep ? r->AddUInt64(&m, f, (1ull << 60) + v) : r->SetUInt64(&m, f, (1ull << 60) + v);
      break;
    case FD::TYPE_SINT32:
      rep ? r->AddInt32(&m, f, -v) : r->SetInt32(&m, f, -v);
      break;
    case FD::TYPE_SINT64:
      // Needs more than 32 bits and is negative, so both the zig-zag form and the full width are
      // used.
      rep ? r->AddInt64(&m, f, -(1ll << 40) - v) : r->SetInt64(&m, f, -(1ll << 40) - v);
      break;
    case FD::TYPE_MESSAGE:
      // Ends the recursion should a message type ever contain itself. The path from
      // CreatePolicyRequest.Allow through RuleSet to Rule arrives here with depth 3, so it is not
      // cut.
      if (depth > 3) break;
      if (f->is_map()) {
        // Reflection shows a map as a repeated field of entry messages. The key varies with i,
        // since two equal keys would leave a single entry after decoding.
        gp::Message* e = r->AddMessage(&m, f);
        const gp::Descriptor* ed = f->message_type();
        setValue(*e, ed->map_key(), i, depth + 1);
        setValue(*e, ed->map_value(), i, depth + 1);
      } else {
        // Both calls create the submessage, so it counts as set even when its type has no fields,
        // as with Rule.
        fill(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth + 1);
      }
      break;
    default:
      ADD_FAILURE() << "type not used by the schema: " << f->full_name();
  }
}

TEST(Codec, EveryMessageRoundTrips) {
  std::vector<const gp::Descriptor*> all = allMessages();
  // Catches a type lost by allMessages, which the loop alone would pass over in silence. Adding a
  // message to the schema means raising this number and the one in schema_test.cc.
  ASSERT_EQ(all.size(), 50u);
  for (const gp::Descriptor* d : all) {
    SCOPED_TRACE(d->full_name());
    auto m = newMessage(d);
    fill(*m, 0);
    // Every field is set, so every field is in the output.
    std::vector<const gp::FieldDescriptor*> set;
    // ListFields leaves out fields that hold their default and empty repeated ones. Equal counts
    // therefore prove that fill missed nothing; a field left unset could be dropped by the codec
    // without any comparison failing.
    m->GetReflection()->ListFields(*m, &set);
    ASSERT_EQ(static_cast<int>(set.size()), d->field_count());

    auto bin = EncodeBinary(*m);
    ASSERT_TRUE(bin.has_value()) << bin.error().Message();
    // A type without fields, such as ClusterStatusRequest, has an empty encoding, which is valid
    // and not an error.
    EXPECT_EQ(bin->empty(), d->field_count() == 0);
    auto back = newMessage(d);
    // A base::Error tests true when it holds an error, so ASSERT_FALSE on it means success
    // throughout these tests.
    ASSERT_FALSE(DecodeBinary(*bin, *back)) << "binary";
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *back)) << back->DebugString();

    for (bool fieldNames : {false, true}) {
      auto json = EncodeJSON(*m, {.field_names = fieldNames});
      ASSERT_TRUE(json.has_value()) << json.error().Message();
      EXPECT_EQ(json->find('\n'), std::string::npos);
      for (int k = 0; k < d->field_count(); ++k) {
        const gp::FieldDescriptor* f = d->field(k);
        // The colon right after the closing quote makes the search match a member name and not a
        // text value, since setValue puts the field name into those too.
        std::string key = "\"" + (fieldNames ? f->name() : f->json_name()) + "\":";
        EXPECT_NE(json->find(key), std::string::npos) << key << " in " << *json;
      }
      auto fromJSON = newMessage(d);
      base::Error err = DecodeJSON(*json, *fromJSON);
      ASSERT_FALSE(err) << err.Message() << " in " << *json;
      EXPECT_TRUE(MessageDifferencer::Equals(*m, *fromJSON)) << *json;
    }
  }
}

// Messages holding only defaults encode to nothing; nothing decodes to them.
TEST(Codec, DefaultsEncodeEmpty) {
  pb::DeleteKeyRequest del;
  pb::ClusterStatusRequest status;
  pb::Rule rule;
  pb::ServerStatusResponse server;
  server.mutable_nodes();  // an empty map is not written either
  for (const gp::Message* m :
       std::initializer_list<const gp::Message*>{&del, &status, &rule, &server}) {
    auto b = EncodeBinary(*m);
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(b->empty()) << m->GetTypeName();
    auto j = EncodeJSON(*m);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(*j, "{}");
  }
  pb::DeleteKeyRequest got;
  got.set_name("stale");  // decoding replaces, not merges
  // Empty input is the valid encoding of a message with only defaults, so this succeeds and has to
  // clear the name.
  ASSERT_FALSE(DecodeBinary(std::string_view(), got));
  EXPECT_TRUE(MessageDifferencer::Equals(got, pb::DeleteKeyRequest()));
}

// Compares with fixed bytes, because a round trip would also pass if encoder and decoder shared
// the same mistake.
TEST(Codec, WireForms) {
  pb::EditClusterRequest edit;
  edit.add_removeids(1);
  edit.add_removeids(2);
  pb::LogRecord rec;
  rec.set_level(-4);
  pb::ServerStatusResponse status;
  status.set_leaderid(-1);
  pb::PolicyStatusResponse policy;
  policy.mutable_createdat()->set_seconds(1);
  policy.set_createdby("a");
  pb::CreateIdentityRequest ident;
  ident.set_isserviceaccount(true);
  // A tag is the field number times 8 plus the wire type. 12 is field 2, length-delimited (2 * 8 +
  // 2), followed by length 2 and the elements 1 and 2. Zig-zag maps a negative n to -2n - 1, so -4
  // becomes 7 and -1 becomes 1. In the policy, 22 is field 4 holding the two-byte Timestamp 08 01,
  // and 2a is field 5 holding one letter.
  struct {
    const gp::Message* msg;
    std::string hex;
  } cases[] = {
      {&edit, "12020102"},  // packed: one length-delimited field
      {&rec, "0807"},       // zig-zag -4
      {&status, "4801"},    // zig-zag -1
      {&policy,
       "22020801"
       "2a0161"},  // numbers 4 and 5
      {&ident, "1801"},
  };
  for (const auto& c : cases) {
    auto b = EncodeBinary(*c.msg);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(hex(*b), c.hex) << c.msg->GetTypeName();
  }
}

TEST(Codec, DecodeAccepts) {
  pb::EditClusterRequest packed, unpacked;
  ASSERT_FALSE(DecodeBinary(std::string_view("\x12\x02\x01\x02", 4), packed));
  // The unpacked form repeats the tag 10 (field 2, varint) before each element. Parsers must
  // accept it beside the packed form, though the encoder writes only the latter.
  ASSERT_FALSE(DecodeBinary(std::string_view("\x10\x01\x10\x02", 4), unpacked));
  EXPECT_EQ(std::vector<uint32_t>(unpacked.removeids().begin(), unpacked.removeids().end()),
            (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(MessageDifferencer::Equals(packed, unpacked));

  // Field 9 (varint) and field 10 (bytes) are unknown to ListRequest.
  pb::ListRequest list;
  // 0a 01 is Prefix with one letter, 48 05 is field 9, 52 02 is field 10 with two bytes, and 18 07
  // is Limit = 7. Limit comes last to show that the unknown fields were skipped by their right
  // length.
  ASSERT_FALSE(DecodeBinary(std::string_view("\x0a\x01p\x48\x05\x52\x02zz\x18\x07", 11), list));
  EXPECT_EQ(list.prefix(), "p");
  EXPECT_EQ(list.limit(), 7u);
}

TEST(Codec, DecodeRefuses) {
  const std::string invalid = "protobuf: invalid binary encoding of varrok.kms.ListRequest";
  // Named, so that a client learns which of its texts was refused.
  const std::string not_utf8 = "protobuf: string field varrok.kms.ListRequest.Prefix holds invalid UTF-8";
  // 18 80 is a varint that announces another byte and ends. 0a 05 promises five bytes where two
  // follow. 0f and 0c are field 1 with wire types 7 (undefined) and 4 (end-group). C3 28 lacks a
  // continuation byte, and ED A0 80 would be the surrogate U+D800, which UTF-8 excludes.
  struct {
    const char* name;
    // Built with explicit lengths, as some inputs contain zero bytes. One literal is split before
    // "ab" because the escape \x05 would otherwise take in these hex digits.
    std::string data;
    const std::string& message;
  } cases[] = {
      {"truncated varint", std::string("\x18\x80", 2), invalid},
      {"length past the end", std::string("\x0a\x05"
                                          "ab",
                                          4),
       invalid},
      {"wire type 7", std::string("\x0f\x00", 2), invalid},
      {"field number 0", std::string("\x00\x01", 2), invalid},
      {"invalid UTF-8 in a string", std::string("\x0a\x02\xc3\x28", 4), not_utf8},
      {"surrogate in a string", std::string("\x0a\x03\xed\xa0\x80", 5), not_utf8},
      {"end-group without start", std::string("\x0c", 1), invalid},
  };
  for (const auto& c : cases) {
    pb::ListRequest m;
    base::Error err = DecodeBinary(c.data, m);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
  }
  // Bytes fields hold anything.
  pb::EncryptRequest enc;
  // The bytes C3 28, refused above in a string, are accepted here in field 3, Plaintext.
  EXPECT_FALSE(DecodeBinary(std::string_view("\x1a\x02\xc3\x28", 4), enc));
}

TEST(Codec, InvalidUTF8IsNotWritten) {
  const std::string bad = "ok\xff";
  pb::ListRequest list;
  list.set_prefix(bad);
  pb::CreateIdentityRequest tagKey;
  (*tagKey.mutable_tags())[bad] = "v";
  pb::ClusterStatusResponse nested;
  (*nested.mutable_nodesup())[1].add_hsms(bad);
  pb::LogRecord trace;
  trace.add_trace()->set_file(bad);
  // The bad text sits in a plain field, a map key, a repeated field inside a map value and a
  // nested message. The error names the field that holds the text by its own full name, not by the
  // path from the outer message.
  struct {
    gp::Message* msg;
    const char* field;
  } cases[] = {
      {&list, "varrok.kms.ListRequest.Prefix"},
      {&tagKey, "varrok.kms.CreateIdentityRequest.TagsEntry.key"},
      {&nested, "varrok.kms.ServerStatusResponse.HSMs"},
      {&trace, "varrok.kms.LogRecord.StackFrame.File"},
  };
  for (const auto& c : cases) {
    std::string want = std::string("protobuf: string field ") + c.field + " holds invalid UTF-8";
    auto b = EncodeBinary(*c.msg);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Message(), want);
    // Starting with content catches an append that writes or clears before it has checked the
    // message.
    base::Bytes out = {1, 2, 3};
    EXPECT_TRUE(AppendBinary(*c.msg, out));
    EXPECT_EQ(out, (base::Bytes{1, 2, 3}));
    auto j = EncodeJSON(*c.msg);
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().Message(), want);
  }
  pb::EncryptRequest enc;
  enc.set_plaintext(bad);  // bytes: anything goes
  EXPECT_TRUE(EncodeBinary(enc).has_value());
}

// Unknown fields, groups among them, are kept and written back as they came.
TEST(Codec, UnknownFieldsWrittenBack) {
  // After Prefix, 63 opens group 12 (12 * 8 + 3), 65 is a fixed32 field inside it with four bytes,
  // and 64 closes it. a8 06 is the two-byte tag 808, field 101 as varint, with value 7. The known
  // field stands first because protobuf writes unknown fields after the known ones.
  const std::string in("\x0a\x01p\x63\x65\x01\x02\x03\x04\x64\xa8\x06\x07", 13);
  pb::ListRequest list;
  ASSERT_FALSE(DecodeBinary(base::AsBytes(in), list));
  auto out = EncodeBinary(list);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(base::AsString(*out), in);
}

TEST(Codec, AppendBinaryAppends) {
  pb::ErrResponse e;
  e.set_message("x");
  base::Bytes out = {9};
  ASSERT_FALSE(AppendBinary(e, out));
  // 09 is the byte that was there before; 0a 01 78 is field 1, length 1, "x".
  EXPECT_EQ(hex(out), "090a0178");
}

// Map entries come out in one order whatever the order of insertion.
TEST(Codec, Deterministic) {
  pb::ServerStatusResponse a, b;
  for (uint32_t i = 0; i < 50; ++i) (*a.mutable_nodes())[i] = "n" + std::to_string(i);
  // The condition compares and then decrements, so i runs from 49 down to 0 and the body never
  // sees the wrapped unsigned value.
  for (uint32_t i = 50; i-- > 0;) (*b.mutable_nodes())[i] = "n" + std::to_string(i);
  auto ea = EncodeBinary(a), eb = EncodeBinary(b);
  ASSERT_TRUE(ea.has_value() && eb.has_value());
  EXPECT_EQ(*ea, *eb);
}

TEST(Codec, JSONNames) {
  pb::ErrResponse err;
  err.set_message("denied");
  EXPECT_EQ(EncodeJSON(err, {.field_names = true}).value(), R"({"Message":"denied"})");
  EXPECT_EQ(EncodeJSON(err).value(), R"({"message":"denied"})");

  pb::IdentityResponse ident;
  ident.set_isserviceaccount(true);
  ident.set_privilege(2);
  // Members come out by field number, 2 before 6, although they were set the other way round.
  EXPECT_EQ(EncodeJSON(ident).value(), R"({"privilege":2,"is_service_account":true})");
  pb::CreateIdentityRequest create;
  create.set_isserviceaccount(true);
  // The field is named IsServiceAccount here too, but this message gives it a different JSON name.
  EXPECT_EQ(EncodeJSON(create).value(), R"({"service_account":true})");

  pb::ServerStatusResponse status;
  status.set_id(3);
  status.set_leaderid(-1);
  status.set_commit(18446744073709551615ull);
  *status.mutable_uptime() = [] {
    gp::Duration d;
    d.set_seconds(1);
    d.set_nanos(500000000);
    return d;
  }();
  // Both 64-bit integers are written as strings, the 32-bit node_id as a number. The fraction of a
  // Duration has 3, 6 or 9 digits, so half a second becomes .500.
  EXPECT_EQ(EncodeJSON(status).value(),
            R"({"uptime":"1.500s","commit":"18446744073709551615","node_id":3,"leader_id":"-1"})");

  pb::LogRecord rec;
  rec.set_level(8);
  rec.mutable_time()->set_seconds(1700000000);
  rec.mutable_time()->set_nanos(120000000);
  rec.set_message("m");
  EXPECT_EQ(EncodeJSON(rec).value(),
            R"({"level":8,"time":"2023-11-14T22:13:20.120Z","message":"m"})");
}

TEST(Codec, JSONReaderAcceptsBothNames) {
  for (const char* in : {R"({"ContinueAt": "a"})", R"({"continue_at": "a"})"}) {
    pb::ListRequest m;
    ASSERT_FALSE(DecodeJSON(in, m)) << in;
    EXPECT_EQ(m.continueat(), "a") << in;
  }
  for (const char* in : {R"({"IsServiceAccount": true})", R"({"service_account": true})"}) {
    pb::CreateIdentityRequest m;
    ASSERT_FALSE(DecodeJSON(in, m)) << in;
    EXPECT_TRUE(m.isserviceaccount()) << in;
  }
  pb::EditClusterRequest edit;
  // The members stand in reverse field order, which the reader has to accept.
  ASSERT_FALSE(DecodeJSON(R"({"remove": [1, 2], "host": "h"})", edit));
  EXPECT_EQ(edit.removeids_size(), 2);
}

TEST(Codec, JSONReaderRefuses) {
  // Stands for a plaintext that must not leak into an error text and from there into logs.
  const std::string secret = "c2MesrU3OSCvCUlbbID1uE";
  struct {
    const char* name;
    // In the raw literals \n and \" stay as two characters each, so the JSON parser sees escapes,
    // not a real line break or a closing quote.
    std::string in;
  } cases[] = {
      {"unknown member", R"({"name": "k", "bogus": 1})"},
      {"other message's JSON name", R"({"service_account": true})"},
      {"wrong type", R"({"version": "x)" + secret + R"("})"},
      {"malformed", R"({"plaintext": ")" + secret + R"(" )"},
      {"not base64", R"({"plaintext": "*)" + secret + R"("})"},
      {"escaped line break in a value", R"({"plaintext": ")" + secret + R"(\n"})"},
      {"quote and line break in a value", R"({"plaintext": "x\")" + secret + R"(\n"})"},
      {"empty", ""},
      {"invalid UTF-8", "{\"name\": \"\xff\xfe\"}"},
      {"lone surrogate escape", R"({"name": "\ud800"})"},
  };
  for (const auto& c : cases) {
    pb::EncryptRequest m;
    base::Error err = DecodeJSON(c.in, m);
    ASSERT_TRUE(err) << c.name;
    // rfind with position 0 tests for a prefix. The text after it comes from the parser and is
    // left open.
    EXPECT_EQ(err.Message().rfind("protobuf: invalid JSON for varrok.kms.EncryptRequest: ", 0), 0u)
        << err.Message();
    // Not even a part of it, as a cut after a quote would leave.
    EXPECT_EQ(err.Message().find(secret.substr(4)), std::string::npos) << err.Message();
  }
}

// The golden files were written by protoc --encode from the text-format files
// beside them.
TEST(Codec, GoldenAgreesWithProtoc) {
  const char* dir = std::getenv("OSTREL_TESTDATA");
  ASSERT_NE(dir, nullptr);
  // A file that cannot be opened is reported and read as empty text. EXPECT is used because ASSERT
  // would need a function returning void.
  auto read = [&](const std::string& name) {
    std::ifstream in(std::string(dir) + "/golden/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  for (const char* name :
       {"EncryptRequest", "EditClusterRequest", "LogRecord", "ServerStatusResponse",
        "CreateIdentityRequest", "PolicyStatusResponse", "PolicyResponse"}) {
    SCOPED_TRACE(name);
    // Looks the type up by its full name among the schemas linked into the program; the result is
    // null when none defines it.
    const gp::Descriptor* d = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(
        std::string("varrok.kms.") + name);
    ASSERT_NE(d, nullptr);
    auto m = newMessage(d);
    ASSERT_TRUE(gp::TextFormat::ParseFromString(read(std::string(name) + ".txtpb"), m.get()));
    auto b = EncodeBinary(*m);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(hex(*b), hex(read(std::string(name) + ".bin")));
  }

  // One built field by field, without the text format.
  pb::EncryptRequest enc;
  enc.set_name("my-key");
  enc.set_version(3);
  // The length 7 covers the five letters, the zero byte and FF.
  enc.set_plaintext(std::string("hello\0\xff", 7));
  enc.set_associateddata("ctx");
  EXPECT_EQ(hex(EncodeBinary(enc).value()), hex(read("EncryptRequest.bin")));
}

}  // namespace
}  // namespace ostrel::sdk::kms::protobuf
