// Reads arbitrary bytes as the message of a request or response value, in
// binary and as JSON. The first input byte picks the value type. A message the
// value reads must write again, and what it writes must read back to the same
// value and write the same message; for the types whose conversions copy every
// field as it is, that message must be the one first read.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>

#include "sdk/kms/cluster_requests.h"
#include "sdk/kms/enclave_requests.h"
#include "sdk/kms/enclave_responses.h"
#include "sdk/kms/identity_requests.h"
#include "sdk/kms/identity_responses.h"
#include "sdk/kms/key_requests.h"
#include "sdk/kms/key_responses.h"
#include "sdk/kms/list_request.h"
#include "sdk/kms/log_record.h"
#include "sdk/kms/log_request.h"
#include "sdk/kms/policy_requests.h"
#include "sdk/kms/policy_responses.h"
#include "sdk/kms/protobuf/codec.h"
#include "sdk/kms/protobuf/marshal.h"
#include "sdk/kms/rule_set.h"
#include "sdk/kms/status_responses.h"

namespace kms = ostrel::sdk::kms;
namespace pb = ostrel::sdk::kms::protobuf;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

enum Flags : unsigned {
  // Every field is copied as it is: the message written equals the one read.
  kExact = 0,
  // Identities, command names, rule sets, points in time and durations have
  // more than one message for a value (non-canonical base64, lower-case
  // commands, empty patterns, absent or denormalised Timestamps).
  kLossy = 1,
  // Writing checks what reading leaves to the server.
  kWriteMayFail = 2,
  // Holds a point in time, which JSON cannot write outside the years 1-9999.
  kTimes = 4,
};

template <class V>
void checkValue(const pb::UnmarshalMessageOf<V>& first, unsigned flags) {
  using M = pb::UnmarshalMessageOf<V>;
  V v;
  if (v.UnmarshalPB(first)) return;

  M written;
  if (v.MarshalPB(written)) {
    check(flags & kWriteMayFail);
    return;
  }
  auto bin = pb::EncodeBinary(written);
  check(bin.has_value());
  if (!(flags & kLossy)) {
    M known = first;
    known.DiscardUnknownFields();
    auto firstBin = pb::EncodeBinary(known);
    check(firstBin.has_value() && *firstBin == *bin);
  }

  V again;
  check(!pb::Unmarshal<M>(std::span<const uint8_t>(*bin), again));
  check(again == v);
  M rewritten;
  check(!again.MarshalPB(rewritten));
  auto rebin = pb::EncodeBinary(rewritten);
  check(rebin.has_value() && *rebin == *bin);

  for (bool fieldNames : {false, true}) {
    auto json = pb::EncodeJSON(written, {.field_names = fieldNames});
    if (!json) {
      check(flags & kTimes);
      continue;
    }
    M decoded;
    check(!pb::DecodeJSON(*json, decoded));
    auto decodedBin = pb::EncodeBinary(decoded);
    check(decodedBin.has_value() && *decodedBin == *bin);
    V fromJSON;
    check(!fromJSON.UnmarshalPB(decoded));
    check(fromJSON == v);
  }
}

template <class V>
void fuzzValue(std::span<const uint8_t> data, unsigned flags = kExact) {
  using M = pb::UnmarshalMessageOf<V>;
  M msg;
  if (!pb::DecodeBinary(data, msg)) checkValue<V>(std::as_const(msg), flags);
  M json;
  if (!pb::DecodeJSON(ostrel::base::AsString(data), json))
    checkValue<V>(std::as_const(json), flags);
}

using Fuzz = void (*)(std::span<const uint8_t>);

constexpr unsigned kTimed = kLossy | kTimes;

constexpr Fuzz kTypes[] = {
    // Requests.
    [](auto d) { fuzzValue<kms::ClusterStatusRequest>(d); },
    [](auto d) { fuzzValue<kms::ListRequest>(d); },
    [](auto d) { fuzzValue<kms::AddClusterNodeRequest>(d); },
    [](auto d) { fuzzValue<kms::RemoveClusterNodeRequest>(d); },
    [](auto d) { fuzzValue<kms::EditClusterRequest>(d); },
    [](auto d) { fuzzValue<kms::LogRequest>(d, kTimed); },
    [](auto d) { fuzzValue<kms::AddHSMRequest>(d); },
    [](auto d) { fuzzValue<kms::RemoveHSMRequest>(d); },
    [](auto d) { fuzzValue<kms::CreateEnclaveRequest>(d); },
    [](auto d) { fuzzValue<kms::DeleteEnclaveRequest>(d); },
    [](auto d) { fuzzValue<kms::EnclaveStatusRequest>(d); },
    [](auto d) { fuzzValue<kms::CreateKeyRequest>(d); },
    [](auto d) { fuzzValue<kms::ImportKeyRequest>(d); },
    [](auto d) { fuzzValue<kms::ImportKeyRingRequest>(d, kWriteMayFail); },
    [](auto d) { fuzzValue<kms::DeleteKeyRequest>(d); },
    [](auto d) { fuzzValue<kms::KeyStatusRequest>(d); },
    [](auto d) { fuzzValue<kms::EncryptRequest>(d); },
    [](auto d) { fuzzValue<kms::GenerateKeyRequest>(d); },
    [](auto d) { fuzzValue<kms::MACRequest>(d); },
    [](auto d) { fuzzValue<kms::DecryptRequest>(d); },
    [](auto d) { fuzzValue<kms::CreatePolicyRequest>(d, kLossy); },
    [](auto d) { fuzzValue<kms::PolicyRequest>(d); },
    [](auto d) { fuzzValue<kms::DeletePolicyRequest>(d); },
    [](auto d) { fuzzValue<kms::AssignPolicyRequest>(d, kLossy); },
    [](auto d) { fuzzValue<kms::CreateIdentityRequest>(d, kLossy); },
    [](auto d) { fuzzValue<kms::IdentityRequest>(d, kLossy); },
    [](auto d) { fuzzValue<kms::DeleteIdentityRequest>(d, kLossy); },
    // Responses.
    [](auto d) { fuzzValue<kms::ServerStatusResponse>(d, kLossy); },
    [](auto d) { fuzzValue<kms::ProfileStatusResponse>(d, kTimed); },
    [](auto d) { fuzzValue<kms::ClusterStatusResponse>(d, kLossy); },
    [](auto d) { fuzzValue<kms::EnclaveStatusResponse>(d, kTimed); },
    [](auto d) { fuzzValue<kms::KeyStatusResponse>(d, kTimed); },
    [](auto d) { fuzzValue<kms::DecryptResponse>(d); },
    [](auto d) { fuzzValue<kms::GenerateKeyResponse>(d); },
    [](auto d) { fuzzValue<kms::MACResponse>(d); },
    [](auto d) { fuzzValue<kms::PolicyStatusResponse>(d, kTimed); },
    [](auto d) { fuzzValue<kms::PolicyResponse>(d, kTimed); },
    [](auto d) { fuzzValue<kms::IdentityResponse>(d, kTimed); },
    [](auto d) { fuzzValue<kms::LogRecord>(d, kTimed); },
    [](auto d) { fuzzValue<kms::StackFrame>(d); },
    [](auto d) { fuzzValue<kms::RuleSet>(d, kLossy); },
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder logs every refused string; refusals are expected here.
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t n = sizeof(kTypes) / sizeof(kTypes[0]);
  kTypes[data[0] % n](std::span<const uint8_t>(data + 1, size - 1));
  return 0;
}
