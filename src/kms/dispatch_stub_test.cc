// The pipeline around operations that are stubs: the access table of User
// identities, the batch rules and the run of a batch, on a node whose
// identities and policies are put in place with changes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/api/client.h"
#include "internal/api/fake_test.h"
#include "internal/api/server.h"
#include "internal/api/tls_config.h"
#include "internal/log/fakes_test.h"
#include "internal/log/log.h"
#include "kms/kms_handler.h"
#include "kms/kms_node_test.h"
#include "sdk/kms/cluster_requests.h"
#include "sdk/kms/enclave_requests.h"
#include "sdk/kms/error.h"
#include "sdk/kms/identity_requests.h"
#include "sdk/kms/key_requests.h"
#include "sdk/kms/list_request.h"
#include "sdk/kms/policy_requests.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace cmds = sdk::kms::cmds;
namespace pb = ::varrok::kms;
using namespace std::chrono_literals;
using sdk::kms::Privilege;
using testing::addFrame;

// What the stubs do: count their runs; a read appends a frame of its code
// with `reply_size` payload bytes; `fail` is returned instead when set.
struct stubState {
  // Counted before anything else happens, so a stub that fails still counts as run. Atomic because
  // a server's handler thread may do the counting.
  std::atomic<int> runs{0};
  size_t reply_size = 0;
  base::Error fail;
  // Runs before the stub returns (the slow read of the hang-up test).
  std::function<void(opCall&)> during;
};
// Operations are plain function pointers and cannot carry state, so the stubs reach it through
// this global. The stub table outlives each test, while SetUp points this at the running test's
// own state.
stubState* stubs = nullptr;

// The order matters: count, then `during`, then `fail`, then the answer. A failing read therefore
// appends nothing to call.out.
template <class V>
base::Error stubRead(opCall& call, const V&) {
  stubs->runs++;
  if (stubs->during) stubs->during(call);
  if (stubs->fail) return stubs->fail;
  varrok::kms::ErrResponse payload;
  payload.set_message(std::string(stubs->reply_size, 'r'));
  // The frame is headed with code 0, not with the request's command; ErrResponse merely serves as
  // a message with a string to fill.
  return cmds::EncodePB(call.out, cmds::Command(0), &payload);
}

// Leaves the answer buffer alone, as the table expects of a row whose reply flag is false.
template <class V>
base::Error stubWrite(opCall&, const V&) {
  stubs->runs++;
  return stubs->fail;
}

// M is the message on the wire and V the request value it decodes into. The command itself decides
// between the two stubs, so the reply flag and the stub's behaviour cannot disagree.
template <class M, class V>
void stub(dispatchTable& t, cmds::Command cmd) {
  if (cmd.IsWrite())
    t.add<M, V>(cmd, false, stubWrite<V>);
  else
    t.add<M, V>(cmd, true, stubRead<V>);
}

