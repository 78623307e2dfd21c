// The reachable-page scan: walks every bucket's page tree, checking that no
// page is reached twice, none lies beyond the high-water mark, every page is a
// branch or a leaf and keys are in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lodestack/internal/common/page.h"

namespace ostrel::lodestack {

class Bucket;
class Tx;

// Lower-case hexadecimal, two digits per byte.
std::string KeyToString(std::string_view key);

// One walk over a transaction's buckets. Stops at the first problem.
class Checker {
 public:
  // A strict walk (for files from elsewhere) reports, instead of stopping
  // the process, a page outside the file or the high-water mark, one whose
  // header does not carry its id, or an overflow span past either end; its
  // key-order problems name no key.
  explicit Checker(Tx& tx, bool strict = false) : tx_(tx), strict_(strict) {}

  // Walks the bucket and every bucket nested in it.
  void recursivelyCheckBucket(Bucket* b);

  // The first problem found, if any.
  const std::optional<std::string>& problem() const { return problem_; }
  // Page id -> the id of the page record that reaches it.
  const std::unordered_map<internal::common::Pgid, internal::common::Pgid>& reachable() const {
    return reachable_;
  }

 private:
  using Path = std::vector<internal::common::Pgid>;

  void checkInvariantProperties(internal::common::Pgid root);
  bool pageInside(internal::common::Pgid id, uint16_t flags, const Path& path);
  friend class DB;
  void forEachPage(Path& path);
  void verifyPageReachable(const internal::common::Page& p, internal::common::Pgid hwm,
                           const Path& path);
  void recursivelyCheckPageKeyOrder(internal::common::Pgid root);
  std::optional<std::string_view> checkPageKeyOrder(internal::common::Pgid pgid,
                                                    std::optional<std::string_view> low,
                                                    std::optional<std::string_view> high,
                                                    Path path);
  void verifyKeyOrder(internal::common::Pgid pgid, std::string_view kind, size_t index,
                      std::string_view key, std::optional<std::string_view> prev,
                      std::optional<std::string_view> high, const Path& path);
  void report(std::string text);
  bool stopped() const { return problem_.has_value(); }

  Tx& tx_;
  bool strict_;
  std::unordered_map<internal::common::Pgid, internal::common::Pgid> reachable_;
  std::unordered_set<internal::common::Pgid> freed_;
  std::optional<std::string> problem_;
};

}  // namespace ostrel::lodestack
