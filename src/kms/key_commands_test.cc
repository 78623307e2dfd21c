// The key commands against one node in this process, as clients meet them:
// frames over HTTPS, each answer with its status and text.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <future>
#include <map>

#include "internal/api/fake_test.h"
#include "internal/api/tls_test.h"
#include "internal/cluster/certificate.h"
#include "internal/crypto/random.h"
#include "internal/db/change.h"
#include "internal/db/layout.h"
#include "internal/db/records.h"
#include "internal/log/fakes_test.h"
#include "internal/log/log.h"
#include "internal/sys/cpu.h"
#include "key/hmac_key.h"
#include "key/secret_key.h"
#include "key/secret_key_version.h"
#include "kms/key_ops.h"
#include "kms/key_test_util.h"
#include "kms/kms_node_test.h"
#include "kms/server.h"
#include "mtls/private_key.h"
#include "sdk/kms/protobuf/well_known.h"

namespace ostrel::kms {
namespace {

namespace api = internal::api;
namespace db = internal::db;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using namespace testing;
using sdk::kms::SecretKeyType;

// Every log record of the suite, searched for the tests' secrets at the end.
class LogCapture : public ::testing::Environment {
 public:
  // Runs once before the first test, so one handler gathers what reaches the default logger during
  // the whole run. The logger and records_ share it.
  void SetUp() override {
    records_ = std::make_shared<internal::log::testing::RecordingHandler>();
    internal::log::Default().Add(records_);
  }
  // Runs once after the last test. The handler leaves the logger before its records are read, and
  // records_ keeps it alive through both steps. Each message that shows a secret is a failure of
  // its own, and the loop goes on to the next.
  void TearDown() override {
    internal::log::Default().Remove(records_.get());
    for (const auto& r : records_->Records())
      EXPECT_EQ(leakedSecret(r.Message), "") << "a log record shows a secret: " << r.Message;
  }
  // The messages recorded so far.
  static std::vector<std::string> Messages() {
    // Copies the texts out, so a caller can loop over them while new records come in. The list
    // covers the whole run and not just the current test: a search has to look for text that only
    // its own test produces, such as a key name or the identity of the caller.
    std::vector<std::string> out;
    for (const auto& r : records_->Records()) out.push_back(r.Message);
    return out;
  }

 private:
  // Static, so that Messages() works without an instance. It is null until SetUp has run, so
  // Messages() may be called from tests but not from static initialisers.
  static inline std::shared_ptr<internal::log::testing::RecordingHandler> records_;
};
// The environment has to be registered before RUN_ALL_TESTS, and initialising a namespace-scope
// constant does that. GoogleTest takes ownership of the object and deletes it, so nothing here
// may.
const auto* const kLogCapture = ::testing::AddGlobalTestEnvironment(new LogCapture);

// What a test sees of one request. The status decides which of the other two fields is filled; a
// status of 0 means that no answer came, because sending or receiving failed or, in runDirect, the
// operation was not found or its frame did not decode.
struct Answer {
  int status = 0;
  std::string message;  // of an error answer
  base::Bytes body;     // of a 200 answer
};

// Failed expectations print an Answer through this. It shows the size of the body and not its
// bytes, since the body of a 200 answer can hold a plaintext or a data key.
std::ostream& operator<<(std::ostream& o, const Answer& a) {
  return o << a.status << " \"" << a.message << "\" (" << a.body.size() << " body bytes)";
}

// One caller: its certificate and a connection kept open between requests.
struct Caller {
  api::testing::ClientOptions options;
  mtls::Identity id;
  // Null until the first send, which connects, and null again after a request that got no answer.
  std::unique_ptr<api::testing::Client> conn;
};

// Makes a certificate for the key and keeps the key's identity beside it. Policies are assigned to
// this identity, so it has to come from the same key as the certificate that the connection
// presents. No connection is opened here.
Caller callerOf(const mtls::PrivateKey& key) {
  auto cert = internal::cluster::generateCertificate(key).value();
  Caller c;
  c.options.key = cert.PrivateKey;
  c.options.cert = cert.Leaf;
  c.id = key.Identity();
  return c;
}

// Frames carry their own bounds, so a batch is simply its frames laid end to end in one request
// body.
base::Bytes join(std::initializer_list<base::Bytes> frames) {
  base::Bytes b;
  for (const auto& f : frames) b.insert(b.end(), f.begin(), f.end());
  return b;
}

class KeyCommands : public testing::KMSNode {
 protected:
  void SetUp() override {
    KMSNode::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function only. Without this check
    // the fixture would go on to use a node that may not be set up.
    if (HasFatalFailure()) return;
    root_.options = admin();
    root_.id = adminKey_->Identity();
    // The enclave that send(frames), and with it read, keyStatus and sealed, talk to. No test
    // creates "e2", which is why it serves as the missing enclave.
    createEnclave("e1");
  }
  void TearDown() override {
    // The administrator's connection is closed first, before the base class takes down what it was
    // connected to.
    root_.conn.reset();
    KMSNode::TearDown();
  }

  // The ASSERT ends only this helper: after a failed change the calling test is marked as failed
  // but runs on.
  void applyChange(const db::Change& c) {
    base::Error err = apply(c);
    ASSERT_FALSE(err) << err.Message();
  }
  // A User identity of enclave whose policy has these rules.
  Caller user(const std::string& enclave, const std::string& policy,
              std::map<std::string, std::vector<std::string>> allow,
              std::map<std::string, std::vector<std::string>> deny = {}) {
    // Three changes in a fixed order: the policy, the identity, then the assignment, which names
    // the other two. They are applied to the node directly and not sent as commands, so no caller
    // needs the right to make them. Each call makes a new key and so a new identity.
    db::CreatePolicy p;
    p.Msg.set_enclave(enclave);
    p.Msg.set_name(policy);
    // Indexing a protobuf map inserts the entry with a default value, and that is all a rule
    // needs: the pattern is the map key. {"KEY:LIST", {"*"}} becomes allow["KEY:LIST"].rules["*"]
    // with an empty value.
    for (auto& [cmd, rules] : allow)
      for (auto& r : rules) (*(*p.Msg.mutable_policy()->mutable_allow())[cmd].mutable_rules())[r];
    for (auto& [cmd, rules] : deny)
      for (auto& r : rules) (*(*p.Msg.mutable_policy()->mutable_deny())[cmd].mutable_rules())[r];
    applyChange(p);
    Caller c = callerOf(mtls::GenerateKey().value());
    db::CreateIdentity id;
    id.Msg.set_enclave(enclave);
    id.Msg.set_identity(c.id.String());
    id.Msg.set_privilege(3);
    id.Msg.set_parentprivilege(2);
    applyChange(id);
    db::AssignPolicy a;
    a.Msg.set_enclave(enclave);
    a.Msg.set_policy(policy);
    a.Msg.set_identity(c.id.String());
    applyChange(a);
    return c;
  }

