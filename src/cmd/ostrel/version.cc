/*
 * Formats the build information as five lines; an empty revision or commit time reads "unknown",
 * and a modified build can therefore show "unknown (modified)".
 */
#include "cmd/ostrel/version.h"

#include <fmt/format.h>

#include "base/build_info.h"

namespace ostrel::cmd {

std::string VersionText() {
  const auto& b = base::Build();
  std::string rev(b.revision.empty() ? "unknown" : b.revision);
  if (b.modified) rev += " (modified)";
  return fmt::format("ostrel {}\n  revision: {}\n  commit:   {}\n  compiler: {}\n  runtime:  {}\n",
                     b.version, rev, b.commitTime.empty() ? "unknown" : b.commitTime, b.compiler,
                     b.runtime);
}

}  // namespace ostrel::cmd
