/*
 * Cuts and restores TCP traffic between local processes by running nft on small scripts. Open must
 * succeed before Block has a chain to add to; Heal empties that chain and Close deletes the table.
 * The open_ flag carries this order, and RunNft turns a nonzero exit status into an error.
 */
#include "kms/clustertest/firewall.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/testkit/files.h"
#include "internal/testkit/tools.h"

namespace ostrel::kms::clustertest {

namespace {

constexpr const char* kTable = "inet ostrel_clustertest";

std::string nftPath() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"})
    if (::access(p, X_OK) == 0) return p;
  return "nft";
}

// Runs the command line and returns its exit status and combined output.
int run(const std::string& cmd, std::string* out) {
  return internal::testkit::RunCommand(cmd + " 2>&1", out);
}

}  // namespace

base::Error RunNft(const std::string& script) {
  internal::testkit::TempDir dir("nft");
  // Passing the script as a file keeps its braces and semicolons off the command line.
  std::string file = dir.Write("rules.nft", script);
  std::string out;
  int st = run(nftPath() + " -f " + file, &out);
  if (st != 0)
    return base::Errorf("clustertest: nft failed (status {}; is nftables installed?): {}", st,
                        out);
  return {};
}

base::Error Firewall::Open() {
  // "add" then "delete" leaves no table whatever was there, then it is made
  // afresh; all in one transaction.
  std::string script = std::string("add table ") + kTable + "\n" + "delete table " + kTable +
                       "\n" + "add table " + kTable + "\n" + "add chain " + kTable +
                       " out { type filter hook output priority 0; policy accept; }\n";
  if (base::Error err = RunNft(script)) return err;
  open_ = true;
  return {};
}

base::Error Firewall::Close() {
  if (!open_) return {};
  // Cleared before the delete runs, so a second Close, such as the destructor's, does nothing even
  // if this one fails.
  open_ = false;
  return RunNft(std::string("delete table ") + kTable + "\n");
}

base::Error Firewall::Block(uid_t uid, uint16_t port, Cut how) {
  if (!open_) return base::Errorf("clustertest: firewall not open");
  std::string verdict = how == Cut::Drop ? "drop" : "reject with tcp reset";
  // Rules are appended and the first verdict reached decides: a Drop for uid 1001 and port 7000
  // still holds after a later Reset for the same pair, until Heal.
  return RunNft(std::string("add rule ") + kTable + " out meta skuid " + std::to_string(uid) +
                " tcp dport " + std::to_string(port) + " " + verdict + "\n");
}

base::Error Firewall::Heal() {
  if (!open_) return {};
  // Flushing removes the rules but keeps the chain and its hook, so Block works again without
  // another Open.
  return RunNft(std::string("flush chain ") + kTable + " out\n");
}

std::string Firewall::Rules() const {
  std::string out;
  run(nftPath() + " list table " + kTable, &out);
  return out;
}

}  // namespace ostrel::kms::clustertest