// Every command of the table, with the request types of the node's table.
const dispatchTable& stubTable() {
  // Built once, on first use, and never freed, so references to it stay valid until the process
  // ends.
  static const dispatchTable* t = [] {
    auto* t = new dispatchTable;
    using namespace sdk::kms;
    stub<pb::AddClusterNodeRequest, AddClusterNodeRequest>(*t, cmds::kClusterAddNode);
    stub<pb::ClusterStatusRequest, ClusterStatusRequest>(*t, cmds::kClusterStatus);
    stub<pb::CreateEnclaveRequest, CreateEnclaveRequest>(*t, cmds::kEnclaveCreate);
    stub<pb::EnclaveStatusRequest, EnclaveStatusRequest>(*t, cmds::kEnclaveStatus);
    // The four list commands share one request type, and so do the two policy reads. For these the
    // decoded type alone does not tell which command was sent.
    stub<pb::ListRequest, ListRequest>(*t, cmds::kEnclaveList);
    stub<pb::CreateKeyRequest, CreateKeyRequest>(*t, cmds::kKeyCreate);
    stub<pb::DeleteKeyRequest, DeleteKeyRequest>(*t, cmds::kKeyDelete);
    stub<pb::ImportKeyRequest, ImportKeyRequest>(*t, cmds::kKeyImport);
    stub<pb::ImportKeyRingRequest, ImportKeyRingRequest>(*t, cmds::kKeyImportRing);
    stub<pb::KeyStatusRequest, KeyStatusRequest>(*t, cmds::kKeyStatus);
    stub<pb::EncryptRequest, EncryptRequest>(*t, cmds::kKeyEncrypt);
    stub<pb::DecryptRequest, DecryptRequest>(*t, cmds::kKeyDecrypt);
    stub<pb::GenerateKeyRequest, GenerateKeyRequest>(*t, cmds::kKeyGenerate);
    stub<pb::ListRequest, ListRequest>(*t, cmds::kKeyList);
    stub<pb::MACRequest, MACRequest>(*t, cmds::kKeyMAC);
    stub<pb::CreatePolicyRequest, CreatePolicyRequest>(*t, cmds::kPolicyCreate);
    stub<pb::DeletePolicyRequest, DeletePolicyRequest>(*t, cmds::kPolicyDelete);
    stub<pb::AssignPolicyRequest, AssignPolicyRequest>(*t, cmds::kPolicyAssign);
    stub<pb::PolicyRequest, PolicyRequest>(*t, cmds::kPolicyGet);
    stub<pb::PolicyRequest, PolicyRequest>(*t, cmds::kPolicyStatus);
    stub<pb::ListRequest, ListRequest>(*t, cmds::kPolicyList);
    stub<pb::CreateIdentityRequest, CreateIdentityRequest>(*t, cmds::kIdentityCreate);
    stub<pb::DeleteIdentityRequest, DeleteIdentityRequest>(*t, cmds::kIdentityDelete);
    stub<pb::IdentityRequest, IdentityRequest>(*t, cmds::kIdentityStatus);
    stub<pb::ListRequest, ListRequest>(*t, cmds::kIdentityList);
    return t;
  }();
  return *t;
}

// One frame of each kind, by name or identity.
std::string keyFrame(cmds::Command cmd, const std::string& name) {
  using namespace sdk::kms;
  // Builds the smallest request that carries the name. A command without a case records a test
  // failure and yields an empty string, so a missing case cannot go unnoticed.
  std::string b;
  switch (cmd.Code()) {
    case cmds::kKeyCreate.Code():
      addFrame<pb::CreateKeyRequest>(b, cmd, CreateKeyRequest{.Name = name});
      break;
    case cmds::kKeyDelete.Code():
      addFrame<pb::DeleteKeyRequest>(b, cmd, DeleteKeyRequest{.Name = name});
      break;
    case cmds::kKeyImport.Code():
      addFrame<pb::ImportKeyRequest>(b, cmd, ImportKeyRequest{.Name = name});
      break;
    case cmds::kKeyImportRing.Code():
      addFrame<pb::ImportKeyRingRequest>(
          b, cmd, ImportKeyRingRequest{.Name = name, .Versions = {ImportKeyVersion{.Version = 1}}});
      break;
    case cmds::kKeyStatus.Code():
      addFrame<pb::KeyStatusRequest>(b, cmd, KeyStatusRequest{.Name = name});
      break;
    case cmds::kKeyEncrypt.Code():
      addFrame<pb::EncryptRequest>(b, cmd, EncryptRequest{.Name = name});
      break;
    case cmds::kKeyDecrypt.Code():
      addFrame<pb::DecryptRequest>(b, cmd, DecryptRequest{.Name = name});
      break;
    case cmds::kKeyGenerate.Code():
      addFrame<pb::GenerateKeyRequest>(b, cmd, GenerateKeyRequest{.Name = name});
      break;
    case cmds::kKeyMAC.Code():
      addFrame<pb::MACRequest>(b, cmd, MACRequest{.Name = name});
      break;
    case cmds::kPolicyGet.Code():
    case cmds::kPolicyStatus.Code():
      addFrame<pb::PolicyRequest>(b, cmd, PolicyRequest{.Name = name});
      break;
    case cmds::kPolicyCreate.Code():
      addFrame<pb::CreatePolicyRequest>(b, cmd, CreatePolicyRequest{.Name = name});
      break;
    case cmds::kPolicyDelete.Code():
      addFrame<pb::DeletePolicyRequest>(b, cmd, DeletePolicyRequest{.Name = name});
      break;
    default:
      ADD_FAILURE() << "no frame for " << cmd.String();
  }
  return b;
}

