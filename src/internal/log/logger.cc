/*
 * Fans records out to the handlers and keeps recent ones in the ring. A log call goes through
 * logAt, which tests the floor, then asks the handlers, and only then builds a record for
 * HandlerList::Handle to store and pass on. Add and Remove publish a new list first and recompute
 * the floor after it. Appenders share ringMu_, while SetRecords and Records take it exclusively.
 */
#include "internal/log/logger.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrel::internal::log {

bool HandlerList::anyEnabled(log::Level level) const {
  auto list = Load();
  if (!list) return false;
  for (const auto& h : *list)
    if (h->Enabled(level)) return true;
  return false;
}

base::Error HandlerList::Handle(const Record& r) {
  auto list = Load();
  if (!list) return {};
  base::Error first;
  bool kept = false;
  for (const auto& h : *list) {
    // Asked again here because a threshold may have moved since logAt looked, and direct callers
    // of Handle have not asked at all.
    if (!h->Enabled(r.Level)) continue;
    // Stored once, before the first enabled handler runs, so a handler's error does not keep the
    // record out of the ring.
    if (!kept) {
      keep(r);
      kept = true;
    }
    base::Error err = h->Handle(r);
    if (err && !first) first = std::move(err);
  }
  return first;
}

bool HandlerList::Add(std::shared_ptr<Handler> h) {
  if (!h || h.get() == this) return false;
  auto cur = Load();
  // The weak exchange may also fail spuriously; either way the duplicate check and the copy run
  // again on the fresh cur.
  for (;;) {
    std::shared_ptr<const List> next;
    if (!cur) {
      next = std::make_shared<const List>(List{h});
    } else {
      for (const auto& x : *cur)
        if (x == h) return false;
      auto l = std::make_shared<List>();
      l->reserve(cur->size() + 1);
      l->push_back(h);
      l->insert(l->end(), cur->begin(), cur->end());
      next = std::move(l);
    }
    // On a lost race cur now holds the list installed meanwhile.
    if (list_.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) {
      refloor();
      return true;
    }
  }
}

bool HandlerList::Remove(const Handler* h) {
  auto cur = Load();
  for (;;) {
    if (!cur || !h) return false;
    auto it = std::find_if(cur->begin(), cur->end(), [h](const auto& x) { return x.get() == h; });
    if (it == cur->end()) return false;
    // Readers that loaded the old list go on using it, so h may still be handed a record shortly
    // after Remove returns.
    auto next = std::make_shared<List>(cur->begin(), it);
    next->insert(next->end(), it + 1, cur->end());
    std::shared_ptr<const List> installed = std::move(next);
    if (list_.compare_exchange_weak(cur, installed, std::memory_order_acq_rel)) {
      refloor();
      return true;
    }
  }
}

void HandlerList::refloor() {
  std::lock_guard lock(floorMu_);
  // One handler with kNoFloor pulls the minimum down to it, so no level is turned away early;
  // without handlers the maximum stays.
  log::Level floor = std::numeric_limits<log::Level>::max();
  if (auto list = Load())
    for (const auto& h : *list) floor = std::min(floor, h->Floor());
  floor_.store(floor, std::memory_order_relaxed);
}

void HandlerList::SetRecords(std::vector<Record> records, size_t n) {
  const size_t have = records.size();
  const size_t size = std::max(have, n);
  auto ring = std::make_unique<Slot[]>(size);
  for (size_t i = 0; i < have; ++i) ring[i].record = std::move(records[i]);
  std::unique_ptr<Slot[]> old;  // freed after the lock is given up
  std::unique_lock lock(ringMu_);
  old = std::exchange(ring_, std::move(ring));
  size_ = static_cast<uint32_t>(size);
  // 15 records with n = 10 fill 15 slots, so next_ is 0 and the oldest goes first; 3 records with
  // n = 10 leave next_ at 3, not wrapped.
  bool full = have > 0 && have >= n;
  next_.store(full ? 0 : static_cast<uint32_t>(have));
  wrapped_.store(full);
}

