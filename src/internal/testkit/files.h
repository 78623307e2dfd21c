// Scratch directories and files of tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace ostrel::internal::testkit {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. Not copyable.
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

// Writes data to path, replacing it, with mode.
void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);
std::string ReadFile(const std::string& path);

}  // namespace ostrel::internal::testkit
