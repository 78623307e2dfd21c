// Load on real nodes (ostrel_testnode processes on 127.0.0.1): KEY:ENCRYPT,
// KEY:DECRYPT and KEY:GENERATE on one node, and writes (KEY:CREATE of new
// names) on one node and through the leader of three. Every rate is put
// beside a rate of the same run: "/version" on the same server with the same
// load generator and connections, SecretKey in process at the same payload
// and thread count, and three-node writes beside one-node writes. Rounds are
// interleaved, so a busy machine slows both sides of a ratio alike; the table
// gives medians over rounds. Last, KEY:ENCRYPT at half its measured peak,
// sent at a fixed pace, for the latency below saturation.
//
//   cluster_load --testnode PATH [--threads N] [--seconds S] [--rounds R]
//                [--payload BYTES]
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "hsm/derivation.h"
#include "hsm/key.h"
#include "internal/cluster/cluster.h"
#include "internal/db/db.h"
#include "internal/testkit/certs.h"
#include "internal/testkit/files.h"
#include "internal/testkit/net.h"
#include "internal/testkit/process.h"
#include "key/secret_key.h"
#include "sdk/kms/certificate.h"
#include "sdk/kms/cluster_requests.h"
#include "sdk/kms/client.h"
#include "sdk/kms/cmds/frame.h"
#include "sdk/kms/enclave_requests.h"
#include "sdk/kms/internal/https/transport.h"
#include "sdk/kms/key_requests.h"
#include "sdk/kms/protobuf/request.pb.h"
#include "sdk/kms/protobuf/response.pb.h"
#include "sdk/kms/status_responses.h"

namespace {

using namespace ostrel;
namespace https = sdk::kms::internal::https;
namespace cmds = sdk::kms::cmds;
namespace testkit = internal::testkit;
namespace pb = ::varrok::kms;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct options {
  std::string testnode;
  int threads = 8;
  double seconds = 3;
  int rounds = 5;
  size_t payload = 1024;
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "cluster_load: %s\n", msg.c_str());
  std::exit(1);
}

template <class T>
T must(base::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
void must(const base::Error& err, const char* what) {
  if (err) die(std::string(what) + ": " + err.Message());
}

// Nodes sharing one database (one cluster ID) and one membership of them all.
class cluster {
 public:
  cluster(const options& o, const hsm::Key& key, const std::string& cert, const std::string& tlsKey,
          int n)
      : dir_("cluster-load") {
    internal::db::Options opts;
    opts.HSMs = {std::make_shared<hsm::Key>(key)};
    {
      auto db = must(internal::db::DB::Open(base::Context::Background(), dir_ / "kms.db", &opts),
                     "database");
      must(db->Close(), "database");
    }
    internal::cluster::Cluster::Map members;
    for (int i = 0; i < n; ++i) {
      ports_.push_back(testkit::FreePort());
      members[i] = internal::cluster::Addr("127.0.0.1", std::to_string(ports_[i]));
    }
    for (int i = 0; i < n; ++i) {
      const std::string d = dir_ / ("node" + std::to_string(i));
      std::filesystem::create_directories(d);
      std::filesystem::copy_file(dir_ / "kms.db", d + "/kms.db");
      must(internal::cluster::WriteCluster(d + "/cluster.json", internal::cluster::Cluster(members)),
           "cluster.json");
      auto p = std::make_unique<testkit::Ostrel>();
      p->Start({"--addr", host(i), "--dir", d, "--cert", cert, "--key", tlsKey, "--heartbeat",
                "150ms", "--election", "1s", "--shutdown", "2s"},
               {{"VARROK_KMS_HSM_KEY", key.String()}}, o.testnode);
      if (!p->WaitForStderr("ostrel_testnode: started", 20s)) die("node did not start: " + p->Stderr());
      procs_.push_back(std::move(p));
    }
  }
  ~cluster() {
    for (auto& p : procs_) p->Stop(SIGTERM, 5s);
  }

  std::string host(int i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }
  int size() const { return static_cast<int>(ports_.size()); }

 private:
  testkit::TempDir dir_;
  std::vector<uint16_t> ports_;
  std::vector<std::unique_ptr<testkit::Ostrel>> procs_;
};

// One transport (its connection pool) serves "/version" and the commands alike.
struct loader {
  std::shared_ptr<https::Transport> transport;
  std::unique_ptr<sdk::kms::Client> client;
};

loader newLoader(const mtls::PrivateKey& apiKey, const std::vector<std::string>& hosts) {
  auto cert = must(sdk::kms::GenerateCertificate(apiKey), "client certificate");
  auto tls = std::make_shared<sdk::kms::TLSConfig>();
  tls->InsecureSkipVerify = true;  // the nodes' certificate is self-signed
  tls->GetClientCertificate = [cert](const https::CertificateRequestInfo&)
      -> base::Result<sdk::kms::Certificate> { return cert; };
  loader l;
  l.transport = must(https::NewTransport({.TLS = tls, .MaxIdleConnsPerHost = 256}), "transport");
  l.client = must(sdk::kms::NewClient({.Endpoints = hosts, .Transport = l.transport}), "client");
  return l;
}

// Reads a body to its end, so that the connection serves the next request.
bool drain(https::Body& b) {
  uint8_t buf[4096];
  for (;;) {
    auto n = b.Read(buf);
    if (!n) return false;
    if (*n == 0) return true;
  }
}

// A request made by thread t as its i-th; false on any failure.
using op = std::function<bool(int t, uint64_t i)>;

struct stats {
  double rate = 0;  // per second
  double p50 = 0, p99 = 0;  // milliseconds
  uint64_t failed = 0;
};

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return v[k];
}

