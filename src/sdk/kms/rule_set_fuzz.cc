// Reads arbitrary bytes as a rule set's JSON and as an error reply. The first
// input byte picks what: a rule set as it is or framed as a JSON string, array
// or object, or an error reply with one of the content types.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/response.pb.h"
#include "sdk/kms/read_error.h"
#include "sdk/kms/rule_set.h"

namespace kms = ostrel::sdk::kms;
namespace pb = ostrel::sdk::kms::protobuf;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzzRuleSet(std::string_view json) {
  kms::RuleSet set{"before", "b*"};
  const kms::RuleSet before = set;
  if (set.UnmarshalJSON(json)) {
    check(set == before);
    return;
  }
  for (const auto& [pattern, _] : set) check(!pattern.empty());
  // What is written reads back to the same set.
  const std::string out = set.MarshalJSON();
  kms::RuleSet back{"junk"};
  check(!back.UnmarshalJSON(out));
  check(back == set);
  check(back.MarshalJSON() == out);

  // And so does its message.
  ::varrok::kms::RuleSet msg;
  check(!set.MarshalPB(msg));
  kms::RuleSet fromPB{"junk"};
  check(!fromPB.UnmarshalPB(msg));
  check(fromPB == set);
}

void fuzzErrorReply(uint8_t mode, std::string_view rest) {
  static constexpr std::string_view kTypes[] = {"application/octet-stream", "application/json",
                                                "text/plain", ""};
  kms::ErrorReply reply;
  reply.Status = 400 + (mode & 0x7f);
  std::string_view body = rest;
  std::string contentType;
  if ((mode & 3) == 3 && !rest.empty()) {
    // An arbitrary content type, its length from the first byte of the rest.
    const size_t n = std::min<size_t>(static_cast<uint8_t>(rest[0]), rest.size() - 1);
    contentType = rest.substr(1, n);
    body = rest.substr(1 + n);
    reply.ContentType = contentType;
  } else {
    reply.ContentType = kTypes[mode & 3];
  }
  // Declared length: unknown, exact, or shorter or longer than the body.
  switch ((mode >> 2) & 3) {
    case 0:
      reply.ContentLength = -1;
      break;
    case 1:
      reply.ContentLength = static_cast<int64_t>(body.size());
      break;
    case 2:
      reply.ContentLength = static_cast<int64_t>(body.size() / 2);
      break;
    default:
      reply.ContentLength = static_cast<int64_t>(body.size()) * 3 + 1;
      break;
  }
  reply.Body = body;
  if (mode & 0x10) reply.ReadErr = ostrel::base::Error::New("read failed");

  const kms::Error err = kms::readError(reply);
  check(err.Status() == reply.Status);
  const size_t limit = kms::errorReplyLimit(reply.ContentLength);
  check(limit <= kms::kMaxErrorReply);
  const std::string_view seen = body.substr(0, limit);
  if (reply.ReadErr && seen.size() < limit) {
    check(err.Message() == "read failed");
  } else if (reply.ContentType != "application/octet-stream" &&
             reply.ContentType != "application/json") {
    check(err.Message() == seen);
  } else {
    ::varrok::kms::ErrResponse msg;
    const bool json = reply.ContentType == "application/json";
    const ostrel::base::Error decodeErr =
        json ? pb::DecodeJSON(seen, msg) : pb::DecodeBinary(seen, msg);
    check(err.Message() == (decodeErr ? decodeErr.Message() : msg.message()));
    // JSON decoding errors do not quote the input.
    if (json && decodeErr && seen.size() >= 16) {
      check(err.Message().find(seen) == std::string::npos);
    }
  }
  // What error replies are made of converts to a base::Error with the same text.
  const ostrel::base::Error asBase = err;
  check(asBase.Message() == err.Message());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder logs every refused string; refusals are expected here.
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode % 5) {
    case 0:
      fuzzRuleSet(rest);
      break;
    case 1:
      fuzzRuleSet("\"" + std::string(rest) + "\"");
      break;
    case 2:
      fuzzRuleSet("[" + std::string(rest) + "]");
      break;
    case 3:
      fuzzRuleSet("{" + std::string(rest) + "}");
      break;
    default:
      fuzzErrorReply(mode / 5, rest);
      break;
  }
  return 0;
}
