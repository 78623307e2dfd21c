// The in-memory element of a branch or leaf and its page codec.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lodestack/internal/common/page.h"
#include "lodestack/internal/common/types.h"

namespace ostrel::lodestack::internal::common {

// flags: the leaf element flags (0 in branches); pgid: the child in branches
// (0 in leaves). key and value refer to bytes the Inode does not own.
struct Inode {
  uint32_t flags = 0;
  Pgid pgid = 0;
  std::string_view key;
  std::string_view value;
};

using Inodes = std::vector<Inode>;

// One Inode per element: the leaf form for a page whose flags are exactly leaf,
// the branch form otherwise. Keys and values refer into the page.
Inodes ReadInodeFromPage(const Page& p);

// Writes the elements and their data behind the header of p, whose flags are
// already set; returns the bytes used, 16 + 16 n + the key and value sizes.
uint32_t WriteInodeToPage(const Inodes& inodes, Page p);

}  // namespace ostrel::lodestack::internal::common
