/*
 * Serves embedded files from an array sorted by path. Directories exist only as path prefixes, so
 * listing one means finding the first path with its prefix by binary search and walking on while
 * the prefix holds. Reading is a binary search for the exact path and gives back a view of the
 * embedded text. ReadManPage builds a path from a command name and reads it from the one shared
 * tree.
 */
#include "cmd/ostrel/man.h"

#include <algorithm>
#include <cerrno>

#include "base/os_error.h"

namespace ostrel::cmd {

// Generated at build time from the .man files, sorted by path.
extern const SortedTree::File kManFiles[];
extern const size_t kManFileCount;

base::Result<std::vector<std::string>> SortedTree::List(std::string_view dir) const {
  std::string prefix(dir);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The slash keeps "man" from also matching a path such as "manual/x". An empty prefix matches
  // every path and so lists the root.
  if (!prefix.empty()) prefix += '/';
  auto it = std::lower_bound(files_.begin(), files_.end(), prefix,
                             [](const File& f, const std::string& p) { return f.Path < p; });
  std::vector<std::string> names;
  for (; it != files_.end() && it->Path.starts_with(prefix); ++it) {
    std::string_view rest = it->Path.substr(prefix.size());
    size_t slash = rest.find('/');
    std::string name(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    if (names.empty() || names.back() != name) names.push_back(std::move(name));
  }
  // A file's own path given as dir also ends here, since with the slash added it matches nothing.
  // An empty root is no error.
  if (names.empty() && !prefix.empty())
    return base::Fail(base::NewPathError("open", dir, ENOENT));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

base::Result<std::string_view> SortedTree::Read(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.Path < p; });
  if (it == files_.end() || it->Path != path)
    return base::Fail(base::NewPathError("open", path, ENOENT));
  return it->Content;
}

const FileTree& ManFiles() {
  static const SortedTree* tree =
      new SortedTree(std::span<const SortedTree::File>(kManFiles, kManFileCount));
  return *tree;
}

base::Result<std::string_view> ReadManPage(std::string_view name) {
  return ManFiles().Read("man/" + std::string(name) + ".man");
}

}  // namespace ostrel::cmd