// An empty continue_at asks for the list from its beginning.
std::string listFrame(cmds::Command cmd, const std::string& prefix,
                      const std::string& continue_at = "") {
  std::string b;
  addFrame<pb::ListRequest>(b, cmd,
                            sdk::kms::ListRequest{.Prefix = prefix, .ContinueAt = continue_at});
  return b;
}

// The counterpart of keyFrame for requests that carry an identity. New identities ask for the User
// privilege, and an assignment names the policy "p".
std::string identityFrame(cmds::Command cmd, const mtls::Identity& id) {
  using namespace sdk::kms;
  std::string b;
  switch (cmd.Code()) {
    case cmds::kIdentityCreate.Code():
      addFrame<pb::CreateIdentityRequest>(
          b, cmd, CreateIdentityRequest{.Identity = id, .Privilege = Privilege::User});
      break;
    case cmds::kIdentityDelete.Code():
      addFrame<pb::DeleteIdentityRequest>(b, cmd, DeleteIdentityRequest{.Identity = id});
      break;
    case cmds::kIdentityStatus.Code():
      addFrame<pb::IdentityRequest>(b, cmd, IdentityRequest{.Identity = id});
      break;
    case cmds::kPolicyAssign.Code():
      addFrame<pb::AssignPolicyRequest>(b, cmd, AssignPolicyRequest{.Policy = "p", .Identity = id});
      break;
    default:
      ADD_FAILURE() << "no frame for " << cmd.String();
  }
  return b;
}

// The policy test reads each request by the type it expects: the node's
// table must decode to the same types, or every User would be refused.
template <class V>
bool isA(const decoded& d) {
  // valueIf uses a dynamic_cast to the final type decodedValue<V>, so only exactly V matches. A
  // plain function, so that it fits the `typed` pointer of the cases below.
  return valueIf<V>(d) != nullptr;
}

TEST(CommandTable, DecodesToTheTypesOfTheAccessTests) {
  using namespace sdk::kms;
  const mtls::Identity id = mtls::GenerateKey().value().Identity();
  struct Case {
    cmds::Command cmd;
    std::string frame;
    bool (*typed)(const decoded&);
  } cases[] = {
      {cmds::kKeyCreate, keyFrame(cmds::kKeyCreate, "k"), isA<CreateKeyRequest>},
      {cmds::kKeyDelete, keyFrame(cmds::kKeyDelete, "k"), isA<DeleteKeyRequest>},
      {cmds::kKeyImport, keyFrame(cmds::kKeyImport, "k"), isA<ImportKeyRequest>},
      {cmds::kKeyImportRing, keyFrame(cmds::kKeyImportRing, "k"), isA<ImportKeyRingRequest>},
      {cmds::kKeyStatus, keyFrame(cmds::kKeyStatus, "k"), isA<KeyStatusRequest>},
      {cmds::kKeyEncrypt, keyFrame(cmds::kKeyEncrypt, "k"), isA<EncryptRequest>},
      {cmds::kKeyDecrypt, keyFrame(cmds::kKeyDecrypt, "k"), isA<DecryptRequest>},
      {cmds::kKeyGenerate, keyFrame(cmds::kKeyGenerate, "k"), isA<GenerateKeyRequest>},
      {cmds::kKeyMAC, keyFrame(cmds::kKeyMAC, "k"), isA<MACRequest>},
      {cmds::kPolicyGet, keyFrame(cmds::kPolicyGet, "k"), isA<PolicyRequest>},
      {cmds::kPolicyStatus, keyFrame(cmds::kPolicyStatus, "k"), isA<PolicyRequest>},
      {cmds::kKeyList, listFrame(cmds::kKeyList, "k"), isA<ListRequest>},
      {cmds::kPolicyList, listFrame(cmds::kPolicyList, "k"), isA<ListRequest>},
      {cmds::kIdentityList, listFrame(cmds::kIdentityList, "k"), isA<ListRequest>},
      {cmds::kIdentityCreate, identityFrame(cmds::kIdentityCreate, id), isA<CreateIdentityRequest>},
      {cmds::kIdentityDelete, identityFrame(cmds::kIdentityDelete, id), isA<DeleteIdentityRequest>},
      {cmds::kIdentityStatus, identityFrame(cmds::kIdentityStatus, id), isA<IdentityRequest>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd.String());
    // The same frame goes through the node's table and the stub table. If the two decoded to
    // different types, the stub tests would prove nothing about the node.
    for (const dispatchTable* t : {&commandTable(), &stubTable()}) {
      const operation* op = t->find(c.cmd.Code());
      if (!op) continue;  // not served yet
      std::unique_ptr<decoded> value;
      // decode sets value only when it succeeds, so the assertion has to come before value is
      // dereferenced.
      auto rest = op->decode(base::AsBytes(c.frame), value);
      ASSERT_TRUE(rest) << rest.error().Message();
      EXPECT_TRUE(c.typed(*value));
    }
  }
}

