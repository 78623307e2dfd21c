/*
 * Gives tests throwaway directories inside a shared scratch directory, plus whole-file read and
 * write helpers that throw on failure. The first call to ScratchDir either adopts the directory
 * named in the environment or makes one and exports its path, so that child processes can adopt it
 * in turn. Each TempDir then makes a uniquely named directory below it and removes that tree in
 * its destructor.
 */
#include "internal/testkit/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel::internal::testkit {
namespace {

constexpr const char* kScratchVar = "OSTREL_TEST_SCRATCH";

// Owned by the process that made it; a child that inherits the variable
// leaves the directory to its parent.
struct Scratch {
  std::string path;
  pid_t owner = -1;  // a forked child that exits normally must not remove it
  Scratch() {
    // An empty value counts as unset, so a parent can blank the variable to give a child its own
    // scratch directory.
    if (const char* p = std::getenv(kScratchVar); p && *p && std::filesystem::is_directory(p)) {
      path = p;
      return;
    }
    std::string t = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("testkit: mkdtemp failed");
    path = t;
    owner = ::getpid();
    ::setenv(kScratchVar, path.c_str(), 1);
  }
  ~Scratch() {
    // An adopted directory leaves owner at -1, which no process id equals.
    if (owner != ::getpid()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::string& ScratchDir() {
  static Scratch s;
  return s.path;
}

TempDir::TempDir(std::string_view prefix) {
  std::string t = ScratchDir() + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("testkit: mkdtemp failed");
  path_ = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string TempDir::Write(std::string_view name, std::string_view data, mode_t mode) const {
  std::string p = *this / name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  WriteFile(p, data, mode);
  return p;
}

void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // The umask can narrow the mode here, 0640 to 0600 under 077, and an existing file keeps its old
  // mode; hence the fchmod after it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("testkit: cannot create " + path);
  ::fchmod(fd, mode);
  // A write may take only part: if 4 of 10 bytes go, the next pass sends 6 from offset 4.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("testkit: cannot write " + path);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("testkit: cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace ostrel::internal::testkit