void HandlerList::keep(const Record& r) {
  std::shared_lock lock(ringMu_);
  const uint32_t size = size_;
  if (size == 0) return;
  uint32_t slot = next_.load(std::memory_order_relaxed), after;
  do {
    after = slot + 1 == size ? 0 : slot + 1;
  } while (!next_.compare_exchange_weak(slot, after, std::memory_order_relaxed));
  Slot& s = ring_[slot];
  while (s.busy.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  s.record = r;
  s.busy.clear(std::memory_order_release);
  // Still under the shared lock, so Records, which locks exclusively, finds wrapped_ and next_ in
  // agreement.
  if (after == 0) wrapped_.store(true, std::memory_order_relaxed);
}

std::vector<Record> HandlerList::Records() const {
  // No appender holds the shared side, so no slot is half written.
  std::unique_lock lock(ringMu_);
  const size_t next = next_.load();
  std::vector<Record> out;
  auto copy = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) out.push_back(ring_[i].record);
  };
  // Once wrapped, slot next holds the oldest record: with 10 slots and next = 3 the order is 3 to
  // 9, then 0 to 2.
  if (wrapped_.load()) {
    out.reserve(size_);
    copy(next, size_);
  } else {
    out.reserve(next);
  }
  copy(0, next);
  return out;
}

namespace {

// Inlined into every public logging operation, so that the frames start at
// the code that called it.
[[gnu::always_inline]] inline void logAt(HandlerList& list, log::Level level,
                                         std::string_view message) {
  if (!list.Wanted(level)) return;
  auto handlers = list.Load();
  if (!handlers) return;
  bool any = false;
  for (const auto& h : *handlers)
    if ((any = h->Enabled(level))) break;
  if (!any) return;
  // The skip of 1 drops the function logAt is inlined into, which is why its callers are marked
  // noinline.
  Record r = NewRecord(base::Time::Now(), level, std::string(message), 1);
  (void)list.Handle(r);
}

}  // namespace

[[gnu::noinline]] void Logger::Debug(std::string_view m) { logAt(*list_, LevelDebug, m); }
[[gnu::noinline]] void Logger::Info(std::string_view m) { logAt(*list_, LevelInfo, m); }
[[gnu::noinline]] void Logger::Warn(std::string_view m) { logAt(*list_, LevelWarn, m); }
[[gnu::noinline]] void Logger::Error(std::string_view m) { logAt(*list_, LevelError, m); }
[[gnu::noinline]] void Logger::Log(log::Level level, std::string_view m) {
  logAt(*list_, level, m);
}

namespace detail {

[[gnu::noinline]] void logFormatted(HandlerList& list, log::Level level, std::string message) {
  logAt(list, level, message);
}

// The error is built and returned whether or not a handler wants ERROR. NewError is inlined into
// its caller, so this is the one frame to skip.
[[gnu::noinline]] base::Error newError(std::string message, base::Error cause) {
  base::Error err =
      cause ? base::Error::Wrap(message, std::move(cause)) : base::Error::New(message);
  logAt(detail::DefaultList(), LevelError, message);
  return err;
}

}  // namespace detail

Logger New(std::shared_ptr<log::Handler> h) {
  if (auto list = std::dynamic_pointer_cast<HandlerList>(h)) return Logger(std::move(list));
  auto list = std::make_shared<HandlerList>();
  list->Add(std::move(h));
  return Logger(std::move(list));
}

Logger& Default() {
  // Never destroyed: other threads may log while the process exits.
  static Logger* l = new Logger(New(nullptr));
  return *l;
}

HandlerList& detail::DefaultList() {
  // The address is cached once, and the default logger's reference keeps the list alive, so that
  // logger must keep its list.
  static HandlerList* list = Default().Handler().get();
  return *list;
}

[[gnu::noinline]] void Debug(std::string_view m) { logAt(detail::DefaultList(), LevelDebug, m); }
[[gnu::noinline]] void Info(std::string_view m) { logAt(detail::DefaultList(), LevelInfo, m); }
[[gnu::noinline]] void Warn(std::string_view m) { logAt(detail::DefaultList(), LevelWarn, m); }
[[gnu::noinline]] void Error(std::string_view m) { logAt(detail::DefaultList(), LevelError, m); }
[[gnu::noinline]] void Log(log::Level level, std::string_view m) {
  logAt(detail::DefaultList(), level, m);
}

}  // namespace ostrel::internal::log