// A request as the route hands it to the handler, served in this process.
struct inProcess {
  // The members point at one another: http.Body at reader_, and req is built over rec and http. An
  // object must therefore stay where it was made, which is why StubRun::run hands out a
  // unique_ptr.
  inProcess(std::string path, const mtls::Identity& caller, std::string body,
            base::Context ctx = base::Context::Background())
      : body_(std::move(body)) {
    http.Method = "POST";
    http.URL.Path = std::move(path);
    http.ContentLength = static_cast<int64_t>(body_.size());
    reader_.emplace(body_);
    http.Body = &*reader_;
    http.Context = std::move(ctx);
    req.emplace(rec, http);
    req->Identity = caller;
    // Makes error answers come back as protobuf, which message() relies on.
    req->ContentType = api::EncodingProtobuf;
  }
  // The text of the error answer. A body that does not parse gives "undecodable", which no test
  // expects, so it shows up as a mismatch.
  std::string message() {
    varrok::kms::ErrResponse e;
    if (sdk::kms::protobuf::DecodeBinary(rec.body, e)) return "undecodable";
    return e.message();
  }

  std::string body_;
  std::optional<api::testing::StringBody> reader_;
  api::HTTPRequest http;
  api::testing::Recorder rec;
  // Declared last and so destroyed first, before the recorder and the HTTP request it was built
  // over.
  std::optional<api::Request> req;
};

class StubPipeline : public testing::KMSNode {
 protected:
  // The order follows the references: the enclave comes first, then the policy in it, then the
  // identities, one of which names that policy.
  void SetUp() override {
    KMSNode::SetUp();
    stubs = &state_;
    createEnclave("app");
    internal::iam::Policy p;
    for (cmds::Command c : {cmds::kKeyCreate, cmds::kKeyDelete, cmds::kKeyImport,
                            cmds::kKeyImportRing, cmds::kKeyStatus, cmds::kKeyEncrypt,
                            cmds::kKeyDecrypt, cmds::kKeyGenerate, cmds::kKeyMAC, cmds::kKeyList})
      p.Allow[c] = {"app-*"};
    // Overlaps with the allow rule on purpose of the test "deny wins": "app-secret-1" matches
    // "app-*" as well as "app-secret*".
    p.Deny[cmds::kKeyDecrypt] = {"app-secret*"};
    p.Allow[cmds::kPolicyGet] = {"pol-*"};
    p.Allow[cmds::kPolicyStatus] = {"pol-*"};
    p.Allow[cmds::kPolicyList] = {"*"};
    // Never enough for the policy writes.
    for (cmds::Command c : {cmds::kPolicyCreate, cmds::kPolicyDelete, cmds::kPolicyAssign})
      p.Allow[c] = {"*"};
    // A full identity instead of a wildcard, so exactly one identity is covered by the three
    // identity commands.
    p.Allow[cmds::kIdentityCreate] = {allowed_.Identity().String()};
    p.Allow[cmds::kIdentityDelete] = {allowed_.Identity().String()};
    p.Allow[cmds::kIdentityStatus] = {allowed_.Identity().String()};
    createPolicy("app", "p", p);
    createIdentity("app", user_.Identity(), Privilege::User, "p");
    createIdentity("app", bare_.Identity(), Privilege::User);
    createIdentity("app", appAdmin_.Identity(), Privilege::Admin);
  }
  // The pointer is cleared last, after the node's own teardown.
  void TearDown() override {
    KMSNode::TearDown();
    stubs = nullptr;
  }

