#include "internal/crypto/x5O9/stat.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/os_error.h"

namespace ostrel::internal::crypto::x5O9 {

base::Error Stat(const std::string& cert_file, const std::string& key_file) {
  struct stat cert, key;
  if (::stat(cert_file.c_str(), &cert) != 0) return base::NewPathError("stat", cert_file, errno);
  if (::stat(key_file.c_str(), &key) != 0) return base::NewPathError("stat", key_file, errno);
  if (S_ISDIR(cert.st_mode))
    return base::NewPathError("stat", cert_file, "certificate file is a directory");
  if (S_ISDIR(key.st_mode))
    return base::NewPathError("stat", key_file, "private key file is a directory");
  return {};
}

}  // namespace ostrel::internal::crypto::x5O9
