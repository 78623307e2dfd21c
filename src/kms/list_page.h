// One page of a listing: the rule by which every list command cuts its
// answer out of a stream of stored names.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/kms/list_request.h"

namespace ostrel::kms {

// Most items of one page, also when the request asks for none or more.
inline constexpr size_t kMaxListItems = 1000;
// What the encoded items of one page may take, unless one item alone is more.
inline constexpr size_t kListByteBudget = 1048576;

template <class Item>
struct Page {
  std::vector<Item> Items;
  // The first name not returned; empty when nothing is left.
  std::string ContinueAt;
};

// Where a listing starts: ContinueAt, else Prefix (both may be empty).
inline std::string_view listStart(const sdk::kms::ListRequest& req) {
  return req.ContinueAt.empty() ? std::string_view(req.Prefix) : std::string_view(req.ContinueAt);
}

// The room an item of s bytes takes in a repeated message field: tag, length
// varint and the bytes.
inline size_t listItemCost(size_t s) {
  size_t n = 1;
  for (size_t v = s; v >= 0x80; v >>= 7) ++n;
  return s + n + 1;
}

// Reads stream, a one-pass sequence run as stream(visit) that calls
// visit(entry*, {}) for each (name, value) entry in name order and
// visit(nullptr, err) once for a failure; visit answers false to stop it (a
// db::Seq is one). convert makes an Item of an entry or skips it (nullopt);
// it must copy what it keeps, since the entry may be reused. A failed entry
// or an ended context gives that error and no partial page. Skipped entries
// count nowhere and never become the continue-at name.
template <class Item, class Stream, class Convert>
base::Result<Page<Item>> listPage(const base::Context& ctx, const Stream& stream,
                                  const sdk::kms::ListRequest& req, size_t budget,
                                  Convert&& convert) {
  const size_t limit = req.Limit > 0 && static_cast<uint64_t>(req.Limit) < kMaxListItems
                           ? static_cast<size_t>(req.Limit)
                           : kMaxListItems;
  Page<Item> page;
  base::Error failed;
  size_t total = 0;
  stream([&](auto* e, const base::Error& err) -> bool {
    if (err) {
      failed = err;
      return false;
    }
    if (base::Error done = ctx.Err()) {
      failed = done;
      return false;
    }
    const std::string& name = e->Key;
    if (!req.Prefix.empty() && !std::string_view(name).starts_with(req.Prefix)) return false;
    std::optional<Item> item = convert(*e);
    if (!item) return true;
    if (page.Items.size() >= limit) {
      page.ContinueAt = name;
      return false;
    }
    const size_t cost = listItemCost(item->ByteSizeLong());
    if (!page.Items.empty() && total + cost > budget) {
      page.ContinueAt = name;
      return false;
    }
    total += cost;
    page.Items.push_back(std::move(*item));
    return true;
  });
  if (failed) return base::Fail(std::move(failed));
  return page;
}

}  // namespace ostrel::kms
