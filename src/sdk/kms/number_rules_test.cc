// How numbers go into 32-bit message fields: clamped or truncated per field.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "sdk/kms/cluster_requests.h"
#include "sdk/kms/key_requests.h"
#include "sdk/kms/key_responses.h"
#include "sdk/kms/list_request.h"
#include "sdk/kms/log_record.h"
#include "sdk/kms/log_request.h"
#include "sdk/kms/status_responses.h"

namespace ostrel::sdk::kms {
namespace {

namespace pb = ::varrok::kms;

// Writes v into a field by way of its value type and reads the field back.
using Writer = std::function<int64_t(int64_t)>;

// Builds a Writer for a plain int64_t member. Each call sets the member on a fresh V and marshals
// it into a fresh M, so nothing carries over from one input to the next. Callers must spell out
// both types, because M cannot be deduced from a lambda passed as a std::function.
template <class V, class M>
Writer field(int64_t V::*member, std::function<int64_t(const M&)> get) {
  // Captured by value, since the returned Writer outlives this call and its parameters.
  return [member, get](int64_t v) {
    V value;
    value.*member = v;
    M msg;
    // An error tests true when set, so false means success. An ASSERT would not compile here: it
    // returns without a value, and this lambda must return a number.
    EXPECT_FALSE(value.MarshalPB(msg));
    // The unsigned field widens to int64_t, so 4294967295 is compared as that number and not as
    // -1.
    return get(msg);
  };
}

// One row of the field table: a label for failure messages, the way to write the field, and the
// rule it must follow.
struct FieldCase {
  const char* name;
  Writer write;
  bool clamped;  // else truncated
};

// Runs each listed field against each input. Being part of a request does not decide the rule:
// DecryptRequest.Version and EditClusterRequest.Remove truncate, while the other request fields in
// the table clamp. A new 32-bit field needs a row with the rule its MarshalPB uses.
TEST(NumberRulesTest, UnsignedFields) {
  const FieldCase fields[] = {
      {"ListRequest.Limit",
       field<ListRequest, pb::ListRequest>(&ListRequest::Limit, [](auto& m) { return m.limit(); }),
       true},
      {"KeyStatusRequest.Version",
       field<KeyStatusRequest, pb::KeyStatusRequest>(&KeyStatusRequest::Version,
                                                     [](auto& m) { return m.version(); }),
       true},
      {"EncryptRequest.Version",
       field<EncryptRequest, pb::EncryptRequest>(&EncryptRequest::Version,
                                                 [](auto& m) { return m.version(); }),
       true},
      {"GenerateKeyRequest.Version",
       field<GenerateKeyRequest, pb::GenerateKeyRequest>(&GenerateKeyRequest::Version,
                                                         [](auto& m) { return m.version(); }),
       true},
      {"GenerateKeyRequest.Length",
       field<GenerateKeyRequest, pb::GenerateKeyRequest>(&GenerateKeyRequest::Length,
                                                         [](auto& m) { return m.length(); }),
       true},
      {"MACRequest.Version",
       field<MACRequest, pb::MACRequest>(&MACRequest::Version, [](auto& m) { return m.version(); }),
       true},
      {"DeleteKeyRequest.Version",
       field<DeleteKeyRequest, pb::DeleteKeyRequest>(&DeleteKeyRequest::Version,
                                                     [](auto& m) { return m.version(); }),
       true},
      {"DecryptRequest.Version",
       field<DecryptRequest, pb::DecryptRequest>(&DecryptRequest::Version,
                                                 [](auto& m) { return m.version(); }),
       false},
      {"EditClusterRequest.Remove",
       [](int64_t v) {
         // The field helper takes only a plain int64_t member, so list elements and map keys get
         // writers of their own. Here a list of one goes in and index 0 is read back.
         EditClusterRequest r{.Remove = {v}};
         pb::EditClusterRequest m;
         EXPECT_FALSE(r.MarshalPB(m));
         return static_cast<int64_t>(m.removeids(0));
       },
       false},
      {"ServerStatusResponse.ID",
       field<ServerStatusResponse, pb::ServerStatusResponse>(&ServerStatusResponse::ID,
                                                             [](auto& m) { return m.id(); }),
       false},
      {"ServerStatusResponse.Nodes key",
       [](int64_t v) {
         ServerStatusResponse r{.Nodes = {{v, "a"}}};
         pb::ServerStatusResponse m;
         EXPECT_FALSE(r.MarshalPB(m));
         // The map holds a single entry, so begin() is the key just written, whatever order the
         // message's map keeps.
         return static_cast<int64_t>(m.nodes().begin()->first);
       },
       false},
      {"ClusterStatusResponse.NodesUp key",
       [](int64_t v) {
         // Only the key is under test; the default value is there to complete the entry.
         ClusterStatusResponse r{.NodesUp = {{v, {}}}};
         pb::ClusterStatusResponse m;
         EXPECT_FALSE(r.MarshalPB(m));
         return static_cast<int64_t>(m.nodesup().begin()->first);
       },
       false},
      {"ClusterStatusResponse.NodesDown key",
       [](int64_t v) {
         ClusterStatusResponse r{.NodesDown = {{v, "down"}}};
         pb::ClusterStatusResponse m;
         EXPECT_FALSE(r.MarshalPB(m));
         return static_cast<int64_t>(m.nodesdown().begin()->first);
       },
       false},
      {"ProfileStatusResponse.BlockRate",
       field<ProfileStatusResponse, pb::ProfileStatusResponse>(
           &ProfileStatusResponse::BlockRate, [](auto& m) { return m.blockrate(); }),
       false},
      {"ProfileStatusResponse.MutexFraction",
       field<ProfileStatusResponse, pb::ProfileStatusResponse>(
           &ProfileStatusResponse::MutexFraction, [](auto& m) { return m.mutexfraction(); }),
       false},
      {"KeyStatusResponse.Version",
       field<KeyStatusResponse, pb::KeyStatusResponse>(&KeyStatusResponse::Version,
                                                       [](auto& m) { return m.version(); }),
       false},
      {"GenerateKeyResponse.Version",
       field<GenerateKeyResponse, pb::GenerateKeyResponse>(&GenerateKeyResponse::Version,
                                                           [](auto& m) { return m.version(); }),
       false},
      {"MACResponse.Version",
       field<MACResponse, pb::MACResponse>(&MACResponse::Version,
                                           [](auto& m) { return m.version(); }),
       false},
      {"StackFrame.Line",
       field<StackFrame, pb::LogRecord::StackFrame>(&StackFrame::Line,
                                                    [](auto& m) { return m.line(); }),
       false},
  };
  // One input with the result of each rule. Truncated keeps the low 32 bits as an unsigned number;
  // clamped first raises a negative input to 0 and then does the same.
  struct Input {
    int64_t in;
    int64_t clamped;
    int64_t truncated;
  };
  // The rules differ only for negative inputs: -5 clamps to 0 but truncates to 4294967296 - 5 =
  // 4294967291. There is no upper cap in either: 4294967296 has 32 zero low bits and gives 0,
  // 4294967297 gives 1, and INT64_MAX gives 4294967295 because its low 32 bits are all ones.
  const Input inputs[] = {
      {0, 0, 0},           {1, 1, 1},          {-1, 0, 4294967295},
      {-5, 0, 4294967291}, {INT64_MIN, 0, 0},  {4294967295, 4294967295, 4294967295},
      {4294967296, 0, 0},  {4294967297, 1, 1}, {INT64_MAX, 4294967295, 4294967295},
  };
  for (const FieldCase& f : fields) {
    for (const Input& i : inputs) {
      // The label and the input go into the message, since a failure in this shared loop would not
      // otherwise tell which row broke.
      EXPECT_EQ(f.write(i.in), f.clamped ? i.clamped : i.truncated) << f.name << " " << i.in;
    }
  }
}

// Both counts lose 4294967296 on the way: 4294967297 arrives as 1, and 4294967296 itself as 0.
TEST(NumberRulesTest, UnsignedCountsTruncate) {
  ServerStatusResponse r{.CPUs = 4294967297, .UsableCPUs = 4294967296};
  pb::ServerStatusResponse m;
  ASSERT_FALSE(r.MarshalPB(m));
  EXPECT_EQ(m.cpus(), 1u);
  EXPECT_EQ(m.usablecpus(), 0u);
}

// The low 32 bits are read as two's complement. 2147483648 has only the top bit set and becomes
// INT32_MIN, 4294967295 has all bits set and becomes -1, and -2147483649 becomes 2147483647.
TEST(NumberRulesTest, SignedFieldsKeepLow32BitsAndSign) {
  struct Input {
    int64_t in;
    int32_t want;
  };
  const Input inputs[] = {{-4, -4},
                          {8, 8},
                          {2147483647, 2147483647},
                          {2147483648, INT32_MIN},
                          {4294967295, -1},
                          {4294967296 + 8, 8},
                          {-2147483649, 2147483647}};
  for (const Input& i : inputs) {
    pb::LogRequest req;
    // The extra parentheses keep the comma between the initializers from splitting the macro's
    // argument.
    ASSERT_FALSE((LogRequest{.Level = i.in, .TraceLevel = i.in}.MarshalPB(req)));
    EXPECT_EQ(req.level(), i.want) << i.in;
    EXPECT_EQ(req.tracelevel(), i.want) << i.in;
    pb::LogRecord rec;
    ASSERT_FALSE((LogRecord{.Level = i.in}.MarshalPB(rec)));
    EXPECT_EQ(rec.level(), i.want) << i.in;
    // Reading keeps the sign.
    LogRecord back;
    ASSERT_FALSE(back.UnmarshalPB(rec));
    // The narrowed number comes back, not the one first stored: 4294967304 returns as 8, while -4
    // returns as -4.
    EXPECT_EQ(back.Level, i.want);
  }
}

// LeaderID is not narrowed to 32 bits. Truncating to unsigned would turn -1 into 4294967295 and
// the other two values into 0, so each input would expose it.
TEST(NumberRulesTest, LeaderIDIsWrittenAsItIs) {
  // The casts give all elements one type, which the loop needs to deduce the list.
  for (int64_t id : {int64_t{-1}, int64_t{4294967296}, INT64_MIN}) {
    pb::ServerStatusResponse m;
    ASSERT_FALSE(ServerStatusResponse{.LeaderID = id}.MarshalPB(m));
    EXPECT_EQ(m.leaderid(), id);
    ServerStatusResponse back;
    ASSERT_FALSE(back.UnmarshalPB(m));
    EXPECT_EQ(back.LeaderID, id);
  }
}

// A 32-bit field is widened as unsigned, so its top bit is no sign: 4294967295 must not come back
// as -1, neither from a single field nor from a repeated one.
TEST(NumberRulesTest, ReadingGivesNonNegativeNumbers) {
  pb::DecryptRequest m;
  m.set_version(4294967295);
  DecryptRequest r;
  ASSERT_FALSE(r.UnmarshalPB(m));
  EXPECT_EQ(r.Version, 4294967295);

  pb::EditClusterRequest e;
  e.add_removeids(4294967295);
  e.add_removeids(0);
  EditClusterRequest er;
  ASSERT_FALSE(er.UnmarshalPB(e));
  // The order is kept, and 0 is an ordinary element that must not be dropped.
  EXPECT_EQ(er.Remove, (std::vector<int64_t>{4294967295, 0}));
}

}  // namespace
}  // namespace ostrel::sdk::kms