// Closed loop: each thread sends its next request when the last is answered.
// With pace > 0, each thread sends at that many per second instead, and a
// request's latency counts from when it was due, so a stall is not hidden.
stats run(const options& o, const op& f, double pace = 0, int threads = 0) {
  if (threads == 0) threads = o.threads;
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(threads);
  std::vector<uint64_t> failed(threads);
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      auto due = start;
      const auto gap = pace > 0 ? std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(1.0 / pace))
                                : Clock::duration(0);
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (pace > 0) {
          due += gap;
          std::this_thread::sleep_until(due);
        }
        const auto t0 = pace > 0 ? due : Clock::now();
        if (!f(t, i)) ++failed[t];
        lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (auto& th : ts) th.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  stats s;
  for (int t = 0; t < threads; ++t) {
    all.insert(all.end(), lat[t].begin(), lat[t].end());
    s.failed += failed[t];
  }
  s.rate = static_cast<double>(all.size() - s.failed) / took;
  s.p50 = percentile(all, 0.50);
  s.p99 = percentile(all, 0.99);
  return s;
}

op version(const loader& l, const std::string& host) {
  auto url = must(https::ParseURL("https://" + host + "/version"), "url");
  return [&l, url](int, uint64_t) {
    auto r = https::Request::New(base::Context::Background(), "GET", url);
    auto resp = l.transport->RoundTrip(r);
    return resp && resp->StatusCode == 200 && drain(*resp->Body);
  };
}

base::Bytes frame(cmds::Command cmd, const google::protobuf::Message& m) {
  base::Bytes b;
  must(cmds::EncodePB(b, cmd, &m), "frame");
  return b;
}

op command(const loader& l, const std::string& host, base::Bytes body) {
  return [&l, host, body = std::move(body)](int, uint64_t) {
    auto resp = l.client->Send(base::Context::Background(),
                               {.Host = host, .Enclave = "bench", .Body = body});
    return resp && drain(*resp->Body);
  };
}

// KEY:CREATE of a name nobody made before.
op creates(const loader& l, const std::string& host, const std::string& tag) {
  return [&l, host, tag](int t, uint64_t i) {
    pb::CreateKeyRequest m;
    m.set_name(tag + "-" + std::to_string(t) + "-" + std::to_string(i));
    base::Bytes body = frame(cmds::kKeyCreate, m);
    auto resp = l.client->Send(base::Context::Background(),
                               {.Host = host, .Enclave = "bench", .Body = body});
    return resp && drain(*resp->Body);
  };
}

