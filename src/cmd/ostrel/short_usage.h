// The short usage texts that "-h" prints.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/ostrel/flag/flag_set.h"

namespace ostrel::cmd {

// An option text and its description; a "\n" in the description starts its
// second line.
using usageOption = std::pair<std::string_view, std::string_view>;

inline constexpr usageOption kOptAPIKey{"-a, --api-key KEY",
                                        "API key to authenticate to the KMS cluster.\n"
                                        "Defaults to $VARROK_KMS_API_KEY."};
inline constexpr usageOption kOptInsecure{"-k, --insecure", "Skip server certificate verification."};
inline constexpr usageOption kOptJSON{"--json", "Print output in JSON format."};

// "Usage:", the synopsis lines, an empty line, "Options:" and the option
// lines: the option text from column 5 (9 without a short form) padded to 32
// characters, then the description.
std::string shortUsage(std::initializer_list<std::string_view> synopsis,
                       std::initializer_list<usageOption> options);

// Makes "-h" write the text to standard output.
inline void setShortUsage(flag::FlagSet& fs, std::string text) {
  fs.SetUsage([text = std::move(text)] { std::fwrite(text.data(), 1, text.size(), stdout); });
}

}  // namespace ostrel::cmd
