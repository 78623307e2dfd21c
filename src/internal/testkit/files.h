// Scratch directories and files of tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace ostrel::internal::testkit {

// A fresh directory, removed with everything in it when the object goes.
// Not copyable. All of a test process's directories sit in one scratch
// directory of that process, which it removes at exit: the child of a death
// test (which ends without running destructors, and in the "threadsafe"
// style runs the test again from its start) makes its directories there too,
// and they go with the parent's.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ostrel");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;
  // Writes data to name in the directory (parents made) and returns its path.
  std::string Write(std::string_view name, std::string_view data, mode_t mode = 0600) const;

 private:
  std::string path_;
};

// The process's scratch directory (made at first use, removed at exit;
// inherited by child processes through OSTREL_TEST_SCRATCH).
const std::string& ScratchDir();

// Writes data to path, replacing it, with mode.
void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);
std::string ReadFile(const std::string& path);

}  // namespace ostrel::internal::testkit
