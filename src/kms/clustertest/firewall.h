// Partitions between test processes by nftables rules: a table of its own
// with an output-hook chain whose rules match the sending socket's uid and the
// destination port. Each node runs under its own uid, so "uid A to port B"
// cuts exactly the connections that node A opens to node B.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ostrel::kms::clustertest {

// Not thread-safe: one test drives it.
class Firewall {
 public:
  // How a cut connection fails: silently (packets dropped, the sender times
  // out) or at once (a TCP reset).
  enum class Cut { Drop, Reset };

  // Creates the table (replacing one left by an earlier run) in the current
  // network namespace. Fails when nft is missing or refuses.
  base::Error Open();
  // Removes the table; also done by the destructor.
  base::Error Close();
  ~Firewall() { Close(); }

  // Cuts what processes of uid send to TCP port port (new and established
  // connections alike).
  base::Error Block(uid_t uid, uint16_t port, Cut how = Cut::Drop);
  // Removes every rule: the network is whole again.
  base::Error Heal();
  // The rules as nft lists them (for failure messages).
  std::string Rules() const;

 private:
  bool open_ = false;
};

// Runs nft with script as its input; the error carries nft's output.
base::Error RunNft(const std::string& script);

}  // namespace ostrel::kms::clustertest