  // authenticate and decodeCommands of the stub table for one request.
  base::Error vet(const mtls::Identity& caller, const std::string& path, std::string body) {
    kmsHandler h(s_, stubTable());
    inProcess r(path, caller, std::move(body));
    // Sets the enclave by hand from the path: "/v1/kms/" has 8 characters, so "/v1/kms/app" gives
    // "app". Any other path gives an empty enclave.
    r.req->Enclave = path.starts_with("/v1/kms/") ? path.substr(8) : "";
    // A refusal can come from either step, and the caller sees only the error. Nothing is run
    // here, which is why the tests built on vet expect a count of 0.
    auto access = h.authenticate(*r.req);
    if (!access) return access.error();
    auto batch = h.decodeCommands(*r.req, *access);
    if (!batch) return batch.error();
    EXPECT_EQ(batch->cmds.size(), batch->values.size());
    return {};
  }

  stubState state_;
  testing::APIKey user_ = testing::newAPIKey();      // User with policy p
  testing::APIKey bare_ = testing::newAPIKey();      // User without a policy
  testing::APIKey appAdmin_ = testing::newAPIKey();  // Admin of "app"
  testing::APIKey allowed_ = testing::newAPIKey();   // named in p
  testing::APIKey other_ = testing::newAPIKey();
};

// Each case sends one body to enclave "app" and expects it to be decoded or refused with
// ErrAccessDenied. The loop makes 9 * 4 = 36 cases: a name the policy allows, one it does not, a
// User without a policy, and an Admin, for whom the policy's patterns do not count.
TEST_F(StubPipeline, UserAccessTable) {
  struct Case {
    std::string name;
    const testing::APIKey* who;
    std::string body;
    bool allowed;
  };
  std::vector<Case> cases;
  for (cmds::Command c : {cmds::kKeyCreate, cmds::kKeyDelete, cmds::kKeyImport,
                          cmds::kKeyImportRing, cmds::kKeyStatus, cmds::kKeyEncrypt,
                          cmds::kKeyDecrypt, cmds::kKeyGenerate, cmds::kKeyMAC}) {
    cases.push_back({c.String() + " app-1", &user_, keyFrame(c, "app-1"), true});
    cases.push_back({c.String() + " db-1", &user_, keyFrame(c, "db-1"), false});
    cases.push_back({c.String() + " without policy", &bare_, keyFrame(c, "app-1"), false});
    cases.push_back({c.String() + " by an Admin", &appAdmin_, keyFrame(c, "db-1"), true});
  }
  const mtls::Identity self = user_.Identity();
  // The policy names the first of these and not the second. Neither exists in the enclave, so the
  // answers below depend on the rules alone.
  const mtls::Identity allowed = allowed_.Identity(), other = other_.Identity();
  // For a list, the whole range must lie inside an allowed pattern: with "app-*" the prefix "app-"
  // passes, while an empty prefix could reveal other names and is refused. A continue position
  // must match too, so "app-7" passes and "db-1" does not. An identity may always ask for its own
  // status, even without a policy.
  std::vector<Case> more = {
      {"deny wins", &user_, keyFrame(cmds::kKeyDecrypt, "app-secret-1"), false},
      {"deny is per command", &user_, keyFrame(cmds::kKeyEncrypt, "app-secret-1"), true},
      {"KEY:LIST in prefix", &user_, listFrame(cmds::kKeyList, "app-"), true},
      {"KEY:LIST empty prefix", &user_, listFrame(cmds::kKeyList, ""), false},
      {"KEY:LIST other prefix", &user_, listFrame(cmds::kKeyList, "db"), false},
      {"KEY:LIST continue inside", &user_, listFrame(cmds::kKeyList, "app-", "app-7"), true},
      {"KEY:LIST continue outside", &user_, listFrame(cmds::kKeyList, "app-", "db-1"), false},
      {"POLICY:LIST with *", &user_, listFrame(cmds::kPolicyList, ""), true},
      {"IDENTITY:LIST without rule", &user_, listFrame(cmds::kIdentityList, ""), false},
      {"POLICY:GET pol-1", &user_, keyFrame(cmds::kPolicyGet, "pol-1"), true},
      {"POLICY:GET other", &user_, keyFrame(cmds::kPolicyGet, "p"), false},
      {"POLICY:STATUS pol-1", &user_, keyFrame(cmds::kPolicyStatus, "pol-1"), true},
      {"POLICY:CREATE despite *", &user_, keyFrame(cmds::kPolicyCreate, "x"), false},
      {"POLICY:DELETE despite *", &user_, keyFrame(cmds::kPolicyDelete, "x"), false},
      {"POLICY:ASSIGN despite *", &user_, identityFrame(cmds::kPolicyAssign, allowed), false},
      {"POLICY:CREATE by an Admin", &appAdmin_, keyFrame(cmds::kPolicyCreate, "x"), true},
      {"IDENTITY:CREATE named", &user_, identityFrame(cmds::kIdentityCreate, allowed), true},
      {"IDENTITY:CREATE other", &user_, identityFrame(cmds::kIdentityCreate, other), false},
      {"IDENTITY:DELETE named", &user_, identityFrame(cmds::kIdentityDelete, allowed), true},
      {"IDENTITY:DELETE self", &user_, identityFrame(cmds::kIdentityDelete, self), false},
      {"IDENTITY:STATUS self", &user_, identityFrame(cmds::kIdentityStatus, self), true},
      {"IDENTITY:STATUS self, no policy", &bare_,
       identityFrame(cmds::kIdentityStatus, bare_.Identity()), true},
      {"IDENTITY:STATUS named", &user_, identityFrame(cmds::kIdentityStatus, allowed), true},
      {"IDENTITY:STATUS other", &user_, identityFrame(cmds::kIdentityStatus, other), false},
      {"a refused frame refuses the batch", &user_,
       keyFrame(cmds::kKeyEncrypt, "app-1") + keyFrame(cmds::kKeyEncrypt, "db-1"), false},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = vet(c.who->Identity(), "/v1/kms/app", c.body);
    if (c.allowed) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // One error for every kind of refusal, whether a deny rule, a missing rule or a missing
      // policy caused it.
      EXPECT_TRUE(base::Is(err, sdk::kms::ErrAccessDenied)) << err.Message();
    }
  }
  // The node's administrator is never tested.
  EXPECT_FALSE(vet(adminKey_->Identity(), "/v1/kms/app", keyFrame(cmds::kPolicyCreate, "x")));
  EXPECT_EQ(state_.runs, 0);
}

