// Whether a certificate and private-key file pair is there to be read.
#pragma once

#include <string>

#include "base/error.h"

namespace ostrel::internal::crypto::x5O9 {

// No error when both paths exist and neither is a directory. Otherwise the
// first failure, the certificate checked first: the stat error of either path
// (base::IsNotExist tells a missing file), or a path error of operation
// "stat" with "certificate file is a directory" / "private key file is a
// directory".
base::Error Stat(const std::string& cert_file, const std::string& key_file);

}  // namespace ostrel::internal::crypto::x5O9
