// Every client operation against a recording loopback HTTPS server: the
// method, path, headers and body bytes it sends, and what it makes of the
// answer. Expected frames are written out by hand from the wire format, not
// with the encoder under test.
#include "sdk/kms/client_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/gofmt.h"
#include "sdk/kms/client.h"
#include "sdk/kms/eof.h"
#include "sdk/kms/error.h"
#include "sdk/kms/host_error.h"
#include "sdk/kms/recording_server.h"
#include "sdk/kms/upload.h"

namespace ostrel::sdk::kms {
namespace {

using testing::RecordedRequest;
using testing::RecordingServer;
using testing::Reply;

// Wire format pieces.
std::string varint(uint64_t v) {
  // Base-128 encoding, lowest seven bits first, with the top bit set on each byte but the last.
  // 300 gives ac 02: the low bits 2c with the top bit added, then 300 >> 7 = 2. Zero still yields
  // one byte, because the last append is outside the loop.
  std::string s;
  while (v >= 0x80) {
    s += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  s += static_cast<char>(v);
  return s;
}
// The tag is the field number shifted by three, with wire type 0 for a varint: num(2, 1) gives 10
// 01.
std::string num(int field, uint64_t v) { return varint(uint64_t(field) << 3) + varint(v); }
// Wire type 2 covers strings, bytes, nested messages and packed numbers alike, so the table nests
// str() calls to build submessages. str(1, "k") gives 0a 01 6b.
std::string str(int field, std::string_view s) {
  return varint(uint64_t(field) << 3 | 2) + varint(s.size()) + std::string(s);
}
// A frame is a two-byte command and a four-byte payload length, both big-endian, and then the
// payload. frame(206, str(1, "k")) gives 00 ce 00 00 00 03 0a 01 6b.
std::string frame(uint16_t cmd, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string f{static_cast<char>(cmd >> 8), static_cast<char>(cmd),    static_cast<char>(n >> 24),
                static_cast<char>(n >> 16),  static_cast<char>(n >> 8), static_cast<char>(n)};
  return f + std::string(payload);
}

// The loop variable is unsigned so that bytes from 0x80 up do not turn into negative indexes.
std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
std::string gzipOf(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream, since the bound depends on its settings. The buffer
  // then holds the whole output, so one deflate call with Z_FINISH is enough, and total_out trims
  // the rest.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The configuration is built on first use and shared by all clients of the process.
std::shared_ptr<const TLSConfig> trustTestServers() {
  static const std::shared_ptr<const TLSConfig> cfg = [] {
    const std::string& pem = testing::ServerCertificatePEM();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference to the certificate, so the local one is released right
    // after.
    X509_STORE_add_cert(store, x);
    X509_free(x);
    auto c = std::make_shared<TLSConfig>();
    // Passing X509_STORE_free as the deleter hands the store to the configuration, which frees it
    // with its last user.
    c->RootCAs.reset(store, X509_STORE_free);
    return c;
  }();
  return cfg;
}

// One key serves all clients, so key generation runs once however many clients the tests make.
std::unique_ptr<Client> newClient(std::vector<std::string> endpoints) {
  static const mtls::PrivateKey key = mtls::GenerateKey().value();
  auto c = NewClient({.Endpoints = std::move(endpoints), .APIKey = key, .TLS = trustTestServers()});
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

// Builds a parseable identity that differs only in the character after the prefix: identity(1)
// starts with "h1:B" and identity(2) with "h1:C". Because of the modulo, values eight apart give
// the same identity.
mtls::Identity identity(uint8_t b) {
  std::string text = "h1:" + std::string(43, 'A');
  text[3] = "ABCDEFGH"[b % 8];
  return mtls::ParseIdentity(text).value();
}

// Results as one line of text, so that the table can state them.
std::string show(const base::Error& err) { return err ? "error: " + err.Message() : "ok"; }
// Both overloads write failures as "error: " and the message, so a case can expect a failure in
// the same answer field as a success.
template <class T, class F>
std::string show(const base::Result<T>& r, F f) {
  return r ? f(*r) : "error: " + r.error().Message();
}
// The separator depends on whether any text has been collected yet, so two elements give "[a b]"
// and an empty vector gives "[]".
template <class T, class F>
std::string each(const std::vector<T>& v, F f) {
  std::string s;
  for (const T& x : v) s += (s.empty() ? "" : " ") + f(x);
  return "[" + s + "]";
}
std::string text(const base::Bytes& b) { return std::string(base::AsString(b)); }
std::string hosts(const Client& c) {
  return each(c.Hosts(), [](auto& h) { return h; });
}

// Reads until a read returns zero bytes. The small buffer makes longer content take several reads,
// and an error discards what was read before it.
base::Result<std::string> readAll(base::Reader& r) {
  std::string out;
  uint8_t buf[64];
  for (;;) {
    base::Result<size_t> n = r.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// The header fields of a request but Host (which names the test's port), one
// "Name: value" per line.
std::string headers(const RecordedRequest& r) {
  // Repeated fields stay separate lines in the order of r.Headers, which is how the two Accept
  // lines of kGzip can be checked.
  std::string s;
  for (const auto& [k, v] : r.Headers)
    if (k != "Host") s += k + ": " + v + "\n";
  return s;
}

// What each server of a test is called in the table's texts.
struct Env {
  std::string srv;   // the recording server, host and port
  std::string down;  // a port where nothing listens
};

// One operation with the single request it must send and the text its result must give. Fields
// left out of a case keep their defaults, such as an empty expected body and a client of the
// recording server.
struct OpCase {
  std::string name{};
  // What the server sees.
  std::string method{}, target{};
  // Header fields as headers() shows them; empty: a batch's (or the log
  // request's) for the body's length.
  std::string headers{};
  std::string body{};
  // What the server answers.
  Reply reply{};
  // The operation's result as run shows it.
  std::string answer{};
  // Runs the operation on a client of the recording server, or of a down
  // endpoint alone (a direct request then shows that it went to its host).
  bool viaDownEndpoint = false;
  // Returns text instead of asserting, so that one loop can compare the results of all operations.
  std::function<std::string(const Client&, const Env&)> run{};
};

// POST without a body: the length is declared all the same.
constexpr const char* kNoBody = "Accept: application/*\nContent-Length: 0\n";
constexpr const char* kNoBodyBinary = "Accept: application/octet-stream\nContent-Length: 0\n";
// gzip is asked for in a second Accept line, and the cases that use it also cover replies that
// arrive uncompressed.
constexpr const char* kGzip = "Accept: application/*\nAccept: gzip\n";

// The header fields of a request with a body of n bytes, as every batch and
// the log request send them.
std::string batchHeaders(size_t n) {
  return "Accept: application/*\nContent-Type: application/octet-stream\nContent-Length: " +
         std::to_string(n) + "\n";
}
// Differs from batchHeaders only in the Accept line.
std::string logHeaders(size_t n) {
  return "Accept: application/octet-stream\nContent-Type: application/octet-stream\n"
         "Content-Length: " +
         std::to_string(n) + "\n";
}

// The binary content type matters: a log stream with another type is refused, and the profiling
// status is read as JSON or binary according to it.
Reply frames(std::string body) {
  return Reply{.Headers = {{"Content-Type", "application/octet-stream"}}, .Body = std::move(body)};
}

// A stream can open well and fail only when read, as with a body that is not really gzip. Both
// failures come out in the same "error: " form, so a case need not say which step failed.
template <class Stream>
std::string streamed(base::Result<Stream> r) {
  if (!r) return "error: " + r.error().Message();
  return show(readAll(*r), [](const std::string& s) { return s; });
}

std::string names(const auto& items) {
  return each(items, [](const auto& r) { return r.Name; });
}

// The table is built at run time because expected answers and bodies contain the server's port and
// the identity texts.
std::vector<OpCase> opCases(const Env& env) {
  const std::string& srv = env.srv;
  const std::string idA = identity(1).MarshalText(), idB = identity(2).MarshalText();
  auto status = [](const ProfileStatusResponse& s) {
    return fmt::format("cpu={} heap={} block={} mutex={} started={}", s.CPU, s.Heap, s.BlockRate,
                       s.MutexFraction, s.Started.UnixSeconds());
  };
  // Log records have a four-byte big-endian length and no command number, so frame() does not fit
  // them. One byte holds these lengths: str(3, "first") is 7 bytes, giving the prefix 00 00 00 07.
  std::string logRecords;
  for (const char* m : {"first", "second"}) {
    std::string rec = str(3, m);
    logRecords += std::string{0, 0, 0, static_cast<char>(rec.size())} + rec;
  }

  // clang-format off
  std::vector<OpCase> cases = {
    // Cluster commands.
    {.name = "AddNode", .method = "POST", .target = "/v1/kms",
     .body = frame(1, str(1, "10.1.1.1:7373")),
     .answer = "ok [" + srv + " 10.1.1.1:7373]",
     .run = [](const Client& c, const Env&) {
       // The call is a statement of its own because the operands of + have no fixed order. In one
       // expression the host list might be read before the write had changed it.
       std::string r = show(c.AddNode({}, {.Host = "10.1.1.1:7373"}));
       return r + " " + hosts(c);
     }},
    {.name = "RemoveNode", .method = "POST", .target = "/v1/kms",
     .body = frame(2, str(1, srv) + num(2, 1)),
     .answer = "ok []",
     .run = [](const Client& c, const Env& e) {
       // Removes the client's only endpoint. The request still arrives because the list is edited
       // after the write, and the answer then shows an empty list.
       std::string r = show(c.RemoveNode({}, {.Host = e.srv, .DeleteClusterOnHost = true}));
       return r + " " + hosts(c);
     }},
    {.name = "ClusterStatus takes the first frame", .method = "POST", .target = "/v1/kms",
     .body = frame(3, ""),
     .reply = frames(
         frame(3, str(1, num(1, 1) + str(2, str(1, "v1") + str(3, "a:1") + str(5, "Leader"))) +
                  str(2, num(1, 2) + str(2, "timeout"))) +
         frame(3, str(2, num(1, 9) + str(2, "ignored")))),
     .answer = "up 1:a:1 v1 Leader, down 2:timeout",
     .run = [](const Client& c, const Env&) {
       // Each map entry of the reply is a submessage with the id in field 1 and the value in field
       // 2. The second frame reports node 9 as down, so the answer would show it if frames were
       // merged or the last one won.
       return show(c.ClusterStatus({}, {}), [](const ClusterStatusResponse& s) {
         std::string out;
         for (auto& [id, n] : s.NodesUp)
           out += fmt::format("up {}:{} {} {}", id, n.Host, n.Version, n.Role);
         for (auto& [id, m] : s.NodesDown) out += fmt::format(", down {}:{}", id, m);
         return out;
       });
     }},
    {.name = "EditCluster goes to its host", .method = "POST", .target = "/v1/kms",
     .body = frame(4, str(1, "http://" + srv) + str(2, varint(3) + varint(0xffffffff))),
     .answer = "ok", .viaDownEndpoint = true,
     .run = [](const Client& c, const Env& e) {
       // The client's endpoint is down, so success proves that the request went to the host it
       // names. The removed ids are packed varints, and -1 is sent as the 32-bit 0xffffffff, five
       // bytes long, not as a ten-byte sign-extended value.
       return show(c.EditCluster({}, {.Host = "http://" + e.srv, .Remove = {3, -1}}));
     }},
    {.name = "AddHSM", .method = "POST", .target = "/v1/kms",
     .body = frame(5, str(1, "hsm:x") + num(2, 1)), .answer = "ok",
     .run = [](const Client& c, const Env&) {
       return show(c.AddHSM({}, {.Name = "hsm:x", .Overwrite = true}));
     }},
    {.name = "RemoveHSM", .method = "POST", .target = "/v1/kms",
     .body = frame(6, str(1, "hsm:x")), .answer = "ok",
     .run = [](const Client& c, const Env&) { return show(c.RemoveHSM({}, {.Name = "hsm:x"})); }},

    // Enclave commands.
    {.name = "CreateEnclave", .method = "POST", .target = "/v1/kms",
     .body = frame(101, str(1, "shop")), .answer = "ok",
     .run = [](const Client& c, const Env&) {
       return show(c.CreateEnclave({}, {.Name = "shop"}));
     }},
    {.name = "DeleteEnclave", .method = "POST", .target = "/v1/kms",
     .body = frame(102, str(1, "shop")), .answer = "ok",
     .run = [](const Client& c, const Env&) {
       return show(c.DeleteEnclave({}, {.Name = "shop"}));
     }},
    {.name = "EnclaveStatus", .method = "POST", .target = "/v1/kms",
     .body = frame(103, str(1, "shop")) + frame(103, str(1, "lab")),
     .reply = frames(frame(103, str(1, "shop") + str(2, num(1, 1700000000))) +
                     frame(103, str(1, "lab"))),
     .answer = "[shop@1700000000 lab@0]",
     .run = [](const Client& c, const Env&) {
       // The second reply leaves out the creation time, which must read as Unix time 0 and not as
       // an error.
       std::vector<EnclaveStatusRequest> reqs = {{.Name = "shop"}, {.Name = "lab"}};
       return show(c.EnclaveStatus({}, reqs), [](const auto& v) {
         return each(v, [](const EnclaveStatusResponse& r) {
           return r.Name + "@" + std::to_string(r.CreatedAt.UnixSeconds());
         });
       });
     }},
    {.name = "ListEnclaves ignores the enclave", .method = "POST", .target = "/v1/kms",
     .body = frame(104, str(1, "s") + str(2, "a") + num(3, 5)),
     .reply = frames(frame(104, str(1, str(1, "shop")) + str(1, str(1, "sun")) + str(2, "sun"))),
     .answer = "[shop sun] next=sun",
     .run = [](const Client& c, const Env&) {
       // The enclave "x" must appear in neither path nor body. Prefix, continuation point and
       // limit are fields 1, 2 and 3.
       return show(c.ListEnclaves({}, {.Enclave = "x", .Prefix = "s", .ContinueAt = "a",
                                       .Limit = 5}),
                   [](const auto& p) { return names(p.Items) + " next=" + p.ContinueAt; });
     }},

    // Key commands.
    {.name = "CreateKey", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(201, str(1, "k") + str(2, "AES256")), .answer = "ok",
     .run = [](const Client& c, const Env&) {
       // The key type is sent by name, not as a number.
       return show(c.CreateKey({}, "shop", {.Name = "k", .Type = SecretKeyType::AES256}));
     }},
    {.name = "DeleteKey", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(202, str(1, "k") + num(2, 2)), .answer = "ok",
     .run = [](const Client& c, const Env&) {
       // AllVersions is left false and so is not encoded. Setting it together with a version would
       // fail before sending.
       return show(c.DeleteKey({}, "shop", {.Name = "k", .Version = 2}));
     }},
    {.name = "ImportKey", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(203, str(1, "k") + str(2, "ChaCha20") + str(3, std::string(32, '\x07'))),
     .answer = "ok",
     .run = [](const Client& c, const Env&) {
       return show(c.ImportKey({}, "shop", {.Name = "k", .Type = SecretKeyType::ChaCha20,
                                            .Key = base::Bytes(32, 7)}));
     }},
    {.name = "KeyStatus", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(204, str(1, "k")) + frame(204, str(1, "k") + num(2, 1)),
     .reply = frames(frame(204, str(1, "k") + num(2, 3) + str(3, "AES256")) +
                     frame(204, str(1, "k") + num(2, 1) + str(3, "ChaCha20"))),
     .answer = "[k/v3/AES256 k/v1/ChaCha20]",
     .run = [](const Client& c, const Env&) {
       // A version of zero is left out of the first frame, while the second sends version 1. The 3
       // in the answer comes from the reply alone.
       std::vector<KeyStatusRequest> reqs = {{.Name = "k"}, {.Name = "k", .Version = 1}};
       return show(c.KeyStatus({}, "shop", reqs), [](const auto& v) {
         return each(v, [](const KeyStatusResponse& r) {
           return fmt::format("{}/v{}/{}", r.Name, r.Version, String(r.Type));
         });
       });
     }},
    {.name = "Decrypt keeps the frame order", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(206, str(1, "k") + str(3, "\x01")) +
             frame(206, str(1, "k") + num(2, 0xffffffff) + str(3, "\x02")) +
             frame(206, str(1, "k") + str(3, "\x03") + str(4, "\x09")),
     .reply = frames(frame(206, str(1, "p1")) + frame(206, str(1, "p2")) +
                     frame(206, str(1, "p3"))),
     .answer = "[p1 p2 p3]",
     .run = [](const Client& c, const Env&) {
       // The three requests differ on purpose: no version, a version of -1 sent as 32 bits, and
       // associated data in field 4. A frame that was swapped or had leftovers of its neighbour
       // would not match the expected body.
       std::vector<DecryptRequest> reqs = {{.Name = "k", .Ciphertext = {1}},
                                           {.Name = "k", .Version = -1, .Ciphertext = {2}},
                                           {.Name = "k", .Ciphertext = {3}, .AssociatedData = {9}}};
       return show(c.Decrypt({}, "shop", reqs), [](const auto& v) {
         return each(v, [](const DecryptResponse& r) { return text(r.Plaintext); });
       });
     }},
    {.name = "GenerateKey", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(207, str(1, "k") + str(3, "a") + num(4, 32)),
     .reply = frames(frame(207, num(1, 4) + str(2, "dk") + str(3, "sealed"))),
     .answer = "[v4:dk:sealed]",
     .run = [](const Client& c, const Env&) {
       // The version is zero and therefore missing from the frame, which goes from field 1
       // straight to field 3.
       std::vector<GenerateKeyRequest> reqs = {
           {.Name = "k", .AssociatedData = {'a'}, .Length = 32}};
       return show(c.GenerateKey({}, "shop", reqs), [](const auto& v) {
         return each(v, [](const GenerateKeyResponse& r) {
           return fmt::format("v{}:{}:{}", r.Version, text(r.Plaintext), text(r.Ciphertext));
         });
       });
     }},
    {.name = "MAC", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(210, str(1, "k") + str(3, std::string(300, 'm'))),
     .reply = frames(frame(210, num(1, 2) + str(2, "tag"))),
     .answer = "[v2:tag]",
     .run = [](const Client& c, const Env&) {
       // At 300 bytes the message exceeds the usual 128-byte allowance and needs two-byte lengths.
       // The payload is 3 bytes for the name and 1 + 2 + 300 for the message, so 306 in total, and
       // the frame's length ends in 01 32.
       std::vector<MACRequest> reqs = {{.Name = "k", .Message = base::Bytes(300, 'm')}};
       return show(c.MAC({}, "shop", reqs), [](const auto& v) {
         return each(v, [](const MACResponse& r) {
           return fmt::format("v{}:{}", r.Version, text(r.MAC));
         });
       });
     }},
    {.name = "ListKeys", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(208, str(1, "k")),
     .reply = frames(frame(208, str(1, str(1, "k1") + str(3, "AES256")) +
                                str(1, str(1, "k2") + str(3, "AES256")))),
     .answer = "[k1 k2] next=",
     .run = [](const Client& c, const Env&) {
       // The reply has no continuation field, so ContinueAt is empty and the answer ends in
       // "next=".
       return show(c.ListKeys({}, {.Enclave = "shop", .Prefix = "k"}),
                   [](const auto& p) { return names(p.Items) + " next=" + p.ContinueAt; });
     }},

    // Policy commands.
    {.name = "CreatePolicy", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(301, str(1, "app") +
                        str(2, str(1, "KEY:ENCRYPT") +
                               str(2, str(1, str(1, "app-*") + str(2, ""))))),
     .answer = "ok",
     .run = [](const Client& c, const Env&) {
       // The allowed commands form a map from the command's name to a rule set, which is itself a
       // map from pattern to an empty message. That empty value is still written, as 12 00.
       return show(c.CreatePolicy({}, "shop", {.Name = "app",
                                               .Allow = {{cmds::kKeyEncrypt, RuleSet{"app-*"}}}}));
     }},
    {.name = "DeletePolicy", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(302, str(1, "app")), .answer = "ok",
     .run = [](const Client& c, const Env&) {
       return show(c.DeletePolicy({}, "shop", {.Name = "app"}));
     }},
    {.name = "AssignPolicy", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(303, str(1, idA) + str(2, "app")), .answer = "ok",
     .run = [](const Client& c, const Env&) {
       // The identity is field 1 and the policy field 2, the reverse of their order in the struct.
       return show(c.AssignPolicy({}, "shop", {.Policy = "app", .Identity = identity(1)}));
     }},
    {.name = "GetPolicy", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(304, str(1, "app")),
     .reply = frames(frame(304, str(1, "app") + str(3, str(1, "KEY:DECRYPT") + str(2, "")))),
     .answer = "[app deny KEY:DECRYPT]",
     .run = [](const Client& c, const Env&) {
       // Taking begin() needs at least one deny entry, which the reply supplies. Its command
       // arrives by name and must come back as the same command.
       std::vector<PolicyRequest> reqs = {{.Name = "app"}};
       return show(c.GetPolicy({}, "shop", reqs), [](const auto& v) {
         return each(v, [](const PolicyResponse& r) {
           return r.Name + " deny " + r.Deny.begin()->first.String();
         });
       });
     }},
    {.name = "PolicyStatus", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(305, str(1, "app")),
     .reply = frames(frame(305, str(1, "app") + str(5, idB))),
     .answer = "[app by " + idB + "]",
     .run = [](const Client& c, const Env&) {
       std::vector<PolicyRequest> reqs = {{.Name = "app"}};
       return show(c.PolicyStatus({}, "shop", reqs), [](const auto& v) {
         return each(v, [](const PolicyStatusResponse& r) {
           return r.Name + " by " + r.CreatedBy.MarshalText();
         });
       });
     }},
    {.name = "ListPolicies", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(306, num(3, 1)),
     .reply = frames(frame(306, str(1, str(1, "app")) + str(2, "app"))),
     .answer = "[app] next=app",
     .run = [](const Client& c, const Env&) {
       // An empty prefix and continuation point are not encoded, so the limit in field 3 is the
       // whole payload.
       return show(c.ListPolicies({}, {.Enclave = "shop", .Limit = 1}),
                   [](const auto& p) { return names(p.Items) + " next=" + p.ContinueAt; });
     }},

    // Identity commands.
    {.name = "CreateIdentity", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(401, str(1, idA) + str(2, "Admin") + num(3, 1) +
                        str(4, str(1, "team") + str(2, "ops"))),
     .answer = "ok",
     .run = [](const Client& c, const Env&) {
       // The request sends the privilege as text, and each tag as a key and value pair in a
       // submessage of its own.
       return show(c.CreateIdentity({}, "shop", {.Identity = identity(1),
                                                 .Privilege = Privilege::Admin,
                                                 .IsServiceAccount = true,
                                                 .Tags = {{"team", "ops"}}}));
     }},
    {.name = "DeleteIdentity", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(402, str(1, idB)), .answer = "ok",
     .run = [](const Client& c, const Env&) {
       return show(c.DeleteIdentity({}, "shop", {.Identity = identity(2)}));
     }},
    {.name = "GetIdentity", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(403, str(1, idA)),
     .reply = frames(frame(403, str(1, idA) + num(2, 3) + str(3, "app"))),
     .answer = "[" + idA + " User app]",
     .run = [](const Client& c, const Env&) {
       // Here the privilege arrives as a number, unlike in CreateIdentity: 3 must read as User.
       std::vector<IdentityRequest> reqs = {{.Identity = identity(1)}};
       return show(c.GetIdentity({}, "shop", reqs), [](const auto& v) {
         return each(v, [](const IdentityResponse& r) {
           return r.Identity.MarshalText() + " " + String(r.Privilege) + " " + r.Policy;
         });
       });
     }},
    {.name = "ListIdentities", .method = "POST", .target = "/v1/kms/shop",
     .body = frame(404, str(2, "h1:")),
     .reply = frames(frame(404, str(1, str(1, idA)) + str(1, str(1, idB)) + str(2, idB))),
     .answer = "2 next=" + idB,
     .run = [](const Client& c, const Env&) {
       // The continuation point is passed on as given, even though "h1:" is not a complete
       // identity.
       return show(c.ListIdentities({}, {.Enclave = "shop", .ContinueAt = "h1:"}),
                   [](const auto& p) {
                     return std::to_string(p.Items.size()) + " next=" + p.ContinueAt;
                   });
     }},

    // Service endpoints.
    {.name = "Live", .method = "GET", .target = "/v1/health/live",
     .headers = "Accept: application/*\n", .answer = "ok",
     .run = [](const Client& c, const Env&) { return show(c.Live({}, {})); }},
    {.name = "Restart balanced", .method = "POST", .target = "/v1/debug/restart",
     .headers = kNoBody, .answer = "ok",
     .run = [](const Client& c, const Env&) { return show(c.Restart({}, {})); }},
    {.name = "Restart one host", .method = "POST", .target = "/v1/debug/restart?self",
     .headers = kNoBody, .answer = "ok", .viaDownEndpoint = true,
     .run = [](const Client& c, const Env& e) { return show(c.Restart({}, {.Hosts = {e.srv}})); }},
    {.name = "StartProfiling CPU only", .method = "POST",
     .target = "/v1/debug/pprof?cpu=true&heap=false",
     .headers = kNoBodyBinary, .answer = "ok", .viaDownEndpoint = true,
     .run = [](const Client& c, const Env& e) {
       // A mutex fraction of -1 leaves the parameter out of the query just as zero does, while cpu
       // and heap are written even when false.
       return show(c.StartProfiling({}, {.Host = e.srv, .CPU = true, .MutexFraction = -1}));
     }},
    {.name = "StartProfiling everything", .method = "POST",
     .target = "/v1/debug/pprof?cpu=true&heap=true&thread=all&block=5&mutex=2",
     .headers = kNoBodyBinary, .answer = "ok", .viaDownEndpoint = true,
     .run = [](const Client& c, const Env& e) {
       // Goroutine and Thread share one query parameter: both give thread=all, Thread alone gives
       // thread=os, and Goroutine alone gives thread=runtime.
       return show(c.StartProfiling({}, {.Host = e.srv, .CPU = true, .Heap = true,
                                         .Goroutine = true, .Thread = true,
                                         .BlockRate = 5, .MutexFraction = 2}));
     }},
    {.name = "StartProfiling OS threads", .method = "POST",
     .target = "/v1/debug/pprof?cpu=false&heap=false&thread=os",
     .headers = kNoBodyBinary, .answer = "ok", .viaDownEndpoint = true,
     .run = [](const Client& c, const Env& e) {
       return show(c.StartProfiling({}, {.Host = e.srv, .Thread = true}));
     }},
    {.name = "StartProfiling tasks", .method = "POST",
     .target = "/v1/debug/pprof?cpu=false&heap=false&thread=runtime&block=1",
     .headers = kNoBodyBinary, .answer = "ok", .viaDownEndpoint = true,
     .run = [](const Client& c, const Env& e) {
       // A block rate of 1 is the smallest that must show up. The mutex fraction stays zero and is
       // absent.
       return show(c.StartProfiling({}, {.Host = e.srv, .Goroutine = true, .BlockRate = 1}));
     }},
    {.name = "ProfilingStatus binary", .method = "GET", .target = "/v1/debug/pprof",
     .headers = "Accept: application/octet-stream\n",
     .reply = frames(str(1, num(1, 1700000000)) + num(2, 1) + num(6, 5)),
     .answer = "cpu=true heap=false block=5 mutex=0 started=1700000000", .viaDownEndpoint = true,
     .run = [status](const Client& c, const Env& e) {
       // Fields missing from the binary reply, heap and mutex here, must read as false and 0.
       return show(c.ProfilingStatus({}, {.Host = e.srv}), status);
     }},
    {.name = "ProfilingStatus JSON", .method = "GET", .target = "/v1/debug/pprof",
     .headers = "Accept: application/octet-stream\n",
     .reply = {.Headers = {{"Content-Type", "application/json"}},
               .Body = R"({"heap":true,"mutex_frac":3})"},
     .answer = "cpu=false heap=true block=0 mutex=3 started=0", .viaDownEndpoint = true,
     .run = [status](const Client& c, const Env& e) {
       // The request is the same as in the binary case, so only the reply's content type can
       // select the JSON decoder. A missing start time shows as 0.
       return show(c.ProfilingStatus({}, {.Host = e.srv}), status);
     }},
    {.name = "StopProfiling gzip", .method = "DELETE", .target = "/v1/debug/pprof",
     .headers = kGzip,
     .reply = {.Headers = {{"Content-Encoding", "gzip"}}, .Body = gzipOf("profile archive")},
     .answer = "profile archive", .viaDownEndpoint = true,
     .run = [](const Client& c, const Env& e) {
       // The caller gets the unpacked bytes and never handles the compression itself.
       return streamed(c.StopProfiling({}, {.Host = e.srv}));
     }},
    {.name = "ReadDB balanced, gzip in two members", .method = "GET", .target = "/v1/db",
     .headers = kGzip,
     .reply = {.Headers = {{"Content-Encoding", "gzip"}},
               .Body = gzipOf("page one|") + gzipOf("page two")},
     .answer = "page one|page two",
     .run = [](const Client& c, const Env&) { return streamed(c.ReadDB({}, {})); }},
    {.name = "ReadDB direct, plain", .method = "GET", .target = "/v1/db",
     .headers = kGzip, .reply = {.Body = "raw snapshot"},
     .answer = "raw snapshot", .viaDownEndpoint = true,
     .run = [](const Client& c, const Env& e) { return streamed(c.ReadDB({}, {.Host = e.srv})); }},
    {.name = "ReadDB claims gzip", .method = "GET", .target = "/v1/db",
     .headers = kGzip,
     .reply = {.Headers = {{"Content-Encoding", "gzip"}}, .Body = "not compressed"},
     .answer = "error: " + base::Quote(srv) + ": gzip: incorrect header check",
     .viaDownEndpoint = true,
     .run = [](const Client& c, const Env& e) { return streamed(c.ReadDB({}, {.Host = e.srv})); }},
    {.name = "WriteDB", .method = "PUT", .target = "/v1/db",
     .headers = "Accept: application/octet-stream\nContent-Length: 14\n",
     .body = "database bytes", .answer = "ok", .viaDownEndpoint = true,
     .run = [](const Client& c, const Env& e) {
       static const std::string db = "database bytes";
       // The reader's length is known, so the request declares the 14 bytes of the text instead of
       // using chunks.
       BytesReader body(base::AsBytes(db));
       return show(c.WriteDB({}, {.Host = e.srv, .Body = &body}));
     }},
    {.name = "Logs", .method = "POST", .target = "/v1/debug/log",
     .body = num(1, 7) + str(2, "x") + str(3, num(1, 1700000000)) + num(4, 16),
     .reply = frames(logRecords),
     .answer = "first second EOF", .viaDownEndpoint = true,
     .run = [](const Client& c, const Env& e) {
       // Both levels are zigzag-encoded, which keeps small negative numbers short: -4 becomes 7
       // and 8 becomes 16. Since is a nested message with the seconds in its field 1.
       auto r = c.Logs({}, {.Host = e.srv, .Level = -4, .Message = "x",
                            .Since = base::Time::Unix(1700000000), .TraceLevel = 8});
       if (!r) return "error: " + r.error().Message();
       std::string out;
       while (auto rec = r->Next()) out += rec->Message + " ";
       // The loop ends on the end of the stream and on a failure alike, so Close has to tell which
       // it was. A stream that ends between records reports "EOF".
       return out + r->Close().Message();
     }},
    {.name = "Logs refuses another content type", .method = "POST", .target = "/v1/debug/log",
     // The zero time is sent too: year 1, 62135596800 s before the epoch.
     .body = str(3, num(1, static_cast<uint64_t>(int64_t{-62135596800}))),
     .reply = {.Headers = {{"Content-Type", "text/plain"}}, .Body = "hello"},
     .answer = "error: " + base::Quote(srv) + ": kms: invalid content-type 'text/plain'",
     .run = [](const Client& c, const Env& e) {
       // The refusal comes from Logs itself, before any record is read. Zero levels and an empty
       // message are left out, so the time is the whole body, its negative seconds taking a
       // ten-byte varint.
       auto r = c.Logs({}, {.Host = e.srv});
       return r ? std::string("no error") : "error: " + r.error().Message();
     }},
  };
  // clang-format on
  for (OpCase& c : cases) {
    // Filled in last because the length depends on the finished body. Cases without a body, and
    // WriteDB with its own Accept line, must state their headers or they would be given a batch's.
    if (c.headers.empty())
      c.headers =
          c.target == "/v1/debug/log" ? logHeaders(c.body.size()) : batchHeaders(c.body.size());
  }
  return cases;
}

TEST(ClientOpsTest, SendsAndDecodesEveryOperation) {
  RecordingServer server(nullptr);
  const Env env{server.Host(), testing::DownHost()};
  // Runs each case against the same server but with a state of its own: the old requests are
  // cleared, the reply is set, and a new client is made.
  for (OpCase& c : opCases(env)) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    // The handler keeps a copy of the reply, so it does not depend on the table entry.
    server.SetHandler([reply = c.reply](const RecordedRequest&) { return reply; });
    // A client cannot be reused between cases, because AddNode and RemoveNode change its host
    // list. After RemoveNode it would have no endpoint left.
    std::unique_ptr<Client> client = newClient({c.viaDownEndpoint ? env.down : env.srv});
    const std::string answer = c.run(*client, env);
    EXPECT_EQ(answer, c.answer);

    std::vector<RecordedRequest> reqs = server.Requests();
    // Exactly one request also rules out a hidden retry or a second host. It has to be an
    // assertion that stops the test, since the lines below index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, c.method);
    EXPECT_EQ(reqs[0].Target, c.target);
    EXPECT_EQ(headers(reqs[0]), c.headers);
    // Comparing hex makes a mismatch in binary bytes readable.
    EXPECT_EQ(hex(reqs[0].Body), hex(c.body));
  }
}

// The error message is field 1 of a binary body, and the status line carries the code.
Reply apiError(int status, std::string_view message) {
  return Reply{.Status = status,
               .Headers = {{"Content-Type", "application/octet-stream"}},
               .Body = str(1, message)};
}

TEST(ClientFanOutTest, JoinsTheFailuresInHostOrder) {
  RecordingServer a(nullptr),
      b([](const RecordedRequest&) { return apiError(503, "node is starting"); });
  const std::string down = testing::DownHost();
  // The client knows only the first server. The hosts of the later calls are named in the requests
  // and need not be endpoints of the client.
  std::unique_ptr<Client> client = newClient({a.Host()});

  // Three servers, the second down: the error names it alone.
  base::Error err = client->Live({}, {.Hosts = {a.Host(), down, a.Host()}});
  // An error converts to true when it holds a failure, so EXPECT_FALSE on an operation elsewhere
  // in these tests means that it succeeded.
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith(base::Quote(down) + ": "));
  // Joined messages are separated by newlines, so a message without one stands for a single
  // failure.
  EXPECT_EQ(err.Message().find('\n'), std::string::npos);
  ASSERT_EQ(err.Causes().size(), 1u);
  ASSERT_NE(err.Causes()[0].As<HostError>(), nullptr);
  EXPECT_EQ(err.Causes()[0].As<HostError>()->Host, down);
  // The server is named twice and asked twice: neither the repetition nor the dead host between
  // the two stops a request.
  EXPECT_EQ(a.Requests().size(), 2u);

  // The first and third fail: their messages in host order, each a cause.
  err = client->Restart({}, {.Hosts = {down, a.Host(), b.Host()}});
  ASSERT_TRUE(err);
  const std::vector<base::Error>& causes = err.Causes();
  // The host in the middle succeeds and leaves no gap or empty entry among the causes.
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(err.Message(), causes[0].Message() + "\n" + causes[1].Message());
  EXPECT_EQ(causes[0].As<HostError>()->Host, down);
  EXPECT_EQ(causes[1].Message(), base::Quote(b.Host()) + ": node is starting");
  // The status is still reachable through the host wrapper, so callers can act on the code without
  // parsing text.
  EXPECT_EQ(AsError(causes[1])->Status(), 503);
  // Naming hosts adds "self" to the query, where the balanced restart sends none.
  EXPECT_EQ(a.Requests().back().Target, "/v1/debug/restart?self");

  // One host: its own HostError, not a joined one.
  err = client->Live({}, {.Hosts = {b.Host()}});
  // With a single host the error can be looked up as a HostError directly, without going through
  // causes.
  ASSERT_NE(err.As<HostError>(), nullptr);
  EXPECT_EQ(err.Message(), base::Quote(b.Host()) + ": node is starting");
  EXPECT_TRUE(err.Causes().empty() || err.Causes()[0].As<HostError>() == nullptr);
}

TEST(ClientFanOutTest, LiveChecksEveryEndpointAndNoneWithoutEndpoints) {
  RecordingServer a(nullptr), b(nullptr);
  std::unique_ptr<Client> client = newClient({a.Host(), b.Host()});
  // Without named hosts each endpoint is asked once, where a balanced call would reach only one of
  // the two.
  EXPECT_FALSE(client->Live({}, {}));
  EXPECT_EQ(a.Requests().size(), 1u);
  EXPECT_EQ(b.Requests().size(), 1u);

  // Live works on the current host list, not on the endpoints given at creation, so removing both
  // leaves it nothing to ask.
  ASSERT_FALSE(client->RemoveNode({}, {.Host = a.Host()}));
  ASSERT_FALSE(client->RemoveNode({}, {.Host = b.Host()}));
  EXPECT_TRUE(client->Hosts().empty());
  // The two removals were recorded as requests as well and would spoil the emptiness checks.
  a.ClearRequests();
  b.ClearRequests();
  EXPECT_FALSE(client->Live({}, {}));  // nothing to check, nothing sent
  EXPECT_TRUE(a.Requests().empty());
  EXPECT_TRUE(b.Requests().empty());
}

// A request type for sendBatch whose encoding fails for one chosen name, so that a batch can break
// in the middle.
struct Refusing {
  std::string Name;
  base::Error MarshalPB(::varrok::kms::DecryptRequest& msg) const {
    if (Name == "bad") return base::Error::New("refused: bad");
    msg.set_name(Name);
    return {};
  }
};

// Covers three ways to send nothing: an empty batch, a batch with a bad request, and a write that
// does not encode.
TEST(ClientOpsTest, BatchesWithoutRequestsOrWithABadOneSendNothing) {
  RecordingServer server(nullptr);
  std::unique_ptr<Client> client = newClient({server.Host()});
  auto none = client->KeyStatus({}, "shop", std::vector<KeyStatusRequest>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The value types the client sends all encode; this one refuses on demand.
  std::vector<Refusing> reqs = {{"k"}, {"bad"}, {"k"}};
  // Calls the template directly because the client's methods take only their own request types.
  // The span is spelled out since deduction does not convert a vector to a span.
  auto bad = sendBatch<DecryptResponse>(*client, {}, cmds::kKeyDecrypt, "shop",
                                        std::span<const Refusing>(reqs));
  ASSERT_FALSE(bad);
  // Batch encoding errors are wrapped with an empty host, as no server was involved. The first
  // request had been encoded already, but a batch is sent only when all of it is.
  const HostError* he = bad.error().As<HostError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->Host, "");
  EXPECT_EQ(bad.error().Message(), "refused: bad");  // reads as the bare failure
  EXPECT_TRUE(server.Requests().empty());

  // A write that cannot be encoded is returned as it is, also unsent.
  base::Error err = client->DeleteKey({}, "shop", {.Name = "k", .Version = 2, .AllVersions = true});
  // A version and AllVersions exclude each other, so encoding fails. Single writes return that
  // error without the host wrapper that batches add.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.As<HostError>(), nullptr);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ClientOpsTest, HostListEdits) {
  RecordingServer server(nullptr);
  std::unique_ptr<Client> client = newClient({server.Host()});
  const std::string other = "10.0.0.9:7373";
  // The list does not merge duplicates, so the same server now fills two places.
  ASSERT_FALSE(client->AddNode({}, {.Host = server.Host()}));  // a second time
  EXPECT_EQ(client->Hosts(), (std::vector<std::string>{server.Host(), server.Host()}));

  // A failed write leaves the list alone.
  server.SetHandler([](const RecordedRequest&) { return apiError(500, "no quorum"); });
  base::Error err = client->AddNode({}, {.Host = other});
  // The error names the server that answered, not the host that was to be added.
  EXPECT_EQ(err.Message(), base::Quote(server.Host()) + ": no quorum");
  err = client->RemoveNode({}, {.Host = server.Host()});
  EXPECT_TRUE(err);
  // Both entries are still there, so the refused removal took neither.
  EXPECT_EQ(client->Hosts().size(), 2u);

  // Removing takes every equal entry; a host not in the list changes nothing.
  server.SetHandler(nullptr);
  // The server accepts the write even though this client never listed the host, and the local edit
  // then finds nothing to remove.
  ASSERT_FALSE(client->RemoveNode({}, {.Host = other}));
  EXPECT_EQ(client->Hosts().size(), 2u);
  // One call clears both entries, leaving the client without endpoints.
  ASSERT_FALSE(client->RemoveNode({}, {.Host = server.Host()}));
  EXPECT_TRUE(client->Hosts().empty());
  // With no host to send to, the write fails at once, and its message has no quoted host in front.
  err = client->CreateEnclave({}, {.Name = "shop"});
  EXPECT_EQ(err.Message(), "https: no hosts provided");
}

TEST(ClientOpsTest, ReplyFailures) {
  RecordingServer server(nullptr);
  std::unique_ptr<Client> client = newClient({server.Host()});
  const std::string host = base::Quote(server.Host());

  server.SetHandler([](const RecordedRequest&) { return apiError(404, "key does not exist"); });
  auto missing = client->KeyStatus({}, "shop", std::vector<KeyStatusRequest>{{.Name = "k"}});
  ASSERT_FALSE(missing);
  // The server's answer maps to the error constant, so callers can test for it even through the
  // host wrapper.
  EXPECT_TRUE(base::Is(missing.error(), ErrKeyNotFound));
  EXPECT_EQ(missing.error().Message(), host + ": key does not exist");

  // A successful reply with an empty body: the decoder finds no frames and no error, so only the
  // explicit check in ClusterStatus can report it.
  server.SetHandler([](const RecordedRequest&) { return frames(""); });
  auto status = client->ClusterStatus({}, {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), host + ": kms: response contains no cluster status");

  // An item that does not convert fails the page, naming the host.
  server.SetHandler([](const RecordedRequest&) {
    // The frame and its first key are well-formed, so the failure can come only from the unknown
    // type "DES" in the second. The good first key is not returned either.
    return frames(
        frame(208, str(1, str(1, "k1") + str(3, "AES256")) + str(1, str(1, "k2") + str(3, "DES"))));
  });
  auto page = client->ListKeys({}, {.Enclave = "shop"});
  ASSERT_FALSE(page);
  ASSERT_NE(page.error().As<HostError>(), nullptr);
  EXPECT_EQ(page.error().As<HostError>()->Host, server.Host());

  server.SetHandler([](const RecordedRequest&) { return apiError(403, "access denied"); });
  // Direct requests report server errors in the same form as the framed commands do.
  auto prof = client->ProfilingStatus({}, {.Host = server.Host()});
  ASSERT_FALSE(prof);
  EXPECT_EQ(prof.error().Message(), host + ": access denied");
}

TEST(ClientOpsTest, LogsGoWhereTheyAreSentAndEndAsTheStreamDoes) {
  RecordingServer server(nullptr);
  std::unique_ptr<Client> client = newClient({server.Host()});
  const std::string down = testing::DownHost();

  // A named host is not failed over, even when it is down.
  auto r = client->Logs({}, {.Host = down});
  ASSERT_FALSE(r);
  // The error names the dead host, and the client's own endpoint, although up, sees no request.
  EXPECT_EQ(r.error().As<HostError>()->Host, down);
  EXPECT_TRUE(server.Requests().empty());

  // A stream without a declared length, cut inside its third record.
  std::string stream;
  // Two complete records come first, each str(3, "record N") of 10 bytes behind a length prefix of
  // 00 00 00 0a.
  for (int i = 0; i < 2; ++i) {
    std::string rec = str(3, "record " + std::to_string(i));
    stream += std::string{0, 0, 0, static_cast<char>(rec.size())} + rec;
  }
  // The prefix promises 20 bytes, but only three follow before the connection closes.
  stream += std::string{0, 0, 0, 20} + "cut";
  server.SetHandler([&](const RecordedRequest&) {
    // The raw reply bypasses the server's own framing. Without a Content-Length, the closing of
    // the connection is the only end mark, so the cut shows only in the record layer.
    return Reply{.Raw =
                     "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     "Connection: close\r\n\r\n" +
                     stream};
  });
  r = client->Logs({}, {});
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> got;
  while (auto rec = r->Next()) got.push_back(rec->Message);
  // The whole records are delivered, and the partial third never surfaces as a record.
  EXPECT_EQ(got, (std::vector<std::string>{"record 0", "record 1"}));
  // A cut record must differ from a stream that ends between records, which reports plain "EOF".
  EXPECT_EQ(r->Close().Message(), "unexpected EOF");
}

TEST(ClientOpsTest, WriteDBOfAStreamOfUnknownLengthIsChunked) {
  RecordingServer server(nullptr);
  std::unique_ptr<Client> client = newClient({server.Host()});
  // A pipe cannot tell its length in advance, which is what rules out a Content-Length.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::string db(100000, 'd');
  // Writing needs a thread of its own, because a pipe holds only a limited amount and a blocked
  // writer would never let the reader start.
  std::thread writer([&] {
    for (size_t off = 0; off < db.size();) {
      // write may take only part of the data, so the loop continues from the offset reached.
      ssize_t n = write(p[1], db.data() + off, db.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing the write end is what gives the reader its end of file. Without it WriteDB would
    // wait for more data.
    close(p[1]);
  });
  FileReader body(p[0]);
  base::Error err = client->WriteDB({}, {.Host = server.Host(), .Body = &body});
  // The read end stays open until the writer is done, since writing to a pipe without a reader
  // raises SIGPIPE.
  writer.join();
  close(p[0]);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(server.Requests().size(), 1u);
  const RecordedRequest req = server.Requests()[0];
  EXPECT_EQ(req.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(req.Get("Content-Length"), "");
  // A plain truth check keeps a failure from printing both 100000-byte bodies.
  EXPECT_TRUE(req.Body == db);
}

// Many threads share one client.
TEST(ClientOpsTest, ConcurrentOperations) {
  auto answer = [](const RecordedRequest& r) {
    // One plaintext per frame of the request.
    std::string out;
    // Steps over the request's frames: six header bytes, then the payload. An encoded {.Name =
    // "k"} has a 3-byte payload, so each frame advances by 9. Requiring six remaining bytes keeps
    // the header read in range.
    for (size_t off = 0; off + 6 <= r.Body.size();) {
      // Only the lowest length byte is read, which holds as long as payloads stay under 256 bytes.
      // The cast keeps lengths from 128 up from turning negative.
      size_t n = static_cast<uint8_t>(r.Body[off + 5]);
      out += frame(206, str(1, "p"));
      off += 6 + n;
    }
    return frames(out);
  };
  RecordingServer server(answer);
  // The second server answers the same way, so a decrypt balanced to it while it is listed still
  // succeeds.
  RecordingServer other(answer);
  std::unique_ptr<Client> client = newClient({server.Host()});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop goes on changing it. The other captures are
    // references and stay valid until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Batches have one to three requests depending on thread and round: t = 2, i = 3 gives 1 +
        // 5 % 3 = 3. A reply handed to the wrong thread would then often show as a wrong count.
        std::vector<DecryptRequest> reqs(1 + (t + i) % 3, DecryptRequest{.Name = "k"});
        auto r = client->Decrypt({}, "shop", reqs);
        // Failures are counted atomically and checked once after the joins.
        if (!r || r->size() != reqs.size()) ++failures;
        // Threads 0 and 4 edit the host list in their sixth round while the others keep sending.
        // If both add before either removes, the first removal takes both entries, and the second
        // finds none and still succeeds.
        if (i == 5 && t % 4 == 0) {
          if (client->AddNode({}, {.Host = other.Host()})) ++failures;
          if (client->RemoveNode({}, {.Host = other.Host()})) ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each removal follows its own thread's addition, so whatever the interleaving, the second
  // server is gone in the end.
  EXPECT_EQ(client->Hosts(), std::vector<std::string>{server.Host()});
}

}  // namespace
}  // namespace ostrel::sdk::kms
