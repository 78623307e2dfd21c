// Capturing the calling thread's stack cheaply and naming its frames later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::internal::sys {

// Stores return addresses of the calling thread's stack into pcs, innermost
// first, and returns how many. The first is in the function that called
// Callers when skip is 0, in that function's caller when skip is 1, and so
// on. Costs a cached rule and two loads per frame on ordinary stacks (the
// run time's unwinder otherwise), no symbol lookup. Thread-safe.
size_t Callers(size_t skip, std::span<uintptr_t> pcs);

// What is known about one return address.
struct Symbol {
  std::string function;  // the function's name without parameters; empty when unknown
  std::string file;      // the source path; empty when unknown
  int line = 0;
  // The run time's code that starts the process or a thread: a stack walk
  // ends there.
  bool entry = false;
};

// The symbol of a return address from Callers. Looked up once per address and
// kept for the life of the process, so the reference stays valid. Thread-safe.
const Symbol& Symbolize(uintptr_t pc);

// A C++ function name without its parameter list, qualifiers and return type:
// "void ns::f<int>(int) const" gives "ns::f<int>".
std::string TrimFunctionName(std::string_view name);

// The last element of a slash-separated path: trailing slashes are ignored,
// "" gives "." and a path of only slashes gives "/".
std::string_view BaseName(std::string_view path);

}  // namespace ostrel::internal::sys