  // Sends the frames to "/v1/kms/<enclave>" on the caller's connection.
  Answer send(Caller& c, std::string_view enclave, const base::Bytes& frames) {
    // The first request of a caller opens its connection and later ones reuse it, so the TLS
    // handshake with the caller's certificate happens once for each connection. A failed Connect
    // is only recorded here; the Send below then decides how the request ends.
    if (!c.conn) {
      c.conn = std::make_unique<api::testing::Client>(c.options);
      EXPECT_FALSE(c.conn->Connect(port_));
    }
    // 11 is Beast's notation for HTTP/1.1, in which a connection stays open between requests
    // unless one side asks to close it.
    http::request<http::string_body> req(http::verb::post, "/v1/kms/" + std::string(enclave), 11);
    req.set(http::field::content_type, "application/octet-stream");
    req.set(http::field::accept, "application/octet-stream");
    req.body().assign(frames.begin(), frames.end());
    Answer a;
    if (!c.conn->Send(std::move(req))) {
      ADD_FAILURE() << "send failed";
      return a;
    }
    auto resp = c.conn->Receive();
    if (!resp) {
      ADD_FAILURE() << "no answer";
      // A connection that gave no answer is dropped, so that the next send starts on a new one.
      // The caller gets status 0, which matches no expected status.
      c.conn.reset();
      return a;
    }
    a.status = resp->result_int();
    // A 200 body holds response frames and is kept as raw bytes for the test to decode. Any other
    // body is expected to be a bare ErrResponse message, of which only the text is kept.
    if (a.status == 200) {
      a.body.assign(resp->body().begin(), resp->body().end());
    } else {
      pb::ErrResponse e;
      EXPECT_TRUE(e.ParseFromString(resp->body())) << resp->body();
      a.message = e.message();
    }
    return a;
  }
  Answer send(std::string_view enclave, const base::Bytes& frames) {
    // Only this overload and the one that takes frames alone look at direct_. A send that names
    // its Caller goes over HTTPS in either mode.
    if (direct_) return runDirect(enclave, frames);
    return send(root_, enclave, frames);
  }
  // Runs one frame's operation of the table in this thread, as the
  // administrator.
  Answer runDirect(std::string_view enclave, const base::Bytes& frame) {
    // Builds by hand what an operation needs: a request with an empty body, the administrator's
    // identity, the enclave and an access record that allows everything. Then it finds the
    // operation, decodes the frame and runs it. No connection, TLS or policy check takes part.
    api::testing::Recorder w;
    api::testing::StringBody none("");
    api::HTTPRequest hr;
    hr.Method = "POST";
    hr.URL.Path = "/v1/kms/" + std::string(enclave);
    // The FIPS test expects this address, port included, word for word in the log records.
    hr.RemoteAddr = "127.0.0.1:1";
    hr.Context = base::Context::Background();
    hr.Body = &none;
    api::Request req(w, hr);
    req.Identity = root_.id;
    req.Enclave = std::string(enclave);
    accessInfo access;
    access.admin = true;
    Answer a;
    // The first two bytes of a frame are the command number, high byte first: 0x01 0x02 gives
    // 0x0102, which is 258. The shift binds tighter than the |, so no parentheses are needed. at()
    // throws on a frame shorter than two bytes.
    const operation* op =
        commandTable().find(static_cast<uint16_t>(frame.at(0) << 8 | frame.at(1)));
    if (op == nullptr) {
      ADD_FAILURE() << "no operation";
      return a;
    }
    std::unique_ptr<decoded> value;
    // On success, rest is what follows the first frame. It is not looked at again, so of a batch
    // only the first command would run in this mode.
    auto rest = op->decode(frame, value);
    if (!rest) {
      ADD_FAILURE() << rest.error().Message();
      return a;
    }
    base::Bytes out;
    // The operation writes its response frames to out, which becomes the body only if run returns
    // no error.
    opCall call{s_, req, access, hr.Context, out};
    base::Error err = op->run(call, *value);
    if (!err) {
      a.status = 200;
      a.body = std::move(out);
    } else if (const auto* e = sdk::kms::AsError(err)) {
      // An error that carries a status keeps its status and text, as an HTTP client would see
      // them. Any other error becomes a 500 with its full message.
      a.status = e->Status();
      a.message = e->Message();
    } else {
      a.status = 500;
      a.message = err.Message();
    }
    return a;
  }
  Answer send(const base::Bytes& frames) { return send("e1", frames); }

  // The answer of one read, or a failed expectation.
  template <class M>
  M read(const base::Bytes& frame, cmds::Command cmd) {
    // The status check does not stop the test. After an error answer the body is empty, and answer
    // is still asked to decode it, so one refused read can show up as more than one failure.
    Answer a = send(frame);
    EXPECT_EQ(a.status, 200) << a;
    return answer<M>(a.body, cmd);
  }
  // Version 0 asks for the latest version, here as in the other commands that take a number.
  pb::KeyStatusResponse keyStatus(const std::string& name, int64_t version = 0) {
    return read<pb::KeyStatusResponse>(status(name, version), cmds::kKeyStatus);
  }
  pb::EncryptResponse sealed(const std::string& name, int64_t version, const base::Bytes& p,
                             const base::Bytes& ad = {}) {
    return read<pb::EncryptResponse>(encrypt(name, version, secret(p), ad), cmds::kKeyEncrypt);
  }
  // Read from the database of the node in this process, so asking for it sends no request and
  // cannot change the number. Comparing it before and after a command shows whether the command
  // wrote.
  uint64_t commit() { return s_.clusterState().DB()->Commit().N; }

