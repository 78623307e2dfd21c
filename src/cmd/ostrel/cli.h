// What every command of the tool shares: styles, error exits, the common flags
// and the manual page printer.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.h"
#include "cmd/ostrel/flag/flag_set.h"

namespace ostrel::cmd {

// True when standard output and standard error are both consoles; fixed by
// InitStyles.
bool isTerminal();

// Computes isTerminal from the two streams and fixes the style codes from it
// and the colour variables (NO_COLOR, CLICOLOR, CLICOLOR_FORCE). Called once
// at start; SetStyles is the same for a given answer, for tests.
void InitStyles();
void SetStyles(bool terminal, bool colorDisabled);
// Whether the environment disables colour.
bool ColorDisabled();

std::string Bold(std::string_view s);
std::string Dim(std::string_view s);
std::string Underline(std::string_view s);
std::string Red(std::string_view s);
std::string Blue(std::string_view s);
std::string Green(std::string_view s);
std::string Yellow(std::string_view s);

// Writes text to the stream, flushes both streams and ends the process with
// status.
[[noreturn]] void ExitWith(int status, std::FILE* stream, std::string_view text);

namespace detail {

template <class T>
constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
void printOne(std::string& out, const T& v) {
  if constexpr (isText<T>) out += std::string_view(v);
  else fmt::format_to(std::back_inserter(out), "{}", v);
}

[[noreturn]] void exitError(const base::Error& err);

}  // namespace detail

// Prints "Error: " and the values as a plain print would (a blank only between
// two values of which neither is a text) on standard error and ends with
// status 1. A single error made by base::Join prints one "Error: " line per
// joined error, on standard output.
template <class... Args>
[[noreturn]] void Exit(const Args&... args) {
  if constexpr (sizeof...(Args) == 1 && (std::is_same_v<Args, base::Error> && ...)) {
    detail::exitError(args...);
  } else {
    std::string out = Red("Error: ");
    bool prevText = true;
    bool first = true;
    auto one = [&](const auto& v) {
      constexpr bool text = detail::isText<std::decay_t<decltype(v)>>;
      if (!first && !text && !prevText) out += ' ';
      detail::printOne(out, v);
      prevText = text;
      first = false;
    };
    (one(args), ...);
    out += '\n';
    ExitWith(1, stderr, out);
  }
}

// Prints "Error: " and the formatted text on standard error and ends with
// status 1.
template <class... Args>
[[noreturn]] void Exitf(fmt::format_string<Args...> f, Args&&... args) {
  ExitWith(1, stderr, Red("Error: ") + fmt::format(f, std::forward<Args>(args)...) + "\n");
}

// Ends the process with status 2, printing nothing, when err's chain holds the
// cancellation of a context (the interrupt); returns otherwise.
void ExitIfCanceled(const base::Error& err);

// Writes a manual page to standard output unchanged.
void printManPage(std::string_view page);

// The common flags, with their environment defaults read now.
void flagsAPIKey(flag::FlagSet& fs, std::string& v);
void flagsEnclave(flag::FlagSet& fs, std::string& v);
void flagsInsecureSkipVerify(flag::FlagSet& fs, bool& v);
void flagsOutputJSON(flag::FlagSet& fs, bool& v);

// Registers --help (long form only, no usage text); each command does so after
// its own flags.
void flagsHelp(flag::FlagSet& fs, bool& v);

// Parses a command's arguments by the common rules: after "-h" (the short
// usage is written) it returns false and the handler returns; another failure
// goes to Exit; with --help set it prints the manual page of the command named
// like the flag set and returns false. True: go on with fs.Args().
bool parseFlags(flag::FlagSet& fs, const bool& help, std::span<const std::string> args);

// The user's home directory: $HOME, or "$HOME is not defined" when it is
// unset or empty.
base::Result<std::string> HomeDir();

// A secret-looking text as it may be shown: "k1:"-"k4:" and "hsm:" texts show
// as their part up to the first ":" followed by "***"; others unchanged.
std::string MaskSecret(std::string_view s);

}  // namespace ostrel::cmd