// The caller is an Admin, so no policy can refuse a frame before the batch rules are reached. An
// expected status of 0 marks a batch that is accepted.
TEST_F(StubPipeline, BatchRulesOfEnclaveCommands) {
  const std::string create = keyFrame(cmds::kKeyCreate, "app-1");
  const std::string status = keyFrame(cmds::kKeyStatus, "app-1");
  // A cluster command sent to an enclave's path; mixed in after an enclave command it breaks the
  // rule of one class per batch.
  const std::string list = listFrame(cmds::kEnclaveList, "");
  struct Case {
    const char* name;
    // The message depends on the order: a read after a write is reported as a mix of the two,
    // while a write after a read is reported as one of multiple writes.
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"write then read", create + status, 400, "request contains read and write commands"},
      {"read then write", status + create, 400, "request contains multiple write commands"},
      {"enclave then cluster", status + list, 400, "request contains cluster and enclave commands"},
      {"three reads", status + status + status, 0, ""},
      {"a write alone", create, 0, ""},
      {"undecodable key type",
       [] {
         // Built from the raw message to get a type name that the request value does not accept.
         // The frame is well formed; turning it into the value fails, and that text reaches the
         // client with status 400.
         varrok::kms::CreateKeyRequest m;
         m.set_name("app-1");
         m.set_type("AES512");
         base::Bytes buf;
         EXPECT_FALSE(cmds::EncodePB(buf, cmds::kKeyCreate, &m));
         return std::string(buf.begin(), buf.end());
       }(),
       400, "kms: key type 'AES512' is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = vet(appAdmin_.Identity(), "/v1/kms/app", c.body);
    if (c.status == 0) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    auto api_err = api::IsError(err);
    ASSERT_TRUE(api_err) << err.Message();
    EXPECT_EQ(api_err->Status(), c.status);
    EXPECT_EQ(api_err->Message(), c.message);
  }
  EXPECT_EQ(state_.runs, 0);
}