  Caller root_;          // the administrator
  bool direct_ = false;  // send runs operations in this thread
};

base::Bytes ct(const pb::EncryptResponse& r) { return bytes(r.ciphertext()); }

base::Bytes randomBytes(size_t n) {
  base::Bytes b(n);
  EXPECT_FALSE(internal::crypto::ReadRandom(b));
  return secret(b);
}

// One row of RUN_STEPS. The message is compared only when the expected status is not 200, so
// successful steps leave it empty. All frames of a list are built before the first step runs: a
// frame cannot use the result of an earlier step in the same list, and a ciphertext it needs has
// to be sealed beforehand.
struct Step {
  const char* what;
  base::Bytes frame;
  int status;
  std::string message;
};

// Runs steps in order; refused ones must leave the commit number as it was.
#define RUN_STEPS(...)                                                       \
  for (const Step& st : std::initializer_list<Step>{__VA_ARGS__}) {          \
    const uint64_t before = commit();                                        \
    Answer a = send(st.frame);                                               \
    EXPECT_EQ(a.status, st.status) << st.what << ": " << a;                  \
    if (st.status != 200) {                                                  \
      EXPECT_EQ(a.message, st.message) << st.what;                           \
      EXPECT_EQ(commit(), before) << st.what << ": a refused command wrote"; \
    }                                                                        \
  }

TEST_F(KeyCommands, CreateVersionsAndTheDefaultType) {
  // create without a type leaves the choice to the server, which goes by whether the CPU supports
  // AES. The expected name is worked out the same way, so the test holds on both kinds of machine.
  const std::string want = internal::sys::SupportsAES() ? "AES256" : "ChaCha20";
  RUN_STEPS({"create", create("k1"), 200, ""},
            {"create again", create("k1"), 409, "key already exists"},
            {"add a version", create("k1", {}, true), 200, ""},
            {"add version to new ring", create("k2", SecretKeyType::ChaCha20, true), 200, ""},
            {"create AES256", create("k3", SecretKeyType::AES256), 200, ""});
  // The second create was refused and the third added a version, so "k1" is at 2. Adding a version
  // to the missing "k2" made the key instead, at version 1.
  auto st = keyStatus("k1");
  EXPECT_EQ(st.name(), "k1");
  EXPECT_EQ(st.version(), 2u);
  EXPECT_EQ(st.type(), want);
  EXPECT_EQ(st.createdby(), root_.id.String());
  // The creation time comes from the server's clock while it handled the command, and the test
  // compares it later; a minute in either direction is accepted.
  EXPECT_LE(std::abs(sdk::kms::protobuf::ToTime(st.createdat()).UnixSeconds() -
                     base::Time::Now().UnixSeconds()),
            60);
  EXPECT_EQ(keyStatus("k1", 1).version(), 1u);
  EXPECT_EQ(keyStatus("k2").version(), 1u);
  EXPECT_EQ(keyStatus("k2").type(), "ChaCha20");
  EXPECT_EQ(keyStatus("k3").type(), "AES256");
  EXPECT_EQ(sealed("k1", 0, bytes("hello world")).version(), 2u);
}

TEST_F(KeyCommands, EncryptAndDecryptByVersion) {
  const base::Bytes p = randomBytes(100), ad = bytes("bucket/object-1");
  ASSERT_EQ(send(create("k", SecretKeyType::AES256)).status, 200);
  auto v1 = sealed("k", 0, p, ad);
  EXPECT_EQ(v1.version(), 1u);
  // Sealing adds 44 bytes whatever the length of the plaintext: 100 bytes become 144, and the
  // empty plaintext below becomes exactly 44.
  EXPECT_EQ(v1.ciphertext().size(), p.size() + 44);
  ASSERT_EQ(send(create("k", {}, true)).status, 200);
  auto v2 = sealed("k", 0, p, ad);
  EXPECT_EQ(v2.version(), 2u);
  EXPECT_EQ(sealed("k", 1, p, ad).version(), 1u);
  auto empty = sealed("k", 0, {});
  EXPECT_EQ(empty.ciphertext().size(), 44u);

  auto opened = [&](int64_t version, const base::Bytes& c, const base::Bytes& a) {
    return bytes(
        read<pb::DecryptResponse>(decrypt("k", version, c, a), cmds::kKeyDecrypt).plaintext());
  };
  EXPECT_EQ(opened(1, ct(v1), ad), p);
  EXPECT_EQ(opened(0, ct(v2), ad), p);
  EXPECT_EQ(opened(2, ct(v2), ad), p);
  EXPECT_EQ(opened(0, ct(empty), {}), base::Bytes{});

  const base::Bytes c2 = ct(v2);
  base::Bytes altered = c2;
  // One flipped bit with the length unchanged, so the refusal comes from authentication and not
  // from a length check.
  altered[3] ^= 1;
  // The last 28 and the last 29 bytes of a real ciphertext. Both are shorter than the 44 bytes
  // that even an empty plaintext seals to.
  const base::Bytes tagless(c2.end() - 28, c2.end());
  const base::Bytes short29(c2.end() - 29, c2.end());
  // Version 0 means version 2 by now, and the server does not go on to try version 1, so the first
  // step fails although the key could open the ciphertext. Wrong version, wrong data and wrong
  // length all give the same text, which tells a client nothing about the cause. A missing version
  // is "key version does not exist" to encrypt and decrypt, but "key does not exist" to status.
  RUN_STEPS(
      {"latest is not the version that sealed", decrypt("k", 0, ct(v1), ad), 400,
       "ciphertext is not authentic"},
      {"other associated data", decrypt("k", 2, ct(v2), bytes("bucket/object-2")), 400,
       "ciphertext is not authentic"},
      {"no associated data", decrypt("k", 2, ct(v2)), 400, "ciphertext is not authentic"},
      {"altered", decrypt("k", 2, altered, ad), 400, "ciphertext is not authentic"},
      {"28 bytes", decrypt("k", 2, tagless, ad), 400, "ciphertext is not authentic"},
      {"29 bytes", decrypt("k", 2, short29, ad), 400, "ciphertext is not authentic"},
      {"empty", decrypt("k", 2, {}, ad), 400, "ciphertext is not authentic"},
      {"decrypt missing version", decrypt("k", 5, ct(v2), ad), 404, "key version does not exist"},
      {"encrypt missing version", encrypt("k", 5, p), 404, "key version does not exist"},
      {"status missing version", status("k", 5), 404, "key does not exist"},
      {"encrypt missing key", encrypt("nokey", 0, p), 404, "key does not exist"},
      {"decrypt missing key", decrypt("nokey", 0, ct(v2)), 404, "key does not exist"});
  EXPECT_EQ(send("e2", encrypt("k", 0, p)).message, "enclave does not exist");

  // A batch of reads answers frame after frame, in request order.
  Answer batch = send(join({encrypt("k", 1, p), encrypt("k", 2, p), encrypt("k", 0, p)}));
  ASSERT_EQ(batch.status, 200) << batch;
  std::span<const uint8_t> rest = batch.body;
  // The third frame asked for version 0, which is 2 here, hence 1, 2, 2. DecodePB returns the
  // bytes after the frame it read, so each round starts where the last one ended, and an empty
  // rest at the end shows that there were exactly three answers.
  for (uint32_t want : {1u, 2u, 2u}) {
    pb::EncryptResponse r;
    auto next = cmds::DecodePB(rest, cmds::kKeyEncrypt, &r);
    ASSERT_TRUE(next);
    EXPECT_EQ(r.version(), want);
    EXPECT_EQ(opened(want, bytes(r.ciphertext()), {}), p);
    rest = *next;
  }
  EXPECT_TRUE(rest.empty());
}

TEST_F(KeyCommands, GenerateDataKeys) {
  ASSERT_EQ(send(create("k")).status, 200);
  const base::Bytes ad = bytes("context");
  // Length 0 asks for the default of 32 bytes, and 1024 is the largest length allowed. The sealed
  // copy has the usual 44 bytes more: 76 for the default, 1068 for the largest.
  for (int64_t length : {0, 1, 32, 1024}) {
    auto g = read<pb::GenerateKeyResponse>(generate("k", 0, length, ad), cmds::kKeyGenerate);
    secret(bytes(g.plaintext()));
    EXPECT_EQ(g.version(), 1u);
    EXPECT_EQ(g.plaintext().size(), length == 0 ? 32u : static_cast<size_t>(length));
    EXPECT_EQ(g.ciphertext().size(), g.plaintext().size() + 44);
    auto d = read<pb::DecryptResponse>(decrypt("k", g.version(), bytes(g.ciphertext()), ad),
                                       cmds::kKeyDecrypt);
    EXPECT_EQ(d.plaintext(), g.plaintext());
  }
  auto a = read<pb::GenerateKeyResponse>(generate("k", 0, 32), cmds::kKeyGenerate);
  auto b = read<pb::GenerateKeyResponse>(generate("k", 0, 32), cmds::kKeyGenerate);
  secret(bytes(a.plaintext()));
  EXPECT_NE(a.plaintext(), b.plaintext());
  // The steps also fix the order of the checks. The length is checked before the key is looked up,
  // so 1025 bytes of a missing key is a 400 and not a 404; the name is checked before the length,
  // so "-k" with 1025 bytes gets the message about the name.
  RUN_STEPS({"1025 bytes", generate("k", 0, 1025), 400, "request key length too large"},
            {"1025 bytes of a missing key", generate("nokey", 0, 1025), 400,
             "request key length too large"},
            {"missing version", generate("k", 3, 16), 404, "key version does not exist"},
            {"bad name first", generate("-k", 0, 1025), 400,
             "key name '-k' is empty, too long or contains invalid characters"},
            {"other associated data", decrypt("k", 1, bytes(a.ciphertext()), ad), 400,
             "ciphertext is not authentic"});
}

// HMAC-SHA-256 by the library, independent of the server's code.
std::string hmacSHA256(const base::Bytes& key, const base::Bytes& message) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out,
       &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

TEST_F(KeyCommands, MACsAndImportedKeysAreExact) {
  const base::Bytes k = randomBytes(32), mac3 = randomBytes(32), k7 = randomBytes(32),
                    msg = bytes("the message to authenticate");
  // "imp" and "imp2" hold the same secret key. If their MACs differ further down, the difference
  // can only come from the MAC keys.
  ASSERT_EQ(send(import("imp", k, SecretKeyType::AES256)).status, 200);
  ASSERT_EQ(send(import("imp2", k, SecretKeyType::AES256)).status, 200);
  ASSERT_EQ(send(import("cha", k, SecretKeyType::ChaCha20)).status, 200);
  auto st = keyStatus("imp");
  EXPECT_EQ(st.type(), "AES256");
  EXPECT_EQ(keyStatus("cha").type(), "ChaCha20");

  // The server seals with exactly the imported key, and opens what it seals.
  const base::Bytes p = randomBytes(64);
  // Checked in both directions for both types: the local key opens what the server sealed, and the
  // server opens what the local key sealed. A server that altered the imported key would pass its
  // own round trip but fail here.
  for (auto [name, type] : {std::pair{"imp", key::SecretKeyType::AES256},
                            std::pair{"cha", key::SecretKeyType::ChaCha20}}) {
    auto local = key::NewSecretKey(type, k).value();
    auto c = sealed(name, 0, p, bytes("ad"));
    EXPECT_EQ(local.Decrypt(ct(c), bytes("ad")).value(), p) << name;
    auto mine = local.Encrypt(p, bytes("ad")).value();
    EXPECT_EQ(
        bytes(read<pb::DecryptResponse>(decrypt(name, 1, mine, bytes("ad")), cmds::kKeyDecrypt)
                  .plaintext()),
        p)
        << name;
  }

  // The same message under the same version: the same 32 bytes every time;
  // each import has a MAC key of its own.
  auto m1 = read<pb::MACResponse>(mac("imp", 0, msg), cmds::kKeyMAC);
  // "imp" has a single version, so 0 and 1 name the same key and the two MACs must be equal.
  auto m2 = read<pb::MACResponse>(mac("imp", 1, msg), cmds::kKeyMAC);
  auto other = read<pb::MACResponse>(mac("imp2", 0, msg), cmds::kKeyMAC);
  EXPECT_EQ(m1.version(), 1u);
  EXPECT_EQ(m1.mac().size(), 32u);
  EXPECT_EQ(m1.mac(), m2.mac());
  EXPECT_NE(m1.mac(), other.mac());
  EXPECT_NE(m1.mac(), read<pb::MACResponse>(mac("imp", 0, bytes("another")), cmds::kKeyMAC).mac());

  // A ring brings its MAC keys: the MAC is HMAC-SHA-256 under them.
  ASSERT_EQ(send(importRing("ring", {{3, SecretKeyType::AES256, randomBytes(32), mac3},
                                     {7, SecretKeyType::ChaCha20, k7, {}}}))
                .status,
            200);
  // The ring keeps the numbers it was given, 3 and 7, and the highest is the latest, so version 0
  // below means 7. Version 3 came with a MAC key, which lets the test compute the exact result;
  // version 7 came without one, so its MAC is only required to differ.
  auto r3 = read<pb::MACResponse>(mac("ring", 3, msg), cmds::kKeyMAC);
  EXPECT_EQ(r3.version(), 3u);
  EXPECT_EQ(r3.mac(), hmacSHA256(mac3, msg));
  auto r7 = read<pb::MACResponse>(mac("ring", 0, msg), cmds::kKeyMAC);
  EXPECT_EQ(r7.version(), 7u);
  EXPECT_NE(r7.mac(), r3.mac());
  auto c7 = sealed("ring", 0, p);
  EXPECT_EQ(c7.version(), 7u);
  EXPECT_EQ(key::NewSecretKey(key::SecretKeyType::ChaCha20, k7).value().Decrypt(ct(c7)).value(), p);
  auto rs = keyStatus("ring");
  EXPECT_EQ(rs.version(), 7u);
  EXPECT_EQ(rs.type(), "ChaCha20");
  EXPECT_EQ(keyStatus("ring", 3).type(), "AES256");
  // The numbers between 3 and 7 stay gaps: 5 is as missing as a version that was deleted.
  RUN_STEPS({"MAC of a missing version", mac("ring", 5, msg), 404, "key version does not exist"},
            {"status of a gap", status("ring", 5), 404, "key does not exist"},
            {"MAC of a missing key", mac("nokey", 0, msg), 404, "key does not exist"});
}

TEST_F(KeyCommands, RefusedImportsWriteNothing) {
  std::vector<sdk::kms::ImportKeyVersion> tooMany, limit;
  // One more than the limit. Dropping the last entry then gives a ring of exactly 10000 versions,
  // the largest that is accepted.
  for (uint32_t i = 1; i <= 10001; ++i)
    tooMany.push_back({i, SecretKeyType::AES256, base::Bytes(32, 7), {}});
  limit.assign(tooMany.begin(), tooMany.end() - 1);
  const base::Bytes k = randomBytes(32);
  const auto aes = SecretKeyType::AES256;
  // In several rings a valid version stands beside the bad one, and the whole ring is refused, not
  // just the bad entry. The message names the version at fault where there is one to name.
  RUN_STEPS(
      {"16-byte key", import("i", base::Bytes(16, 1)), 400, "invalid secret key"},
      {"33-byte key", import("i", base::Bytes(33, 1), aes), 400, "invalid secret key"},
      {"empty key", import("i", {}, aes), 400, "invalid secret key"},
      {"no versions", importRing("r", {}), 400, "secret key ring has no key versions"},
      {"10001 versions", importRing("r", tooMany), 400, "too many secret key versions"},
      {"version 0", importRing("r", {{1, aes, k, {}}, {0, aes, k, {}}}), 400,
       "key version must not be zero"},
      {"repeated number", importRing("r", {{3, aes, k, {}}, {4, aes, k, {}}, {3, aes, k, {}}}), 400,
       "duplicate key version '3'"},
      {"short key", importRing("r", {{3, aes, k, {}}, {4, aes, base::Bytes(31, 1), {}}}), 400,
       "invalid secret key for version '4'"},
      {"short MAC key", importRing("r", {{3, aes, k, {}}, {4, aes, k, base::Bytes(16, 1)}}), 400,
       "invalid MAC key for version '4'"},
      {"long MAC key", importRing("r", {{4, aes, k, base::Bytes(33, 1)}}), 400,
       "invalid MAC key for version '4'"},
      {"bad name", importRing("a.b", {{4, aes, k, {}}}), 400,
       "key name 'a.b' is empty, too long or contains invalid characters"});
  RUN_STEPS({"the import is absent", status("i"), 404, "key does not exist"},
            {"the ring is absent", status("r"), 404, "key does not exist"});

  // The refused imports left the name "i" free, so this one succeeds. From here on, both kinds of
  // import meet an existing key and get a 409 instead of replacing it.
  ASSERT_EQ(send(import("i", k, aes)).status, 200);
  RUN_STEPS({"import over a key", import("i", k, aes), 409, "key already exists"},
            {"ring over a key", importRing("i", {{1, aes, k, {}}}), 409, "key already exists"});

  // 10000 versions are allowed; the ring then takes no more.
  Answer full = send(importRing("full", limit));
  ASSERT_EQ(full.status, 200) << full;
  EXPECT_EQ(keyStatus("full").version(), 10000u);
  // The same limit gives another status here: an import with too many versions is a bad request,
  // 400, while adding one to a full ring conflicts with what is stored, 409. The ring still seals
  // with its last version afterwards.
  RUN_STEPS({"one more", create("full", {}, true), 409, "too many secret key versions"});
  EXPECT_EQ(sealed("full", 0, bytes("last version")).version(), 10000u);
}

TEST_F(KeyCommands, DeleteVersionsAndKeys) {
  // The first round creates the key and the other three add to it, which gives versions 1 to 4.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(send(create("k", {}, i > 0)).status, 200);
  ASSERT_EQ(keyStatus("k").version(), 4u);
  // Sealed before anything is deleted, to be opened once versions 4 and 2 are gone.
  auto c3 = sealed("k", 3, bytes("sealed by three"));
  // Version 0 deletes the latest, which is 4, and then 2 goes by number. Versions 1 and 3 remain,
  // since the refused steps after that delete nothing.
  RUN_STEPS({"latest", del("k", 0), 200, ""}, {"gone", status("k", 4), 404, "key does not exist"},
            {"two", del("k", 2), 200, ""},
            {"two again", del("k", 2), 404, "key version does not exist"},
            {"never made", del("k", 9), 404, "key version does not exist"},
            {"missing key", del("nokey", 0), 404, "key does not exist"},
            {"bad name", del("k ", 0), 400,
             "key name 'k ' is empty, too long or contains invalid characters"});
  // The highest remaining number is the latest; old versions still open.
  EXPECT_EQ(keyStatus("k").version(), 3u);
  EXPECT_EQ(sealed("k", 0, bytes("x")).version(), 3u);
  EXPECT_EQ(read<pb::DecryptResponse>(decrypt("k", 3, ct(c3)), cmds::kKeyDecrypt).plaintext(),
            "sealed by three");
  // Deleting the last version removes the key itself, so the status that follows finds no key at
  // all.
  RUN_STEPS({"three", del("k", 3), 200, ""}, {"one, the last", del("k", 1), 200, ""},
            {"the key went with it", status("k"), 404, "key does not exist"});

  // With the third argument set, del removes all versions at once. The name is then free again,
  // and numbering restarts at 1 instead of going on from 2.
  ASSERT_EQ(send(create("all")).status, 200);
  ASSERT_EQ(send(create("all", {}, true)).status, 200);
  RUN_STEPS({"all versions", del("all", 0, true), 200, ""},
            {"nothing left", status("all", 1), 404, "key does not exist"},
            {"a new key starts at 1", create("all"), 200, ""});
  EXPECT_EQ(keyStatus("all").version(), 1u);
}

TEST_F(KeyCommands, NamesAndPrefixes) {
  // One byte too long. substr(1) cuts it to 80, the longest name that is allowed, so both sides of
  // the limit are tested.
  const std::string long81(81, 'a');
  struct Case {
    std::string name;
    bool valid;
  } names[] = {{"", false},     {"-a", false},  {"a-", false},           {"_", false},
               {":", false},    {"a b", false}, {"a.b", false},          {"ä", false},
               {long81, false}, {"a", true},    {"a-b", true},           {"_a", true},
               {"a:b", true},   {"__", true},   {long81.substr(1), true}};
  for (const Case& c : names) {
    const std::string msg =
        "key name '" + c.name + "' is empty, too long or contains invalid characters";
    // Every command that takes a key name has to refuse a bad one with the same text. The frames
    // are otherwise well formed, so that the name is what gets them refused.
    for (const base::Bytes& f :
         {create(c.name), import(c.name, base::Bytes(32, 1), SecretKeyType::AES256),
          importRing(c.name, {{1, SecretKeyType::AES256, base::Bytes(32, 1), {}}}), del(c.name),
          status(c.name), encrypt(c.name, 0, bytes("p")), decrypt(c.name, 0, base::Bytes(60)),
          generate(c.name, 0, 0), mac(c.name, 0, bytes("m"))}) {
      Answer a = send(f);
      if (c.valid) {
        // With a valid name a command may still fail for another reason: the import meets the key
        // that create has just made, and 60 zero bytes are no authentic ciphertext. Only the
        // message about the name is ruled out.
        EXPECT_NE(a.message, msg);
      } else {
        EXPECT_EQ(a.status, 400) << c.name;
        EXPECT_EQ(a.message, msg) << c.name;
      }
    }
  }
  // Prefixes follow looser rules than names, because a prefix may stop anywhere inside a name:
  // "-", "_" and ":" are refused as names above but accepted as prefixes below. The limit of 80
  // bytes is the same.
  for (std::string bad :
       {std::string(81, 'p'), std::string("a.b"), std::string("a/b"), std::string("é")}) {
    Answer a = send(list(bad));
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.message, "prefix '" + bad + "' is too long or contains invalid characters");
  }
  for (std::string good :
       {std::string("-"), std::string("_"), std::string(":"), std::string(80, 'p')})
    EXPECT_EQ(send(list(good)).status, 200) << good;
}

std::vector<std::string> names(const pb::ListKeysResponse& r) {
  std::vector<std::string> out;
  for (const auto& k : r.keys()) out.push_back(k.name());
  return out;
}
using Names = std::vector<std::string>;

TEST_F(KeyCommands, ListPagesAndWhatAUserSees) {
  for (std::string n : {"a1", "a2", "b1", "b2", "c1"}) ASSERT_EQ(send(create(n)).status, 200);
  ASSERT_EQ(send(create("a2", {}, true)).status, 200);
  auto page = [&](Caller& c, std::string prefix, std::string at, int64_t limit) {
    Answer a = send(c, "e1", list(prefix, at, limit));
    EXPECT_EQ(a.status, 200) << a;
    return answer<pb::ListKeysResponse>(a.body, cmds::kKeyList);
  };
  // Limit 0 with no prefix and no starting name returns all five keys on one page, and an empty
  // continueat says that nothing follows.
  auto all = page(root_, "", "", 0);
  EXPECT_EQ(names(all), (Names{"a1", "a2", "b1", "b2", "c1"}));
  EXPECT_EQ(all.continueat(), "");
  // Each item describes the latest version.
  EXPECT_EQ(all.keys(1).version(), 2u);
  EXPECT_EQ(all.keys(1).createdby(), root_.id.String());
  auto p = page(root_, "", "", 2);
  EXPECT_EQ(names(p), (Names{"a1", "a2"}));
  // continueat is the first name that was left out, not the last one returned. The next request
  // passes it on and gets it as its first item: "b1", then "b2", with "c1" left for the page
  // after.
  EXPECT_EQ(p.continueat(), "b1");
  p = page(root_, "", "b1", 2);
  EXPECT_EQ(names(p), (Names{"b1", "b2"}));
  EXPECT_EQ(p.continueat(), "c1");
  p = page(root_, "a", "", 2);
  EXPECT_EQ(names(p), (Names{"a1", "a2"}));
  // The page is exactly full, but the next name, "b1", is outside the prefix, so there is nothing
  // to continue with.
  EXPECT_EQ(p.continueat(), "");
  EXPECT_EQ(names(page(root_, "b", "", 0)), (Names{"b1", "b2"}));
  // A starting name that does not have the prefix gives an empty page; the listing does not move
  // on to "b1".
  EXPECT_EQ(names(page(root_, "b", "a1", 0)), Names{});
  EXPECT_EQ(names(page(root_, "x", "", 0)), Names{});
  EXPECT_EQ(send("e2", list("")).message, "enclave does not exist");

  // A User lists only what its policy allows for KEY:LIST: hidden names count
  // toward no limit and are never where the next page starts.
  Caller u = user("e1", "lister", {{"KEY:LIST", {"*"}}}, {{"KEY:LIST", {"b*"}}});
  EXPECT_EQ(names(page(u, "", "", 0)), (Names{"a1", "a2", "c1"}));
  p = page(u, "", "", 2);
  EXPECT_EQ(names(p), (Names{"a1", "a2"}));
  // "b1" and "b2" lie between "a2" and "c1" but are hidden from this user, so continueat passes
  // over them and does not reveal that they exist.
  EXPECT_EQ(p.continueat(), "c1");
  p = page(u, "", "a2", 2);
  EXPECT_EQ(names(p), (Names{"a2", "c1"}));
  EXPECT_EQ(p.continueat(), "");
  // A hidden name is no place to continue from either.
  EXPECT_EQ(send(u, "e1", list("", "b1", 1)).status, 403);
  // The policy of KEY:LIST, not that of another command, decides.
  Caller enc = user("e1", "encrypter", {{"KEY:ENCRYPT", {"*"}}, {"KEY:LIST", {"", "a1", "c*"}}});
  // This user may encrypt with any key, yet "a2", "b1" and "b2" are missing, because no KEY:LIST
  // rule matches them.
  EXPECT_EQ(names(page(enc, "", "", 0)), (Names{"a1", "c1"}));
}

TEST_F(KeyCommands, UserPoliciesOnKeyNames) {
  for (std::string n : {"app-1", "db-1", "prod-a", "test-a"})
    ASSERT_EQ(send(create(n)).status, 200);
  // Two shapes of policy: one allows a prefix and nothing else, the other allows everything and
  // takes a prefix away again. For "prod-a" both the allow and the deny rule match, and the deny
  // rule wins.
  Caller app = user("e1", "apps", {{"KEY:ENCRYPT", {"app-*"}}, {"KEY:DECRYPT", {"app-*"}}});
  Caller nonprod = user("e1", "nonprod", {{"KEY:ENCRYPT", {"*"}}}, {{"KEY:ENCRYPT", {"prod-*"}}});
  const base::Bytes p = randomBytes(16);
  Answer ok = send(app, "e1", encrypt("app-1", 0, p));
  ASSERT_EQ(ok.status, 200) << ok;
  auto c = answer<pb::EncryptResponse>(ok.body, cmds::kKeyEncrypt);
  Answer opened = send(app, "e1", decrypt("app-1", 1, ct(c)));
  EXPECT_EQ(opened.status, 200) << opened;
  struct Case {
    Caller* who;
    base::Bytes frame;
    int status;
  } cases[] = {
      {&app, encrypt("db-1", 0, p), 403},
      {&app, generate("app-1", 0, 0), 403},
      {&app, create("app-2"), 403},
      {&nonprod, encrypt("prod-a", 0, p), 403},
      {&nonprod, encrypt("test-a", 0, p), 200},
      {&nonprod, decrypt("test-a", 0, ct(c)), 403},
  };
  // Each command needs a rule of its own: encrypting with "app-1" does not include generating data
  // keys under it, and "nonprod" has no rule for KEY:DECRYPT at all, so its decrypt is refused
  // before the ciphertext matters. The commit number must stay the same for the 200 as well, since
  // encrypting only reads.
  for (const Case& k : cases) {
    const uint64_t before = commit();
    Answer a = send(*k.who, "e1", k.frame);
    EXPECT_EQ(a.status, k.status) << a;
    if (k.status == 403) {
      EXPECT_EQ(a.message, "access denied: insufficient permissions");
    }
    EXPECT_EQ(commit(), before);
  }
}

// Stores a ring as it is given, latest included: the way a damaged database
// would hold it.
class PutRing final : public db::ChangeOf<db::rpc::CreateSecretKeyRing, 14> {
 public:
  // A field of this class and not of Msg, so it counts only when Apply runs on this very object.
  uint32_t latest = 0;
  // Does the work of storing a ring without choosing the latest version itself: it decrypts the
  // enclave's key with the root key and writes the record under it, so the server can read the
  // ring like any other. The enclave has to exist; the tests use "e1" from SetUp.
  base::Error Apply(lodestack::Tx& tx, const key::SecretKey& rootKey) const override {
    lodestack::Bucket* e = db::enclaveBucket(tx, Msg.enclave());
    auto k = db::decryptEnclaveKey(*e, Msg.enclave(), rootKey);
    if (!k) return k.error();
    auto keys = e->CreateBucketIfNotExists(db::kKeyBucket);
    if (!keys) return keys.error();
    pellmor::kms::SecretKeyRing ring;
    *ring.mutable_versions() = Msg.versions();
    ring.set_total(10);
    ring.set_latest(latest);
    return db::writeRecord(**keys, Msg.name(), ring, *k,
                           db::objectPath(Msg.enclave(), db::kKeyBucket, Msg.name()), "secret key",
                           Msg.name());
  }
};

TEST_F(KeyCommands, RingsWithoutTheirLatestVersion) {
  // Each ring gets one sound version, number 1, and a latest number that points elsewhere: 2 for
  // "broken", 0 for "nolatest". Only lookups that depend on the latest number can go wrong.
  auto put = [&](const std::string& name, uint32_t latest) {
    PutRing c;
    c.Msg.set_enclave("e1");
    c.Msg.set_name(name);
    key::SecretKeyVersion v;
    v.Key = key::GenerateSecretKey(key::SecretKeyType::AES256).value();
    v.HMACKey = key::GenerateHMACKey(key::Hash::SHA256).value();
    ASSERT_FALSE(v.MarshalPB((*c.Msg.mutable_versions())[1]));
    c.latest = latest;
    applyChange(c);
  };
  put("broken", 2);
  put("nolatest", 0);
  ASSERT_EQ(send(create("fine")).status, 200);
  const std::string tail = " [ method=POST path=/v1/kms/e1 ip=";
  // Naming version 1 does not need the latest number, so a damaged ring still seals, and the last
  // step below opens the result.
  auto c = sealed("broken", 1, bytes("one still works"));
  RUN_STEPS({"status", status("broken"), 404, "key does not exist"},
            {"status of no latest", status("nolatest"), 500, "key has no versions"},
            {"encrypt", encrypt("broken", 0, bytes("p")), 500, "key has no versions"},
            {"encrypt no latest", encrypt("nolatest", 0, bytes("p")), 500, "key has no versions"},
            {"generate", generate("broken", 0, 0), 500, "key has no versions"},
            {"mac", mac("broken", 0, bytes("m")), 500, "key has no versions"},
            {"decrypt latest", decrypt("broken", 0, ct(c)), 404, "key version does not exist"},
            {"decrypt one", decrypt("broken", 1, ct(c)), 200, ""});
  // The port of the client is picked by the system, so the text is matched from both ends: the
  // message up to "ip=" at the start and the caller's identity at the end. Whatever stands between
  // them is ignored.
  auto recorded = [&](const std::string& start) {
    for (const std::string& m : LogCapture::Messages())
      if (m.starts_with(start + tail) && m.ends_with(" identity=" + root_.id.String() + " ]"))
        return true;
    return false;
  };
  // The clients above got only a short text; the detail is in the log. The '1' counts the versions
  // in the ring and is not the total of 10 that PutRing stores, and the version named is the
  // ring's latest number.
  EXPECT_TRUE(recorded("key ring has '1' versions and does not contain version '0'"));
  EXPECT_TRUE(recorded("key ring has '1' versions and does not contain version '2'"));

  // A damaged ring does not fail the whole listing. It is left out, the answer is still a 200 with
  // the sound keys, and a log record names each ring that was skipped.
  auto l = read<pb::ListKeysResponse>(list(""), cmds::kKeyList);
  EXPECT_EQ(names(l), Names{"fine"});
  EXPECT_TRUE(
      recorded("corrupted secret key broken in enclave e1: latest version 2 does not exist"));
  EXPECT_TRUE(
      recorded("corrupted secret key nolatest in enclave e1: latest version 0 does not exist"));
}

// Switches the default library context into FIPS mode while it lives. This
// build has no FIPS provider: only refusals can be seen, on a connection and
// a server thread whose algorithms were set up before.
class FIPSMode {
 public:
  // A null context means the default one, which the whole process shares, so the switch also
  // affects the server's threads. The destructor turns the mode off and does not restore an
  // earlier state, so two of these must not be nested.
  FIPSMode() { EXPECT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1); }
  ~FIPSMode() { EVP_default_properties_enable_fips(nullptr, 0); }
};

