/*
 * Holds what the commands share: text styles, process exits, common flags and a few helpers. The
 * colour and weight functions read g_styles, so they return plain text until SetStyles has filled
 * it, usually through InitStyles. Error exits end in ExitWith, which flushes the streams and
 * settles the final status.
 */
#include "cmd/ostrel/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/context.h"
#include "cmd/ostrel/man.h"

namespace ostrel::cmd {

namespace {

// A null code means that the style is off, and style then returns the text unchanged.
struct Styles {
  bool terminal = false;
  const char* bold = nullptr;
  const char* dim = nullptr;
  const char* underline = nullptr;
  const char* red = nullptr;
  const char* blue = nullptr;
  const char* green = nullptr;
  const char* yellow = nullptr;
};

Styles g_styles;

std::string style(const char* code, std::string_view s) {
  if (!code) return std::string(s);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, s);
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool isTerminal() { return g_styles.terminal; }

// A non-empty NO_COLOR wins over everything. CLICOLOR=0 disables colour unless CLICOLOR_FORCE is
// non-empty and not "0", so CLICOLOR=0 with CLICOLOR_FORCE=1 keeps it.
bool ColorDisabled() {
  if (!envOrEmpty("NO_COLOR").empty()) return true;
  const char* force = std::getenv("CLICOLOR_FORCE");
  const bool forced = force && *force && std::string_view(force) != "0";
  return envOrEmpty("CLICOLOR") == "0" && !forced;
}

void SetStyles(bool terminal, bool colorDisabled) {
  // Starting from an empty set keeps codes of an earlier call from surviving.
  g_styles = Styles{};
  g_styles.terminal = terminal;
  if (!terminal) return;
  g_styles.bold = "1";
  g_styles.dim = "2";
  g_styles.underline = "4";
  // Disabling colour still leaves bold, dim and underline, which are set above.
  if (colorDisabled) return;
  g_styles.red = "31";
  g_styles.blue = "34";
  g_styles.green = "32";
  g_styles.yellow = "33";
}

void InitStyles() { SetStyles(::isatty(1) == 1 && ::isatty(2) == 1, ColorDisabled()); }

std::string Bold(std::string_view s) { return style(g_styles.bold, s); }
std::string Dim(std::string_view s) { return style(g_styles.dim, s); }
std::string Underline(std::string_view s) { return style(g_styles.underline, s); }
std::string Red(std::string_view s) { return style(g_styles.red, s); }
std::string Blue(std::string_view s) { return style(g_styles.blue, s); }
std::string Green(std::string_view s) { return style(g_styles.green, s); }
std::string Yellow(std::string_view s) { return style(g_styles.yellow, s); }

void ExitWith(int status, std::FILE* stream, std::string_view text) {
  // A result that never reached standard output (a full disk, a closed
  // descriptor) is no success: a captured key would be silently empty.
  errno = 0;
  int lost = 0;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size() &&
      stream == stdout)
    lost = errno;
  // Buffered output often fails only here, and this also covers text that was written before the
  // call. The first errno is kept.
  if (std::fflush(stdout) != 0 && lost == 0) lost = errno;
  // An earlier failed write may have left only the stream's error flag, with its errno long
  // overwritten, so a general I/O error stands in.
  if (lost == 0 && std::ferror(stdout) != 0) lost = EIO;
  // A status that already reports failure is kept, without a second message.
  if (lost != 0 && status == 0) {
    const std::string msg =
        Red("Error: ") + "write /dev/stdout: " + std::strerror(lost) + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    status = 1;
  }
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers and leaves stdio buffers alone, so both flushes
  // must come first.
  std::_Exit(status);
}

void detail::exitError(const base::Error& err) {
  // A join that has been wrapped is no longer joined and prints as one message on standard error.
  if (err.IsJoined()) {
    std::string out;
    for (const base::Error& e : err.Causes()) out += Red("Error: ") + e.Message() + "\n";
    ExitWith(1, stdout, out);
  }
  ExitWith(1, stderr, Red("Error: ") + err.Message() + "\n");
}

void ExitIfCanceled(const base::Error& err) {
  if (err && base::Is(err, base::Canceled())) ExitWith(2, stdout, "");
}

void printManPage(std::string_view page) {
  std::fwrite(page.data(), 1, page.size(), stdout);
}

void flagsAPIKey(flag::FlagSet& fs, std::string& v) {
  fs.String(&v, "api-key", 'a', envOrEmpty("VARROK_KMS_API_KEY"),
            "API key to authenticate to the KMS cluster");
}

void flagsEnclave(flag::FlagSet& fs, std::string& v) {
  fs.String(&v, "enclave", 'e', envOrEmpty("VARROK_KMS_ENCLAVE"), "Operate within an enclave");
}

void flagsInsecureSkipVerify(flag::FlagSet& fs, bool& v) {
  fs.Bool(&v, "insecure", 'k', false, "Skip server certificate verification");
}

void flagsOutputJSON(flag::FlagSet& fs, bool& v) {
  fs.Bool(&v, "json", 0, false, "Print output in JSON format");
}

void flagsHelp(flag::FlagSet& fs, bool& v) { fs.Bool(&v, "help", 0, false, ""); }

// help must be the variable given to flagsHelp: it is a reference because its value is read only
// after Parse has set it.
bool parseFlags(flag::FlagSet& fs, const bool& help, std::span<const std::string> args) {
  if (base::Error err = fs.Parse(args)) {
    if (base::Is(err, flag::ErrHelp())) return false;
    Exit(err);
  }
  if (help) {
    auto page = ReadManPage(fs.Name());
    if (!page) Exit(page.error());
    printManPage(*page);
    return false;
  }
  return true;
}

base::Result<std::string> HomeDir() {
  std::string home = envOrEmpty("HOME");
  if (home.empty()) return base::Fail(base::Error::New("$HOME is not defined"));
  return home;
}

// A text with none of these prefixes comes back in full, so a new kind of secret needs its prefix
// added here.
std::string MaskSecret(std::string_view s) {
  for (std::string_view p : {"k1:", "k2:", "k3:", "k4:", "hsm:"})
    if (s.starts_with(p)) return std::string(p) + "***";
  return std::string(s);
}

}  // namespace ostrel::cmd