// Handle with the stub table, served in this process.
class StubRun : public StubPipeline {
 protected:
  // Runs one body through the whole handler as the Admin of "app". The handler is done when this
  // returns, so a test can look at the recorder and the counters at once.
  std::unique_ptr<inProcess> run(std::string body,
                                 base::Context ctx = base::Context::Background()) {
    kmsHandler h(s_, stubTable());
    auto r = std::make_unique<inProcess>("/v1/kms/app", appAdmin_.Identity(), std::move(body),
                                         std::move(ctx));
    h.Handle(*r->req);
    return r;
  }
};

TEST_F(StubRun, ReadsAnswerInOrder) {
  std::string body;
  for (const char* name : {"app-1", "app-2", "app-3"}) body += keyFrame(cmds::kKeyEncrypt, name);
  state_.reply_size = 5;
  auto r = run(body);
  EXPECT_EQ(r->rec.status, 200);
  // The expected body is the three answer frames back to back, with nothing between or around
  // them. With reply_size 5 each stub answers "rrrrr".
  base::Bytes want;
  varrok::kms::ErrResponse payload;
  payload.set_message("rrrrr");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(cmds::EncodePB(want, cmds::Command(0), &payload));
  EXPECT_EQ(r->rec.body, std::string(want.begin(), want.end()));
  EXPECT_EQ(r->rec.get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(state_.runs, 3);
}

TEST_F(StubRun, AWriteAnswersAnEmptyBody) {
  auto r = run(keyFrame(cmds::kKeyCreate, "app-1"));
  EXPECT_EQ(r->rec.status, 200);
  EXPECT_EQ(r->rec.body, "");
  // A write has no answer frame, so success shows only in the status, and the length is stated as
  // 0.
  EXPECT_EQ(r->rec.get("Content-Length"), "0");
  EXPECT_EQ(state_.runs, 1);
}

// The first command of two fails in each case. An API error keeps its own status and message, even
// when wrapped: the client reads "key does not exist" without the "lookup: " in front. Any other
// error becomes a plain 500, and its text goes to the log instead.
TEST_F(StubRun, FailuresStopTheBatch) {
  auto records =
      std::make_shared<internal::log::testing::RecordingHandler>(internal::log::LevelError);
  internal::log::Default().Add(records);
  struct Case {
    const char* name;
    base::Error fail;
    int status;
    std::string message;
    bool logged;
  } cases[] = {
      {"API error", sdk::kms::ErrKeyExists, 409, "key already exists", false},
      {"wrapped API error",
       base::Wrapf(sdk::kms::ErrKeyNotFound, "lookup: {}", "key does not exist"), 404,
       "key does not exist", false},
      {"other error", base::Error::New("disk on fire"), 500, "internal server error", true},
  };
  const std::string body =
      keyFrame(cmds::kKeyStatus, "app-1") + keyFrame(cmds::kKeyStatus, "app-2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one state, so the counter starts again for each of them.
    state_.runs = 0;
    state_.fail = c.fail;
    // The handler keeps its records from case to case, so each case compares against the count
    // taken before its run.
    size_t before = records->Records().size();
    auto r = run(body);
    EXPECT_EQ(r->rec.status, c.status);
    EXPECT_EQ(r->message(), c.message);
    // One run for two commands: the second was not started after the first had failed.
    EXPECT_EQ(state_.runs, 1);
    auto logged = records->Records();
    ASSERT_EQ(logged.size(), before + (c.logged ? 1 : 0));
    if (c.logged) {
      // The address after "ip=" is empty because this request is made in the process and has none.
      EXPECT_EQ(logged.back().Message,
                fmt::format("disk on fire [ method=POST path=/v1/kms/app ip= identity={} ]",
                            appAdmin_.Identity().String()));
    }
  }
  // The default logger is shared by the whole process, so the recorder is taken out again before
  // the test ends.
  internal::log::Default().Remove(records.get());
}

TEST_F(StubRun, ResponseTooLarge) {
  // Each answer carries 6291456 bytes. Two make 12582912 and fit under the limit of 16777216; the
  // third brings the total to 18874368.
  state_.reply_size = 6 << 20;
  std::string body;
  for (int i = 0; i < 4; ++i) body += keyFrame(cmds::kKeyStatus, "app-1");
  auto r = run(body);
  EXPECT_EQ(r->rec.status, 413);
  EXPECT_EQ(r->message(), "response too large: exceeds 16777216 bytes");
  // The third answer crossed the limit; the fourth never ran.
  EXPECT_EQ(state_.runs, 3);
}

// A body that fails after its first bytes.
class brokenBody final : public base::Reader {
 public:
  // The first call delivers a single byte and the second fails, so the error arrives after reading
  // has begun.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (sent_) return base::Fail(base::Error::New("read: connection reset by peer"));
    sent_ = true;
    buf[0] = 0;
    return 1;
  }

 private:
  bool sent_ = false;
};

