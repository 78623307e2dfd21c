#include "cmd/ostrel/server.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/escape.h"
#include "base/io.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/client.h"
#include "cmd/ostrel/restart.h"
#include "hsm/key.h"
#include "internal/log/log.h"
#include "internal/sys/process.h"

namespace ostrel::cmd {

namespace x5O9 = internal::crypto::x5O9;
namespace log = internal::log;

namespace {

constexpr std::string_view kServerUsage =
    "Usage:\n"
    "    ostrel server [--address [IP]:PORT] [--host HOST] [--config FILE] DIR\n"
    "\n"
    "Options:\n"
    "    --address [IP]:PORT         The network interface the server will listen on.\n"
    "                                The default '0.0.0.0:7373' listens on all available\n"
    "                                network interfaces.\n"
    "\n"
    "    --host HOST                 The public IP or FQDN and port of this server.\n"
    "                                Defaults to the first unicast IP address and the\n"
    "                                port given by '--addr', for example '10.1.2.3:7373'\n"
    "                                or '192.168.1.73:443'. Without a unicast IP address,\n"
    "                                the link-local IP '127.0.0.1' and that port.\n"
    "\n"
    "    --config FILE               An optional configuration file. Without it, the\n"
    "                                configuration comes from the per-user directory,\n"
    "                                '$HOME/.ostrel' on Unix systems and\n"
    "                                '$USERPROFILE/.ostrel' on Windows.\n";

constexpr const char* kHSMKeyVar = "VARROK_KMS_HSM_KEY";

struct serverOptions {
  std::string address, host, config;
  bool dev = false, help = false;
  void define(flag::FlagSet& fs) {
    fs.String(&address, "address", 0, "", "");
    fs.String(&address, "addr", 0, "", "");
    fs.String(&host, "host", 0, "", "");
    fs.String(&config, "config", 0, "", "");
    fs.Bool(&dev, "dev", 0, false, "");
    flagsHelp(fs, help);
  }
};

// The first SIGINT or SIGTERM ends ctx; later ones are swallowed. Blocked
// here before any thread starts, so that every thread inherits the mask and
// only the watcher takes them.
void watchSignals(const base::Context& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // An inherited "ignore" (a background job of a script) would discard them.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  std::thread([ctx, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) ctx.Cancel();
    }
  }).detach();
}

// tcmalloc reads its heap sampling rate before main: a node that should be
// able to answer for its heap runs itself once more with the rate set. Done
// before any file is opened or thread started.
void sampleHeap() {
  constexpr const char* kVar = "TCMALLOC_SAMPLE_PARAMETER";
  if (std::getenv(kVar) || internal::sys::ExecutableError()) return;
  const auto& args = internal::sys::Args();
  if (args.empty()) return;
  if (::setenv(kVar, "524288", 0) != 0) return;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(internal::sys::Executable().c_str(), argv.data());
  // Not replaced: go on without heap samples.
}

void writeOut(std::string_view text) {
  base::FileWriter(1).Write(base::AsBytes(text));
}

}  // namespace

void listServerFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<serverOptions>(fn);
}

