// Facts about the running executable, from the build information it carries.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace ostrel::internal::sys {

struct BinaryInfo {
  std::string Version;   // the commit time with ":" replaced by "-"
  std::string CommitID;  // the full revision
  std::string Runtime;   // the run-time libraries' versions
  bool FIPS140 = false;  // the cryptographic platform runs in FIPS 140-3 mode
  std::string Compiler;
};

// Computed on the first call; every call returns the same result. Fields the
// build did not record read "<unknown>". Thread-safe.
const std::pair<BinaryInfo, base::Error>& ReadBinaryInfo();

}  // namespace ostrel::internal::sys