// Without a FIPS provider no TLS handshake and no client identity can be
// computed in FIPS mode, so this test runs the operations of the dispatch
// table in this thread, as the pipeline would for the administrator.
TEST_F(KeyCommands, FIPSModeRefusesChaCha20) {
  // Both keys are made over HTTPS and outside FIPS mode, since creating a ChaCha20 key is one of
  // the things refused later.
  ASSERT_EQ(send(create("cha", SecretKeyType::ChaCha20)).status, 200);
  ASSERT_EQ(send(create("aes", SecretKeyType::AES256)).status, 200);
  const base::Bytes p = randomBytes(20);
  direct_ = true;
  // Everything that the refusals touch is used once before on this thread.
  auto c = sealed("cha", 0, p);
  auto a = sealed("aes", 0, p);
  ASSERT_EQ(send(generate("cha", 0, 0)).status, 200);
  ASSERT_EQ(send(decrypt("cha", 0, ct(c))).status, 200);
  ASSERT_EQ(send(decrypt("aes", 0, ct(a))).status, 200);
  ASSERT_EQ(send(status("cha")).status, 200);

  const base::Bytes k = randomBytes(32);
  {
    // The block limits FIPS mode to these steps. It has to end before the test uses the connection
    // again. The frames are sent through runDirect, because direct_ is still set.
    FIPSMode fips;
    // Making a ChaCha20 key is a bad request, 400, but using one that is already stored is a 500
    // for encrypt and generate, with the cause left out of the answer. Decrypt gives the same text
    // as for an altered ciphertext.
    RUN_STEPS({"create", create("c2", SecretKeyType::ChaCha20), 400,
               "secret key type 'ChaCha20' is not supported"},
              {"import", import("c3", k, SecretKeyType::ChaCha20), 400,
               "secret key type 'ChaCha20' is not supported"},
              {"import ring", importRing("c4", {{1, SecretKeyType::ChaCha20, k, {}}}), 400,
               "secret key type 'ChaCha20' is not supported"},
              {"encrypt", encrypt("cha", 0, p), 500, "failed to encrypt plaintext"},
              {"generate", generate("cha", 0, 0), 500, "failed to encrypt data encryption key"},
              {"decrypt", decrypt("cha", 1, ct(c)), 400, "ciphertext is not authentic"});
  }
  // The cause that the answers leave out must be in the log. Each flag becomes true if any record
  // matches in full, request details included, so the order of the records and other records
  // between them do not matter.
  bool plain = false, dek = false;
  for (const std::string& m : LogCapture::Messages()) {
    plain |=
        m == std::string(
                 "failed to encrypt plaintext key: cipher not available in FIPS mode [ method=POST "
                 "path=/v1/kms/e1 ip=127.0.0.1:1 identity=" +
                 root_.id.String() + " ]");
    dek |=
        m == std::string(
                 "failed to encrypt data encryption key: key: cipher not available in FIPS mode [ "
                 "method=POST path=/v1/kms/e1 ip=127.0.0.1:1 identity=" +
                 root_.id.String() + " ]");
  }
  EXPECT_TRUE(plain);
  EXPECT_TRUE(dek);
  // Out of FIPS mode the key works again.
  EXPECT_EQ(send(encrypt("cha", 0, p)).status, 200);
  // Back over the connection that was opened before FIPS mode, to show that the server's own
  // threads can use the key again too.
  direct_ = false;
  EXPECT_EQ(send(encrypt("cha", 0, p)).status, 200);
}

