/*
 * Prepares files and threads for work under other uids. ReachableCopy places an executable and
 * relies on OpenForAll to open its directory and the parents, while AsClient changes only the
 * calling thread. Steps done before a failure stay done.
 */
#include "kms/clustertest/users.h"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ostrel::kms::clustertest {

namespace fs = std::filesystem;

base::Error OpenForAll(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return base::Errorf("clustertest: {}: {}", path, ec.message());
  bool first = true;
  for (; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return base::Errorf("clustertest: stat {}", p.string());
    // Directories get read and search for group and others, so 0700 becomes 0755; the starting
    // file gets read only, so 0600 becomes 0644.
    mode_t want = S_ISDIR(st.st_mode) ? (S_IXOTH | S_IROTH | S_IXGRP | S_IRGRP)
                                      : (first ? (S_IROTH | S_IRGRP) : 0);
    if ((st.st_mode & want) != want && ::chmod(p.c_str(), (st.st_mode & 07777) | want) != 0)
      return base::Errorf("clustertest: chmod {}: {}", p.string(), std::strerror(errno));
    first = false;
  }
  return {};
}

base::Result<std::string> ReachableCopy(const std::string& exe, const std::string& dir) {
  fs::path to = fs::path(dir) / fs::path(exe).filename();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Errorf("clustertest: mkdir {}: {}", dir, ec.message()));
  // A link cannot be made over an existing name, so an earlier copy goes first; copying is the
  // fallback when linking fails, for instance across file systems.
  fs::remove(to, ec);
  fs::create_hard_link(exe, to, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(exe, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::Fail(base::Errorf("clustertest: copy {}: {}", exe, ec.message()));
  }
  if (::chmod(to.c_str(), 0755) != 0)
    return base::Fail(base::Errorf("clustertest: chmod {}: {}", to.string(), std::strerror(errno)));
  if (base::Error err = OpenForAll(dir)) return base::Fail(err);
  return to.string();
}

void AsClient() {
  // The raw call: glibc's setfsuid is per thread already, but say so.
  ::syscall(SYS_setfsuid, kClientUID);
}

}  // namespace ostrel::kms::clustertest
