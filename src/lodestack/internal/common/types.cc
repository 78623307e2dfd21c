/*
 * Sorts and merges page id lists. Merge allocates the result and leaves the work to Mergepgids,
 * which needs both inputs ascending.
 */
#include "lodestack/internal/common/types.h"

#include <algorithm>

#include "lodestack/internal/common/verify.h"

namespace ostrel::lodestack::internal::common {

void SortPgids(Pgids& ids) { std::sort(ids.begin(), ids.end()); }

Pgids Merge(const Pgids& a, const Pgids& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  Pgids merged(a.size() + b.size());
  Mergepgids(merged, a, b);
  return merged;
}

void Mergepgids(std::span<Pgid> dst, std::span<const Pgid> a, std::span<const Pgid> b) {
  if (dst.size() < a.size() + b.size()) {
    Panicf("mergepgids bad len {} < {} + {}", dst.size(), a.size(), b.size());
  }
  if (a.empty()) {
    std::copy(b.begin(), b.end(), dst.begin());
    return;
  }
  if (b.empty()) {
    std::copy(a.begin(), a.end(), dst.begin());
    return;
  }
  auto out = dst.begin();
  std::span<const Pgid> lead = a, follow = b;
  if (b[0] < a[0]) std::swap(lead, follow);
  // Copies from lead up to follow's first id, then swaps roles. {1,2,7} and {3,8} give 1 2, then
  // 3, then 7, and the final copy adds 8. follow is never empty here, because the loop breaks once
  // lead is used up.
  while (!lead.empty()) {
    size_t n = std::upper_bound(lead.begin(), lead.end(), follow[0]) - lead.begin();
    out = std::copy(lead.begin(), lead.begin() + n, out);
    if (n >= lead.size()) break;
    std::span<const Pgid> rest = lead.subspan(n);
    lead = follow;
    follow = rest;
  }
  std::copy(follow.begin(), follow.end(), out);
}

}  // namespace ostrel::lodestack::internal::common