// Does by hand what run() does, because the body has to be exchanged after the request is built
// and before it is handled. The request sees the change, since it refers to r.http.
TEST_F(StubRun, UnreadableBody) {
  kmsHandler h(s_, stubTable());
  inProcess r("/v1/kms/app", appAdmin_.Identity(), keyFrame(cmds::kKeyStatus, "app-1"));
  brokenBody broken;
  r.http.Body = &broken;
  h.Handle(*r.req);
  EXPECT_EQ(r.rec.status, 400);
  EXPECT_EQ(r.message(), "read: connection reset by peer");
  EXPECT_EQ(state_.runs, 0);
}

TEST_F(StubRun, EndedContextRunsNothing) {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // Canceled before the request is handled, so the check before the first command already stops
  // the batch.
  ctx.Cancel();
  auto r = run(keyFrame(cmds::kKeyStatus, "app-1"), ctx);
  EXPECT_EQ(r->rec.status, 503);
  EXPECT_EQ(r->message(), "request canceled or timed out");
  EXPECT_EQ(state_.runs, 0);
}

// The command route's limits in front of the stub table, over HTTPS: a client
// that hangs up in the middle of a batch stops it before the next command.
TEST_F(StubPipeline, HangUpStopsTheBatch) {
  auto route = std::make_shared<api::Route>();
  route->Method = "POST";
  // Longer than the 10 seconds the stub waits, so the route's own timeout cannot be what ends the
  // context.
  route->Timeout = 30s;
  route->CancelOnTimeout = true;
  route->MaxBody = 1'000'000;
  route->Handler = std::make_shared<kmsHandler>(s_, stubTable());
  api::TLSConfig tls;
  tls.Certificates = {internal::testkit::SelfSigned({.CommonName = "kms.example"}).TLS()};
  api::ServerOptions o;
  o.TLS = api::NewServerTLS(tls).value();
  o.Handler = route;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  // Held in an optional so that the server can be destroyed at a chosen point, before the checks
  // at the end.
  std::optional<api::Server> srv(std::in_place, std::move(o));
  std::thread serving([&] { srv->Serve(acceptor); });

  api::testing::Gate started, ended;
  std::atomic<bool> saw_end{false};
  // Runs on the handler's thread inside the first command. It tells the test that the batch is
  // under way and then blocks until the request's context ends, or for 10 seconds at most; saw_end
  // records which of the two it was. It captures locals by reference, so the handler must be
  // finished before they go away.
  state_.during = [&](opCall& call) {
    started.Open();
    saw_end = call.ctx.WaitFor(10s);
    ended.Open();
  };
  std::string body;
  // Many more commands than can have run, so that a final count of 1 shows that the batch was cut
  // off and had not simply ended.
  for (int i = 0; i < 1000; ++i) body += keyFrame(cmds::kKeyStatus, "app-1");
  {
    testing::Client c(appAdmin_.client);
    ASSERT_FALSE(c.Connect(port));
    testing::http::request<testing::http::string_body> req(testing::http::verb::post, "/v1/kms/app",
                                                           11);
    req.set(testing::http::field::content_type, "application/octet-stream");
    req.body() = body;
    ASSERT_TRUE(c.Send(std::move(req)));
    // The client hangs up only once the first command is running. Earlier, the request might be
    // dropped before any command had started.
    ASSERT_TRUE(started.Wait());
    c.Disconnect();
  }
  // The hang-up alone ends the request, before the server is closed.
  EXPECT_TRUE(ended.Wait());
  // Close lets Serve return so that the thread can be joined, and the reset then waits for the
  // handler. Only after that are saw_end and the counter final.
  srv->Close();
  serving.join();
  srv.reset();  // waits for the handler
  EXPECT_TRUE(saw_end);
  // The first command was already running when the client left; the 999 behind it never started.
  EXPECT_EQ(state_.runs, 1);
}

}  // namespace
}  // namespace ostrel::kms