TEST(SecretKeyTypeOf, PlatformDefaultAndFIPSRule) {
  // Without a request for a type, the platform decides: AES256 where the CPU supports AES,
  // ChaCha20 elsewhere.
  const auto platform =
      internal::sys::SupportsAES() ? key::SecretKeyType::AES256 : key::SecretKeyType::ChaCha20;
  EXPECT_EQ(secretKeyTypeOf(SecretKeyType::Unspecified).value(), platform);
  EXPECT_EQ(secretKeyTypeOf(SecretKeyType::AES256).value(), key::SecretKeyType::AES256);
  EXPECT_EQ(secretKeyTypeOf(SecretKeyType::ChaCha20).value(), key::SecretKeyType::ChaCha20);
  // A number outside the enum, as a client could send it. It must be refused with its value in the
  // text and not fall back to the default type.
  auto unknown = secretKeyTypeOf(static_cast<SecretKeyType>(7));
  ASSERT_FALSE(unknown);
  auto* e = sdk::kms::AsError(unknown.error());
  // AsError gives null for an error that is not of its type, so this has to stop the test before e
  // is used.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status(), 400);
  EXPECT_EQ(e->Message(), "secret key type '!INVALID:7' is not supported");

  // Lasts until the end of the test, so the checks that need normal mode have to stay above it.
  FIPSMode fips;
  // In FIPS mode the default no longer follows the CPU: it is AES256 even on a machine where the
  // first check of this test expected ChaCha20.
  EXPECT_EQ(secretKeyTypeOf(SecretKeyType::Unspecified).value(), key::SecretKeyType::AES256);
  EXPECT_EQ(secretKeyTypeOf(SecretKeyType::AES256).value(), key::SecretKeyType::AES256);
  auto refused = secretKeyTypeOf(SecretKeyType::ChaCha20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "secret key type 'ChaCha20' is not supported");
  EXPECT_EQ(sdk::kms::AsError(refused.error())->Status(), 400);
}

}  // namespace
}  // namespace ostrel::kms
