// The manual pages and release notes carried inside the executable, as a
// read-only tree of files ("man/server.man", "man/changelog/latest.man").
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::cmd {

// A read-only file tree. Paths are relative, "/"-separated, without "." or
// ".." parts.
class FileTree {
 public:
  virtual ~FileTree() = default;
  // The names of the files and directories directly in dir, sorted; a
  // directory's name ends in "/". A missing directory fails as not existing.
  virtual base::Result<std::vector<std::string>> List(std::string_view dir) const = 0;
  // A file's content; a missing file fails as not existing.
  virtual base::Result<std::string_view> Read(std::string_view path) const = 0;
};

// A tree over files sorted by path; the texts must outlive the tree.
class SortedTree final : public FileTree {
 public:
  struct File {
    std::string_view Path;
    std::string_view Content;
  };
  explicit SortedTree(std::span<const File> files) : files_(files) {}
  base::Result<std::vector<std::string>> List(std::string_view dir) const override;
  base::Result<std::string_view> Read(std::string_view path) const override;

 private:
  std::span<const File> files_;
};

// The embedded tree.
const FileTree& ManFiles();

// The manual page of a command: "man/<name>.man" of ManFiles.
base::Result<std::string_view> ReadManPage(std::string_view name);

}  // namespace ostrel::cmd