std::optional<preparedServer> prepareServer(const std::string& name,
                                            std::span<const std::string> args) {
  // 1. Flags.
  serverOptions o;
  flag::FlagSet fs(name);
  o.define(fs);
  fs.SetUsage([] { std::fwrite(kServerUsage.data(), 1, kServerUsage.size(), stdout); });
  if (!parseFlags(fs, o.help, args)) return std::nullopt;

  // 2. Logging: a ring of recent records and the terminal on stderr.
  log::Default().SetRecords({}, 10000);
  log::Default().Add(log::NewTermHandler(base::Stderr()));

  // 3. The data directory.
  const auto& rest = fs.Args();
  if (rest.empty()) Exit("no directory provided. Use 'ostrel DIR'");
  if (rest.size() > 1) Exit("too many arguments");

  preparedServer p;
  p.Dir = rest[0];

  // 4. Configuration.
  if (!o.config.empty()) {
    auto cfg = config::ReadFile(o.config);
    if (!cfg) Exitf("failed to read configuration file: {}", cfg.error());
    p.Config = std::move(*cfg);
  }
  config::Config& cfg = p.Config;

  // 5.-6. Listen address and heartbeat.
  if (!o.address.empty()) cfg.Addr = o.address;
  if (cfg.Addr.empty()) cfg.Addr = "0.0.0.0:7373";
  if (cfg.Heartbeat == base::Duration::zero()) cfg.Heartbeat = std::chrono::milliseconds(500);
  p.Listen = cfg.Addr;

  // 7.-8. The public host.
  std::string publicHost = o.host;
  if (publicHost.empty()) {
    std::string host, port;
    if (base::Error err = splitHostPort(cfg.Addr, host, port))
      Exitf("invalid '--addr {}': {}", base::Escape(cfg.Addr), err);
    auto ip = lookupExternalIP();
    publicHost = joinHostPort(ip ? *ip : std::string("127.0.0.1"), port);
  }
  auto addr = kms::ParseAddr(publicHost);
  if (!addr) Exitf("invalid '--host {}': {}", base::Escape(publicHost), addr.error());

  // 9. Certificates of ~/.ostrel when the configuration names none.
  if (!cfg.TLS || cfg.TLS->Certificates.empty()) {
    auto home = HomeDir();
    if (!home) {
      if (!o.config.empty()) Exit("no TLS configuration provided");
      Exitf("failed to detect home directory: {}", home.error());
    }
    const std::string dir = *home + "/.ostrel";
    initializeTLS(dir, serverCertTemplate(publicHost));
    if (!cfg.TLS) cfg.TLS.emplace();
    configureTLS(dir, *cfg.TLS);
  }

  // 10.-12. Trust pool and served certificates.
  auto pool = x5O9::ReadCertPool(cfg.TLS->RootCAs);
  if (!pool) Exitf("failed to read certificate authorities: {}", pool.error());
  auto served = std::make_shared<ServedList>();
  for (const config::Certificate& c : cfg.TLS->Certificates) {
    if (c.Certificate.empty() && c.PrivateKey.empty()) continue;
    if (c.PrivateKey.empty())
      Exitf("no private key file specified for certificate {}", c.Certificate);
    if (c.Certificate.empty())
      Exitf("no certificate file specified for private key {}", c.PrivateKey);
    auto cert = x5O9::ReadCertificate(c.Certificate, c.PrivateKey, c.Password);
    if (!cert) Exitf("failed to read server certificate: {}", cert.error());
    warnCertificateAlgorithm(c.Certificate, *cert);
    checkExpiry(c.Certificate, *cert);
    log::Debugf("Adding TLS server certificate '{}'", c.Certificate);
    if (cert->Leaf) pool->AddCert(cert->Leaf.get());
    served->push_back(std::move(*cert));
  }
  if (served->empty()) Exit("no TLS certificate provided");
  log::Debugf("Added {} TLS certificates", served->size());

  // 13.-14. HSMs.
  if (cfg.HSMs.empty()) {
    const char* text = std::getenv(kHSMKeyVar);
    if (!text) Exitf("no HSM key found: '{}' is not present", kHSMKeyVar);
    auto key = hsm::ParseKey(text);
    if (!key) Exitf("invalid HSM key in '{}': {}", kHSMKeyVar, key.error());
    cfg.HSMs.push_back(std::make_shared<hsm::Key>(std::move(*key)));
  }
  configureHSM(*pool, cfg.HSMs);

  // 15. Signals end the node's context.
  p.Ctx = base::Context::WithCancel(base::Context::Background());
  watchSignals(p.Ctx);

  // 16.-17. Build information and the node directory.
  const auto& [info, infoErr] = internal::sys::ReadBinaryInfo();
  if (infoErr) Exit(infoErr);
  p.Info = info;
  log::Debugf("Initializing server state in {}", p.Dir);
  if (base::Error err = kms::Init(p.Dir, addr->Cluster().Host(), addr->Cluster().Port()))
    Exitf("failed to initialize server state: {}", err);

  // 18.-19. The served list behind its reference, and the Server record.
  p.Served = std::make_shared<ServedRef>(std::shared_ptr<const ServedList>(std::move(served)));
  p.Server = std::make_unique<kms::Server>();
  kms::Server& s = *p.Server;
  s.Addr = *addr;
  s.Path = p.Dir;
  s.Admin = cfg.Admin;
  s.HSMs = cfg.HSMs;
  internal::api::TLSConfig tls;
  tls.MinVersion = TLS1_2_VERSION;
  tls.ClientAuth = internal::api::ClientAuth::Request;
  tls.GetCertificate = [ref = p.Served](const internal::api::ClientHello& hello) {
    return selectCertificate(*ref, hello);
  };
  s.TLS = std::move(tls);
  s.HeartbeatInterval = cfg.Heartbeat;
  s.ElectionTimeout = 3 * cfg.Heartbeat;
  s.MinWriteQuorum = cfg.MinWriteQuorum;
  return p;
}

void runServer(preparedServer& p) {
  kms::Server& s = *p.Server;

  // 20. The banner at start and after membership changes; restarts.
  // A banner task still running when the node has stopped (a removed node
  // hears of its removal as it closes) must not claim it is up after the
  // goodbye line.
  struct bannerGate {
    std::mutex mu;
    bool stopped = false;
  };
  auto gate = std::make_shared<bannerGate>();
  auto banner = [srv = &s, info = p.Info, gate] {
    std::lock_guard lock(gate->mu);
    if (!gate->stopped) writeOut(serverBanner(srv->State(), info));
  };
  for (kms::Signal sig : {kms::SignalStarted, kms::SignalNodeAdded, kms::SignalNodeRemoved})
    s.Register(sig, banner);
  processRestarter restarter(p.Ctx);
  s.Register(kms::SignalRestart, [&restarter] {
    if (base::Error err = restarter.Request()) log::Error(err.Message());
  });

  // 21. The reload of the certificate files.
  std::thread reload(reloadCertificates, p.Ctx, *p.Config.TLS, p.Served,
                     serverHooks().ReloadPeriod);

  // 22.-24.
  if (s.MinWriteQuorum < 2)
    log::Warn(
        "No redundancy enforced during writes. For production deployments 'min_write_quorum: 2' "
        "is recommended. Ref: 'ostrel help config'");
  for (;;) {
    log::Info("Starting server instance...");
    base::Error err = s.ListenAndStart(restarter.Context(), p.Listen);
    if (!restarter.Requested()) {
      p.Ctx.Cancel();
      reload.join();
      if (err) Exit(err.Message());
      break;
    }
    // Closed for a restart: the listener and the database lock are free.
    restarter.Exec();
  }

  // 25.
  std::lock_guard lock(gate->mu);
  gate->stopped = true;
  writeOut("\n=> Stopping server... Goodbye.\n");
}

void server(const std::string& name, std::span<const std::string> args) {
  sampleHeap();
  auto p = prepareServer(name, args);
  if (!p) return;
  runServer(*p);
}

}  // namespace ostrel::cmd
