#include "lodestack/check.h"

#include <fmt/format.h>

#include "lodestack/bucket.h"
#include "lodestack/db.h"
#include "lodestack/internal/common/verify.h"
#include "lodestack/tx.h"

namespace ostrel::lodestack {

using internal::common::Page;
using internal::common::Panic;
using internal::common::Panicf;
using internal::common::Pgid;
using internal::common::Pgids;

namespace {
std::string FormatPath(const std::vector<Pgid>& path) {
  return fmt::format("[{}]", fmt::join(path, " "));
}
}  // namespace

std::string KeyToString(std::string_view key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * key.size());
  for (unsigned char c : key) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void Checker::report(std::string text) {
  if (!problem_) problem_ = std::move(text);
}

void Checker::recursivelyCheckBucket(Bucket* b) {
  // An inline bucket owns no pages.
  if (b->header().root == 0) return;
  checkInvariantProperties(b->header().root);
  if (stopped()) return;
  b->ForEachBucket([&](std::string_view name) {
    recursivelyCheckBucket(b->NestedBucket(name));
    return stopped() ? base::Error::New("stopped") : base::Error();
  });
}

void Checker::checkInvariantProperties(Pgid root) {
  Path path{root};
  forEachPage(path);
  if (stopped()) return;
  recursivelyCheckPageKeyOrder(root);
}

void Checker::forEachPage(Path& path) {
  Page p = tx_.page(path.back());
  verifyPageReachable(p, tx_.meta_.pgid, path);
  // Stop at once: a page reached twice may be a cycle.
  if (stopped()) return;
  if (!p.IsBranch()) return;
  for (size_t i = 0; i < p.Count(); i++) {
    path.push_back(p.BranchPageElement(i).pgid);
    forEachPage(path);
    path.pop_back();
    if (stopped()) return;
  }
}

void Checker::verifyPageReachable(const Page& p, Pgid hwm, const Path& path) {
  Pgid id = p.Id();
  if (id > hwm)
    report(fmt::format("page {}: out of bounds: {} (stack: {})", id, hwm, FormatPath(path)));
  for (Pgid i = id; i <= id + p.Overflow(); i++) {
    if (reachable_.count(i)) {
      report(fmt::format("page {}: multiple references (stack: {})", i, FormatPath(path)));
    }
    reachable_[i] = id;
  }
  if (!p.IsBranch() && !p.IsLeaf()) {
    report(fmt::format("page {}: invalid type: {} (stack: {})", id, p.Typ(), FormatPath(path)));
  }
}

void Checker::recursivelyCheckPageKeyOrder(Pgid root) {
  checkPageKeyOrder(root, std::nullopt, std::nullopt, {});
}

std::optional<std::string_view> Checker::checkPageKeyOrder(Pgid pgid,
                                                           std::optional<std::string_view> low,
                                                           std::optional<std::string_view> high,
                                                           Path path) {
  Page p = tx_.page(pgid);
  path.push_back(pgid);
  if (p.IsLeaf()) {
    std::optional<std::string_view> running = low;
    for (size_t i = 0; i < p.Count(); i++) {
      std::string_view k = p.LeafPageElement(i).key;
      verifyKeyOrder(pgid, "leaf", i, k, running, high, path);
      running = k;
    }
    if (p.Count() == 0) return std::nullopt;
    return running;
  }
  if (p.IsBranch()) {
    std::optional<std::string_view> running = low;
    for (size_t i = 0; i < p.Count() && !stopped(); i++) {
      auto e = p.BranchPageElement(i);
      verifyKeyOrder(e.pgid, "branch", i, e.key, running, high, path);
      std::optional<std::string_view> next = high;
      if (i + 1 < p.Count()) next = p.BranchPageElement(i + 1).key;
      running = checkPageKeyOrder(e.pgid, e.key, next, path);
    }
    if (p.Count() == 0) return std::nullopt;
    return running;
  }
  report(fmt::format("unexpected page type (flags: {:x}) for pgId:{}", p.Flags(), pgid));
  return std::nullopt;
}

void Checker::verifyKeyOrder(Pgid pgid, std::string_view kind, size_t index, std::string_view key,
                             std::optional<std::string_view> prev,
                             std::optional<std::string_view> high, const Path& path) {
  if (index == 0 && prev && *prev > key) {
    report(fmt::format(
        "the first key[{}]=(hex){} on {} page({}) needs to be >= the key in the ancestor ({}). "
        "Stack: {}",
        0, KeyToString(key), kind, pgid, KeyToString(*prev), FormatPath(path)));
  }
  if (index > 0 && prev) {
    if (*prev > key) {
      report(fmt::format(
          "key[{}]=(hex){} on {} page({}) needs to be > (found <) than previous element (hex){}. "
          "Stack: {}",
          index, KeyToString(key), kind, pgid, KeyToString(*prev), FormatPath(path)));
    } else if (*prev == key) {
      report(fmt::format(
          "key[{}]=(hex){} on {} page({}) needs to be > (found =) than previous element (hex){}. "
          "Stack: {}",
          index, KeyToString(key), kind, pgid, KeyToString(*prev), FormatPath(path)));
    }
  }
  if (high && key >= *high) {
    report(fmt::format(
        "key[{}]=(hex){} on {} page({}) needs to be < than key of the next element in ancestor "
        "(hex){}. Pages stack: {}",
        index, KeyToString(key), kind, pgid, KeyToString(*high), FormatPath(path)));
  }
}

Pgids DB::freepages() {
  auto tx = beginTx();
  if (!tx) Panic("freepages: failed to open read only tx");
  Checker ck(**tx);
  ck.recursivelyCheckBucket((*tx)->root_);
  if (ck.problem()) Panicf("freepages: failed to get all reachable pages ({})", *ck.problem());
  Pgids fids;
  for (Pgid i = 2; i < (*tx)->meta_.pgid; i++) {
    if (!ck.reachable().count(i)) fids.push_back(i);
  }
  if ((*tx)->Rollback()) Panic("freepages: failed to rollback tx");
  return fids;
}

}  // namespace ostrel::lodestack
