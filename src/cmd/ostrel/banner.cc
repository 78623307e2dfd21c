/*
 * Builds the server's start-up text as one string and prints nothing itself: styled labels on the
 * left, their values beside them and one line for each cluster node.
 */
#include <fmt/format.h>

#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/launcher.h"

namespace ostrel::cmd {

std::string serverBanner(const kms::State& s, const internal::sys::BinaryInfo& info) {
  // Same width as the padded labels, so node lines start under the cluster's "ID".
  const std::string blank(14, ' ');
  // Padding comes before Blue, or the escape codes would count towards the 14 characters.
  auto label = [](std::string_view l) { return Blue(fmt::format("{:<14}", l)); };
  std::string b = "\n";
  b += label("Version") + " " + info.Version + " " + Dim("commit=" + info.CommitID) + "\n";
  b += label("HSM") + " " + (s.HSM ? s.HSM->Name() : std::string()) + "\n";
  b += label("Cluster") + " " + Blue("ID     ") + " " + s.ClusterID + "\n";
  for (const auto& [id, addr] : s.Cluster) {
    b += blank + " " + Blue(fmt::format("Node {}", id)) + ": " + addr.String();
    if (id == s.ID) b += " <-";
    b += "\n";
  }
  b += "\n";
  b += label("Documentation") + " " + Blue("CLI:") + " $ ostrel help\n";
  b += "\n";
  b += label("Endpoint") + " https://" + s.Addr.String() + "\n";
  b += label("Admin") + " " + s.Admin.String() + "\n";
  b += "\n=> Server is up and running...\n\n";
  return b;
}

}  // namespace ostrel::cmd
