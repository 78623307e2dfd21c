/*
 * Finds an openssl command in a cache directory, turns bytes into text that a shell's printf turns
 * back, and runs the command lines built from such pieces.
 */
#include "internal/testkit/tools.h"

#include <sys/wait.h>

#include <cstdio>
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
  // With an error code given, a missing directory makes an empty loop instead of an exception, so
  // the result is "".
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

std::string PrintfEscaped(std::span<const uint8_t> b) {
  std::string esc;
  for (uint8_t c : b) {
    // Three octal digits hold 2, 3 and 3 bits: 0xAB is 171, or 2*64 + 5*8 + 3, and becomes \253.
    // The fixed width keeps a following digit from being read into the escape.
    esc += '\\';
    esc += static_cast<char>('0' + (c >> 6));
    esc += static_cast<char>('0' + (c >> 3 & 7));
    esc += static_cast<char>('0' + (c & 7));
  }
  return esc;
}

int RunCommand(const std::string& line, std::string* out) {
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  // The output is read to its end before pclose waits, or a command that fills the pipe could
  // block for good.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int rc = ::pclose(p);
  if (out) *out = std::move(text);
  // Death by a signal gives -1, while a command the shell cannot find gives the shell's own 127.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace ostrel::internal::testkit
