// Every request and response value survives its message in both encodings.
#include <gtest/gtest.h>

#include <functional>
#include <string>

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
#include "sdk/kms/status_responses.h"
#include "sdk/kms/test_values.h"

namespace ostrel::sdk::kms {
namespace {

using namespace std::chrono_literals;
using cmds::Command;
using testing::bytesOf;
using testing::identityOf;

// Sends v through the binary form and both JSON spellings and compares each result with the
// original. V must be default-constructible, comparable and have MarshalPB and UnmarshalPB;
// MarshalMessageOf names the message type that goes with it.
template <class V>
void checkRoundTrip(const V& v) {
  using M = protobuf::MarshalMessageOf<V>;

  // Binary, through Marshal and Unmarshal.
  auto bin = protobuf::Marshal(v);
  // Fatal, because the next steps dereference the result; the encoder's own message explains the
  // failure.
  ASSERT_TRUE(bin.has_value()) << bin.error().Message();
  // Starts with default values, so a field that either direction forgets keeps its default and
  // differs from v wherever v sets something else.
  V fromBinary;
  // An Error converts to true when something failed, so success is the false case here and in the
  // checks below.
  ASSERT_FALSE(protobuf::Unmarshal(std::span<const uint8_t>(*bin), fromBinary));
  // Not fatal: a mismatch in binary still lets the JSON half run, which shows whether one encoding
  // or the shared conversion is at fault.
  EXPECT_TRUE(fromBinary == v) << "binary";

  // JSON, written with the JSON names and with the field names.
  M msg;
  // Filled once and encoded twice, so the two JSON texts can differ only through the naming
  // option.
  ASSERT_FALSE(v.MarshalPB(msg));
  // The decoder is not told which spelling it gets, so it has to accept both.
  for (bool fieldNames : {false, true}) {
    auto json = protobuf::EncodeJSON(msg, {.field_names = fieldNames});
    ASSERT_TRUE(json.has_value()) << json.error().Message();
    // A new message and a new value in each pass: left over from the first, they could hide a
    // field that the second spelling fails to deliver.
    M decoded;
    ASSERT_FALSE(protobuf::DecodeJSON(*json, decoded)) << *json;
    V fromJSON;
    ASSERT_FALSE(fromJSON.UnmarshalPB(decoded)) << *json;
    // Prints the JSON text, from which one can tell whether a value was lost in writing or in
    // reading.
    EXPECT_TRUE(fromJSON == v) << *json;
  }
}

// A named check with the value's type hidden behind std::function, so that requests and responses
// of unrelated types fit in one array.
struct Case {
  std::string name;
  std::function<void()> check;
};

// Deduces V from the argument, so a table row names its type only once, in the value.
template <class V>
Case rt(std::string name, V v) {
  // The closure keeps its own copy of v, because the check runs later, when the parameter is gone.
  // Nothing is encoded while the table is being built.
  return {std::move(name), [v] { checkRoundTrip(v); }};
}

// The fraction uses all nine digits, so any loss of precision shows: cut to microseconds,
// 123456789 ns would come back as 123456000.
const base::Time kT1 = base::Time::Unix(1700000000, 123456789);
// Used where a time is unset; it must come back equal to a default-constructed Time, not as some
// other moment.
const base::Time kT0;  // the zero time

// One command with an exact name and a prefix pattern, and one with no patterns at all. The second
// must keep its entry: a command mapped to an empty set is not equal to a missing command.
std::map<Command, RuleSet> allowRules() {
  return {{Command(205), RuleSet{"my-key", "app-*"}}, {Command(304), RuleSet{}}};
}

// A status with its fields filled, many at the edge of their range. It is used on its own and
// again as a node inside ClusterStatusResponse, so the nested conversion is covered with the same
// values.
ServerStatusResponse serverStatus() {
  // Commit is 2^64 - 1, far beyond the 2^53 up to which a double holds every integer, so JSON must
  // not pass it through a floating-point number. 4294967295 is 2^32 - 1 and would not fit a signed
  // 32-bit field, while LeaderID is negative. UpTime is 5400 s plus a single nanosecond, and
  // LastHeartbeat is -1.5 s, so a duration must keep its smallest unit, its sign and its fraction.
  return {.Version = "v1.2.3",
          .APIVersion = "",
          .Host = "10.0.0.1:7373",
          .UpTime = 90min + 1ns,
          .Role = "Leader",
          .Commit = 18446744073709551615u,
          .Nodes = {{0, "10.0.0.1:7373"}, {1, "10.0.0.2:7373"}, {4294967295, "x:1"}},
          .ID = 4294967295,
          .LeaderID = -1,
          .LastHeartbeat = -1500ms,
          .HeartbeatInterval = 500ms,
          .ElectionTimeout = 1500ms,
          .OS = "linux",
          .CPUArch = "amd64",
          .CPUs = 16,
          .UsableCPUs = 4294967295,
          .HeapMemInUse = 1 << 30,
          .StackMemInUse = 65536,
          .HSMs = {"hsm:varrok:ostrel", "hsm:hashicorp:vault"},
          .ConfiguredHSMs = {"hsm:hashicorp:vault"}};
}

// A new request or response type needs a row here, as nothing finds types by itself. Useful rows
// set every field to something other than its default, since a dropped default goes unnoticed; the
// empty and zero rows check the opposite, that unset fields stay unset. Some rows hold awkward
// values: a tag with empty key and value, a node that is down with an empty message, key bytes 0
// and 0xFF, text outside ASCII, and a privilege of 9 under the name "unknown privilege", which
// must come back as 9 rather than be refused or replaced.
TEST(RoundTripTest, AllValueTypes) {
  const Case cases[] = {
      // Requests.
      rt("ClusterStatusRequest", ClusterStatusRequest{}),
      rt("ListRequest", ListRequest{.Prefix = "k", .ContinueAt = "k-7", .Limit = 4294967295}),
      rt("ListRequest empty", ListRequest{}),
      rt("AddClusterNodeRequest", AddClusterNodeRequest{.Host = "10.0.0.2:7373"}),
      rt("RemoveClusterNodeRequest",
         RemoveClusterNodeRequest{.Host = "h:1", .DeleteClusterOnHost = true}),
      rt("EditClusterRequest", EditClusterRequest{.Host = "h:1", .Remove = {3, 0, 4294967295, 3}}),
      rt("LogRequest", LogRequest{.Level = -4, .Message = "é", .Since = kT1, .TraceLevel = 8}),
      rt("LogRequest zero since", LogRequest{.Level = 2147483647, .Since = kT0}),
      rt("AddHSMRequest", AddHSMRequest{.Name = "hsm:hashicorp:vault", .Overwrite = true}),
      rt("RemoveHSMRequest", RemoveHSMRequest{.Name = "hsm:entrust:keycontrol"}),
      rt("CreateEnclaveRequest", CreateEnclaveRequest{.Name = "tenant-1"}),
      rt("DeleteEnclaveRequest", DeleteEnclaveRequest{.Name = "tenant-1"}),
      rt("EnclaveStatusRequest", EnclaveStatusRequest{.Name = "tenant-1"}),
      rt("CreateKeyRequest",
         CreateKeyRequest{.Name = "k", .Type = SecretKeyType::ChaCha20, .AddVersion = true}),
      rt("CreateKeyRequest no type", CreateKeyRequest{.Name = "k"}),
      rt("ImportKeyRequest",
         ImportKeyRequest{
             .Name = "k", .Type = SecretKeyType::AES256, .Key = base::Bytes(32, 0xAB)}),
      rt("ImportKeyRingRequest",
         ImportKeyRingRequest{
             .Name = "ring",
             .Versions = {{.Version = 1,
                           .Type = SecretKeyType::AES256,
                           .Key = base::Bytes(32, 1),
                           .MACKey = base::Bytes(32, 2)},
                          {.Version = 4294967295, .Type = SecretKeyType::Unspecified},
                          {.Version = 3, .Type = SecretKeyType::ChaCha20, .Key = {0, 0xFF}}}}),
      rt("DeleteKeyRequest", DeleteKeyRequest{.Name = "k", .Version = 7}),
      rt("DeleteKeyRequest all", DeleteKeyRequest{.Name = "k", .AllVersions = true}),
      rt("KeyStatusRequest", KeyStatusRequest{.Name = "k", .Version = 4294967295}),
      rt("EncryptRequest", EncryptRequest{.Name = "k",
                                          .Version = 2,
                                          .Plaintext = bytesOf("secret data"),
                                          .AssociatedData = {0, 1, 2}}),
      rt("GenerateKeyRequest",
         GenerateKeyRequest{
             .Name = "k", .Version = 1, .AssociatedData = bytesOf("ctx"), .Length = 64}),
      rt("MACRequest", MACRequest{.Name = "k", .Version = 3, .Message = bytesOf("m")}),
      rt("DecryptRequest", DecryptRequest{.Name = "k",
                                          .Version = 4294967295,
                                          .Ciphertext = base::Bytes(60, 0x5A),
                                          .AssociatedData = bytesOf("ad")}),
      rt("CreatePolicyRequest",
         CreatePolicyRequest{
             .Name = "p", .Allow = allowRules(), .Deny = {{Command(202), RuleSet{"*"}}}}),
      rt("CreatePolicyRequest empty", CreatePolicyRequest{.Name = "p"}),
      rt("PolicyRequest", PolicyRequest{.Name = "p"}),
      rt("DeletePolicyRequest", DeletePolicyRequest{.Name = "p"}),
      rt("AssignPolicyRequest", AssignPolicyRequest{.Policy = "p", .Identity = identityOf(1)}),
      rt("CreateIdentityRequest", CreateIdentityRequest{.Identity = identityOf(2),
                                                        .Privilege = Privilege::SysAdmin,
                                                        .IsServiceAccount = true,
                                                        .Tags = {{"team", "payments"}, {"", ""}}}),
      rt("CreateIdentityRequest admin",
         CreateIdentityRequest{.Identity = identityOf(2), .Privilege = Privilege::Admin}),
      rt("CreateIdentityRequest user",
         CreateIdentityRequest{.Identity = identityOf(2), .Privilege = Privilege::User}),
      rt("CreateIdentityRequest empty", CreateIdentityRequest{}),
      rt("IdentityRequest", IdentityRequest{.Identity = identityOf(3)}),
      rt("IdentityRequest zero", IdentityRequest{}),
      rt("DeleteIdentityRequest", DeleteIdentityRequest{.Identity = identityOf(4)}),
      rt("DeleteIdentityRequest zero", DeleteIdentityRequest{}),

      // Responses.
      rt("ServerStatusResponse", serverStatus()),
      rt("ServerStatusResponse empty", ServerStatusResponse{}),
      rt("ProfileStatusResponse",
         ProfileStatusResponse{.Started = kT1,
                               .CPU = true,
                               .Heap = true,
                               .Goroutine = false,
                               .Thread = true,
                               .BlockRate = 4294967295,
                               .MutexFraction = 5}),
      rt("ClusterStatusResponse",
         ClusterStatusResponse{.NodesUp = {{0, serverStatus()}, {2, ServerStatusResponse{}}},
                               .NodesDown = {{1, "connection refused"}, {3, ""}}}),
      rt("EnclaveStatusResponse",
         EnclaveStatusResponse{.Name = "e", .CreatedAt = kT1, .CreatedBy = identityOf(5)}),
      rt("EnclaveStatusResponse zero", EnclaveStatusResponse{.CreatedAt = kT0}),
      rt("KeyStatusResponse", KeyStatusResponse{.Name = "k",
                                                .Version = 4294967295,
                                                .Type = SecretKeyType::ChaCha20,
                                                .CreatedAt = kT0,
                                                .CreatedBy = identityOf(6)}),
      rt("DecryptResponse", DecryptResponse{.Plaintext = bytesOf("plain")}),
      rt("DecryptResponse empty", DecryptResponse{}),
      rt("GenerateKeyResponse",
         GenerateKeyResponse{
             .Version = 9, .Plaintext = base::Bytes(32, 7), .Ciphertext = base::Bytes(76, 8)}),
      rt("MACResponse", MACResponse{.Version = 1, .MAC = base::Bytes(32, 0xEE)}),
      rt("PolicyStatusResponse",
         PolicyStatusResponse{.Name = "p", .CreatedAt = kT1, .CreatedBy = identityOf(7)}),
      rt("PolicyResponse", PolicyResponse{.Name = "p",
                                          .Allow = allowRules(),
                                          .Deny = {{Command(1), RuleSet{"a", "b*"}}},
                                          .CreatedAt = kT1,
                                          .CreatedBy = identityOf(8)}),
      rt("IdentityResponse", IdentityResponse{.Identity = identityOf(9),
                                              .Privilege = Privilege::User,
                                              .Policy = "p",
                                              .CreatedAt = kT1,
                                              .CreatedBy = identityOf(10),
                                              .IsServiceAccount = true,
                                              .ServiceAccounts = {identityOf(11), identityOf(12)},
                                              .Tags = {{"k", "v"}}}),
      rt("IdentityResponse unknown privilege",
         IdentityResponse{.Privilege = static_cast<Privilege>(9), .CreatedAt = kT0}),
      rt("LogRecord", LogRecord{.Level = 8,
                                .Message = "db: key does not exist",
                                .Time = kT1,
                                .Trace = {{.Function = "main", .File = "main.cc", .Line = 42},
                                          {.Function = "f", .File = "", .Line = 4294967295}}}),
      rt("LogRecord debug", LogRecord{.Level = -4, .Time = kT0}),
  };
  for (const Case& c : cases) {
    // Adds the row's name to failures raised inside checkRoundTrip, whose own lines are the same
    // for every type. Rows sharing a type, such as "DeleteKeyRequest" and "DeleteKeyRequest all",
    // are told apart by it.
    SCOPED_TRACE(c.name);
    // A fatal assertion only returns from checkRoundTrip, so the loop goes on and one run reports
    // every failing row.
    c.check();
  }
}

}  // namespace
}  // namespace ostrel::sdk::kms
