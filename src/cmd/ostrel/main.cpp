#include <cstdio>
#include <string_view>

#include "base/build_info.h"
#include "cmd/ostrel/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-v" || a == "--version") {
      std::fputs(ostrel::cmd::VersionText().c_str(), stdout);
      return 0;
    }
  }
  std::fputs("Usage: ostrel [options] <command>\n\n  -v, --version   print version\n", stderr);
  return 2;
}