void prepare(const loader& l) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  // The first write waits for a leader.
  base::Error err;
  for (int i = 0; i < 100; ++i) {
    err = l.client->CreateEnclave(ctx, {.Name = "bench"});
    if (!err) break;
    std::this_thread::sleep_for(200ms);
  }
  must(err, "create enclave");
  must(l.client->CreateKey(ctx, "bench", {.Name = "k"}), "create key");
}

// The leader's address, as the cluster status names it.
std::string leaderOf(const loader& l) {
  auto st = must(l.client->ClusterStatus(base::Context::Background(), {}), "cluster status");
  for (const auto& [id, s] : st.NodesUp)
    if (s.Role == "Leader") return s.Host;
  die("no leader");
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value of " + a);
      return argv[++i];
    };
    if (a == "--testnode") o.testnode = next();
    else if (a == "--threads") o.threads = std::stoi(next());
    else if (a == "--seconds") o.seconds = std::stod(next());
    else if (a == "--rounds") o.rounds = std::stoi(next());
    else if (a == "--payload") o.payload = std::stoul(next());
    else die("unknown argument " + a);
  }
  if (o.testnode.empty()) die("usage: cluster_load --testnode PATH [--threads N] [--seconds S] "
                              "[--rounds R] [--payload BYTES]");
  if (o.threads < 1 || o.rounds < 1 || o.seconds <= 0) die("threads, rounds and seconds must be positive");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  auto key = must(hsm::GenerateKey(), "hsm key");
  auto admin = must(key.PrivateKey(base::Context::Background(), {}), "admin key");
  testkit::TempDir files("cluster-load-tls");
  testkit::Cert tls = testkit::SelfSigned({.CommonName = "kms.example"});
  const std::string cert = files.Write("public.crt", tls.CertPEM());
  const std::string tlsKey = files.Write("private.key", tls.KeyPEM());

  cluster one(o, key, cert, tlsKey, 1);
  cluster three(o, key, cert, tlsKey, 3);
  loader l1 = newLoader(admin, {one.host(0)});
  std::vector<std::string> hosts3;
  for (int i = 0; i < 3; ++i) hosts3.push_back(three.host(i));
  loader l3 = newLoader(admin, hosts3);
  prepare(l1);
  prepare(l3);
  // Three-node cases go to the leader: a follower would forward writes.
  const std::string h1 = one.host(0), h3 = leaderOf(l3);

  const std::vector<uint8_t> plain(o.payload, 'p');
  pb::EncryptRequest enc;
  enc.set_name("k");
  enc.set_plaintext(plain.data(), plain.size());
  pb::GenerateKeyRequest gen;
  gen.set_name("k");
  gen.set_length(static_cast<uint32_t>(o.payload));
  base::Bytes sealed;
  {
    auto resp = must(l1.client->Send(base::Context::Background(),
                                     {.Host = h1, .Enclave = "bench", .Body = frame(cmds::kKeyEncrypt, enc)}),
                     "encrypt");
    base::Bytes body;
    uint8_t buf[4096];
    for (;;) {
      size_t n = must(resp.Body->Read(buf), "encrypt reply");
      if (n == 0) break;
      body.insert(body.end(), buf, buf + n);
    }
    pb::EncryptResponse er;
    must(cmds::DecodePB(body, cmds::kKeyEncrypt, &er), "encrypt reply");
    sealed.assign(er.ciphertext().begin(), er.ciphertext().end());
  }
  pb::DecryptRequest dec;
  dec.set_name("k");
  dec.set_ciphertext(sealed.data(), sealed.size());

  // In process: the same sealing as the server's, without the server.
  const key::SecretKey sk = must(key::GenerateSecretKey(key::SecretKeyType::AES256), "secret key");
  const base::Bytes skSealed = must(sk.Encrypt(plain), "seal");
  const op localEnc = [&](int, uint64_t) { return static_cast<bool>(sk.Encrypt(plain)); };
  const op localDec = [&](int, uint64_t) { return static_cast<bool>(sk.Decrypt(skSealed)); };
  const op localGen = [&](int, uint64_t) {
    std::vector<uint8_t> dk(o.payload);
    if (RAND_bytes(dk.data(), static_cast<int>(dk.size())) != 1) return false;
    return static_cast<bool>(sk.Encrypt(dk));
  };

  struct measure {
    std::string name;
    op f;
  };
  std::vector<measure> ms = {
      {"version-1", version(l1, h1)},
      {"encrypt", command(l1, h1, frame(cmds::kKeyEncrypt, enc))},
      {"decrypt", command(l1, h1, frame(cmds::kKeyDecrypt, dec))},
      {"generate", command(l1, h1, frame(cmds::kKeyGenerate, gen))},
      {"local-encrypt", localEnc},
      {"local-decrypt", localDec},
      {"local-generate", localGen},
      {"version-3", version(l3, h3)},
  };
  std::map<std::string, std::vector<stats>> got;
  for (int r = 0; r < o.rounds; ++r) {
    // Writes name new keys each round.
    ms.push_back({"create-1", creates(l1, h1, "r" + std::to_string(r))});
    ms.push_back({"create-3", creates(l3, h3, "r" + std::to_string(r))});
    // Each round in another order, so no case always runs first.
    std::rotate(ms.begin(), ms.begin() + (r % static_cast<int>(ms.size())), ms.end());
    for (const measure& m : ms) {
      stats s = run(o, m.f);
      if (s.failed) std::fprintf(stderr, "cluster_load: %s: %llu failed requests\n", m.name.c_str(),
                                 static_cast<unsigned long long>(s.failed));
      got[m.name].push_back(s);
    }
    std::erase_if(ms, [](const measure& m) { return m.name.starts_with("create"); });
    std::fprintf(stderr, "cluster_load: round %d of %d done\n", r + 1, o.rounds);
  }

  auto ratio = [&](const std::string& a, const std::string& b) {
    std::vector<double> v;
    for (int r = 0; r < o.rounds; ++r) v.push_back(got[a][r].rate / got[b][r].rate);
    return median(v);
  };
  auto med = [&](const std::string& a, double stats::*f) {
    std::vector<double> v;
    for (const stats& s : got[a]) v.push_back(s.*f);
    return median(v);
  };

  std::printf("threads %d, %g s per case, %d rounds, payload %zu bytes, %u cores\n", o.threads,
              o.seconds, o.rounds, o.payload, std::thread::hardware_concurrency());
  std::printf("\n%-16s %12s %9s %9s\n", "case", "req/s", "p50 ms", "p99 ms");
  for (const char* n : {"version-1", "encrypt", "decrypt", "generate", "create-1", "version-3",
                        "create-3", "local-encrypt", "local-decrypt", "local-generate"})
    std::printf("%-16s %12.0f %9.3f %9.3f\n", n, med(n, &stats::rate), med(n, &stats::p50),
                med(n, &stats::p99));
  std::printf("\n%-40s %8s %8s\n", "ratio (median of rounds)", "value", "goal");
  auto line = [](const char* what, double v, const char* goal) {
    std::printf("%-40s %8.3f %8s\n", what, v, goal);
  };
  line("encrypt / version", ratio("encrypt", "version-1"), ">= 0.6");
  line("decrypt / version", ratio("decrypt", "version-1"), ">= 0.6");
  line("generate / version", ratio("generate", "version-1"), ">= 0.6");
  line("encrypt / in-process encrypt", ratio("encrypt", "local-encrypt"), "");
  line("decrypt / in-process decrypt", ratio("decrypt", "local-decrypt"), "");
  line("generate / in-process generate", ratio("generate", "local-generate"), "");
  line("one-node writes / version", ratio("create-1", "version-1"), "");
  line("three-node writes / version", ratio("create-3", "version-3"), "");
  line("three-node writes / one-node writes", ratio("create-3", "create-1"), ">= 0.5");

  // Below saturation: half the peak, spread evenly over four times the
  // threads, so that a sender that oversleeps once has room to catch up.
  const double half = med("encrypt", &stats::rate) / 2;
  const int senders = 4 * o.threads;
  stats paced =
      run(o, command(l1, h1, frame(cmds::kKeyEncrypt, enc)), half / senders, senders);
  std::printf("\nencrypt paced at %.0f req/s (half the peak): %.0f req/s, p50 %.3f ms, p99 %.3f ms "
              "(goal p99 < 2 ms)%s\n",
              half, paced.rate, paced.p50, paced.p99, paced.failed ? ", with failures" : "");
  return 0;
}
