#include "internal/testkit/tools.h"

#include <cstdlib>
#include <filesystem>

namespace ostrel::internal::testkit {

std::string OpenSSLCommand() {
  std::string cache;
  if (const char* c = std::getenv("OSTREL_CACHE"))
    cache = c;
  else if (const char* x = std::getenv("XDG_CACHE_HOME"))
    cache = std::string(x) + "/ostrel";
  else if (const char* h = std::getenv("HOME"))
    cache = std::string(h) + "/.cache/ostrel";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(cache, ec)) {
    if (e.path().filename().string().starts_with("openssl-3.") &&
        std::filesystem::exists(e.path() / "bin/openssl")) {
      return "LD_LIBRARY_PATH=" + (e.path() / "lib").string() + " " +
             (e.path() / "bin/openssl").string();
    }
  }
  return "";
}

}  // namespace ostrel::internal::testkit
