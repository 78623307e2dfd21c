/*
 * Builds a certificate store from the system's default paths and from PEM files. ReadCertPool
 * starts with the system pool, opens the path and branches on its type: a directory has its
 * entries passed to addFile one by one, anything else goes there directly. addFile reads the text
 * and gives it to AppendCertsFromPEM, which decodes the blocks and adds them through AddCert. The
 * first file that fails ends the read, and the partly filled pool is dropped.
 */
#include "internal/crypto/x5O9/cert_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/os_error.h"
#include "internal/crypto/x5O9/files.h"
#include "internal/crypto/x5O9/pem.h"

namespace ostrel::internal::crypto::x5O9 {
namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

base::Error addFile(CertPool& pool, const std::string& path) {
  auto data = readFile(path);
  if (!data) return data.error();
  if (!pool.AppendCertsFromPEM(*data))
    return base::Errorf("mtls: failed to add CA certificate '{}'", path);
  return {};
}

}  // namespace

CertPool::CertPool() : store_(X509_STORE_new()) {}

CertPool CertPool::System() {
  CertPool pool;
  if (X509_STORE_set_default_paths(pool.store_.get()) != 1) {
    ERR_clear_error();
    // A fresh store replaces the one whose setup failed, so nothing half-configured stays in use.
    pool = CertPool();
  }
  return pool;
}

void CertPool::AddCert(X509* cert) {
  // A duplicate is not an error: the store keeps one copy.
  X509_STORE_add_cert(store_.get(), cert);
  ERR_clear_error();
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool added = false;
  std::string_view rest = pem;
  while (auto block = decodePEM(rest, rest, /*skip_text=*/true)) {
    if (block->Type != "CERTIFICATE" || !block->Headers.empty()) continue;
    const unsigned char* p = block->Bytes.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->Bytes.size())));
    // d2i_X509 moves p past what it parsed, so a p short of the end means trailing bytes, and the
    // block is skipped like an unparseable one.
    if (!cert || p != block->Bytes.data() + block->Bytes.size()) {
      ERR_clear_error();
      continue;
    }
    AddCert(cert.get());
    added = true;
  }
  return added;
}

base::Result<CertPool> ReadCertPool(const std::string& path) {
  CertPool pool = CertPool::System();
  if (path.empty()) return pool;

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(base::NewPathError("stat", path, err));
  }
  if (!S_ISDIR(st.st_mode)) {
    ::close(fd);
    if (base::Error err = addFile(pool, path)) return base::Fail(err);
    return pool;
  }

  // On success the stream owns fd and closedir closes it; on failure fd must still be closed here.
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::NewPathError("open", path, err));
  }
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, zeroed beforehand, tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return base::Fail(base::NewPathError("readdirent", path, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string file = prefix + e->d_name;
    // Like a directory listing's entry type: a link to a directory is not
    // a directory here, and reading it fails.
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report no entry type. lstat does not follow links, so this agrees with the
    // d_type case.
    if (e->d_type == DT_UNKNOWN) {
      struct stat fst;
      is_dir = ::lstat(file.c_str(), &fst) == 0 && S_ISDIR(fst.st_mode);
    }
    if (is_dir) continue;
    if (base::Error err = addFile(pool, file)) return base::Fail(err);
  }
  return pool;
}

}  // namespace ostrel::internal::crypto::x5O9
