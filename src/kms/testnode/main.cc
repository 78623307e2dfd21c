// ostrel_testnode: one server node from flags, for tests until the launcher
// exists. Not installed, not part of the ostrel executable.
//
//   ostrel_testnode --addr HOST:PORT --dir DIR --cert FILE --key FILE
//       [--heartbeat D] [--election D] [--quorum N] [--shutdown D]
//       [--hsm NAME=KEY]...
//
// Without --hsm the software key comes from VARROK_KMS_HSM_KEY. SIGINT and
// SIGTERM end the node. The start, each membership signal and each of those
// signals print one line on stderr. The exit status is 0 after a clean close,
// 1 on any failure.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/gofmt.h"
#include "hsm/key.h"
#include "internal/crypto/x5O9/certificate.h"
#include "internal/log/log.h"
#include "internal/log/protobuf_logs.h"
#include "internal/sys/process.h"
#include "kms/server.h"
#include "kms/testnode/named_hsm.h"

namespace {

using namespace ostrel;

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "ostrel_testnode: %s\n", msg.c_str());
  std::exit(1);
}

base::Duration duration(const std::string& flag, const std::string& v) {
  auto d = base::ParseDuration(v);
  if (!d) fail(flag + ": " + d.error().Message());
  return *d;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals go to one thread, by sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  kms::Server s;
  std::string addr, cert, key;
  std::vector<std::string> hsms;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + ": missing value");
      return argv[++i];
    };
    if (a == "--addr") {
      addr = value();
    } else if (a == "--dir") {
      s.Path = value();
    } else if (a == "--cert") {
      cert = value();
    } else if (a == "--key") {
      key = value();
    } else if (a == "--heartbeat") {
      s.HeartbeatInterval = duration(a, value());
    } else if (a == "--election") {
      s.ElectionTimeout = duration(a, value());
    } else if (a == "--shutdown") {
      s.ShutdownTimeout = duration(a, value());
    } else if (a == "--quorum") {
      s.MinWriteQuorum = std::atoll(value().c_str());
    } else if (a == "--hsm") {
      hsms.push_back(value());
    } else {
      fail("unknown flag " + a);
    }
  }

  // Errors logged by the server go to stderr, the protobuf library's too.
  internal::log::CaptureProtobufLogs();
  internal::log::Default().Add(
      internal::log::NewTermHandler(base::Stderr(), internal::log::HandlerOptions{}));

  auto parsed = kms::ParseAddr(addr);
  if (!parsed) fail("--addr: " + parsed.error().Message());
  s.Addr = *parsed;
  if (hsms.empty()) {
    const char* env = std::getenv("VARROK_KMS_HSM_KEY");
    if (!env) fail("no --hsm and no VARROK_KMS_HSM_KEY");
    auto k = hsm::ParseKey(env);
    if (!k) fail("VARROK_KMS_HSM_KEY: " + k.error().Message());
    s.HSMs.push_back(std::make_shared<hsm::Key>(std::move(*k)));
  }
  for (const std::string& h : hsms) {
    size_t eq = h.find('=');
    if (eq == std::string::npos) fail("--hsm: want NAME=KEY");
    auto k = hsm::ParseKey(h.substr(eq + 1));
    if (!k) fail("--hsm: " + k.error().Message());
    s.HSMs.push_back(std::make_shared<kms::testnode::NamedHSM>(h.substr(0, eq), std::move(*k)));
  }
  auto tls_cert = internal::crypto::x5O9::ReadCertificate(cert, key, "");
  if (!tls_cert) fail("--cert/--key: " + tls_cert.error().Message());
  internal::api::TLSConfig tls;
  tls.Certificates.push_back(std::move(*tls_cert));
  s.TLS = std::move(tls);

  if (base::Error err = kms::Init(s.Path, s.Addr.Cluster().Host(), s.Addr.Cluster().Port()))
    fail(err.Message());

  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread([ctx, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      std::fprintf(stderr, "ostrel_testnode: received %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
      ctx.Cancel();
    }
  }).detach();

  s.Register(kms::SignalStarted, [] { std::fprintf(stderr, "ostrel_testnode: started\n"); });
  s.Register(kms::SignalNodeAdded, [] { std::fprintf(stderr, "ostrel_testnode: node added\n"); });
  s.Register(kms::SignalNodeRemoved,
             [] { std::fprintf(stderr, "ostrel_testnode: node removed\n"); });
  // A restart closes the node; this thread then runs the program afresh.
  std::atomic<bool> restarting{false};
  s.SetRestart([&]() -> base::Error {
    restarting = true;
    return s.Close();
  });
  base::Error err = s.ListenAndStart(ctx, addr);
  if (restarting) {
    std::fprintf(stderr, "ostrel_testnode: restarting\n");
    fail("restart: " + internal::sys::ExecSelf().Message());
  }
  if (err) fail(err.Message());
  std::fprintf(stderr, "ostrel_testnode: closed\n");
  return 0;
}
