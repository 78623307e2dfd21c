// The text of the abort report, apart from ending the process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::internal::assert::detail {

// The report for message and the stack pcs (innermost first, at most 32
// printed): message, frame lines, an empty line, and the build, run-time,
// process and time lines.
std::string Report(std::string_view message, std::span<const uintptr_t> pcs);

// A source path as the report prints it: relative to the project's source root
// for our own files, else the part after the last "/src/", else unchanged.
std::string ShortPath(std::string_view path);

}  // namespace ostrel::internal::assert::detail
