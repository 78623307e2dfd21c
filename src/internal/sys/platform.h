// The platform and toolchain this executable was built for, as short words
// for version texts: "linux", "amd64", "gcc-12.2.0".
#pragma once

#include <string_view>

namespace ostrel::internal::sys {

// The operating system: "linux", or "unknown".
std::string_view OS();
// The processor architecture: "amd64", "arm64", "386", "arm", "riscv64", or "unknown".
std::string_view Arch();
// The compiler's name and version joined by "-": "gcc-12.2.0", "clang-14.0.6".
std::string_view Compiler();
// The C++ runtime library in one word: "libstdc++-20230528".
std::string_view Runtime();

}  // namespace ostrel::internal::sys
