/*
 * Builds a usage text in one pass over the synopsis and one over the options, in the order given.
 */
#include "cmd/ostrel/short_usage.h"

#include "base/gofmt.h"

namespace ostrel::cmd {

std::string shortUsage(std::initializer_list<std::string_view> synopsis,
                       std::initializer_list<usageOption> options) {
  std::string out = "Usage:\n";
  for (std::string_view s : synopsis) {
    out += "    ";
    out += s;
    out += '\n';
  }
  out += "\nOptions:\n";
  for (const auto& [opt, desc] : options) {
    // "--json" gets 8 spaces, making 14 characters, and is then padded to 32.
    std::string head(opt.starts_with("--") ? 8 : 4, ' ');
    head += opt;
    out += base::PadRight(head, 32);
    for (char c : desc) {
      out += c;
      // Continuation lines are indented to the description column.
      if (c == '\n') out += std::string(32, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace ostrel::cmd
