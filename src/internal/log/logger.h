// The logger: records fanned out to a list of handlers and kept in a ring of
// recent records. One default logger serves the whole process through the
// package functions below.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/log/handler.h"
#include "internal/log/level.h"
#include "internal/log/record.h"

namespace ostrel::internal::log {

// The shared state behind one or more loggers: a copy-on-write list of
// handlers, read with one atomic load per record and replaced by
// compare-and-swap, and the ring of recent records. As a Handler it is
// enabled when any of its handlers is and hands a record to each enabled one.
// A level below the lowest floor of the handlers is turned away by one
// relaxed load, without reading the list. Thread-safe.
class HandlerList final : public Handler {
 public:
  using List = std::vector<std::shared_ptr<Handler>>;

  bool Enabled(log::Level level) const override { return Wanted(level) && anyEnabled(level); }
  // False when no handler can want level; one relaxed load.
  bool Wanted(log::Level level) const { return level >= floor_.load(std::memory_order_relaxed); }
  // Its own floor moves with its handlers.
  log::Level Floor() const override { return kNoFloor; }
  // Keeps r in the ring and hands it to every enabled handler; returns the
  // first error. A record that no handler wants is not kept.
  base::Error Handle(const Record& r) override;

  // Puts h first; false for no handler or one already in the list.
  bool Add(std::shared_ptr<Handler> h);
  bool Remove(const Handler* h);
  // The current list, possibly empty.
  std::shared_ptr<const List> Load() const { return list_.load(std::memory_order_acquire); }

  // Installs a ring of max(records.size(), n) slots holding records first.
  void SetRecords(std::vector<Record> records, size_t n);
  // The kept records, oldest first.
  std::vector<Record> Records() const;

 private:
  void keep(const Record& r);
  bool anyEnabled(log::Level level) const;
  // Sets floor_ from the list now installed.
  void refloor();

  // One ring slot. Appenders that claimed the same slot (the ring wrapped
  // while one of them was still storing) take turns by its busy flag.
  struct Slot {
    Record record;
    std::atomic_flag busy;
  };

  std::atomic<std::shared_ptr<const List>> list_;
  // The lowest floor of the handlers (none: above every level). Add and
  // Remove set it after installing a list, one at a time, each from the list
  // then current, so the last one leaves it right.
  std::atomic<log::Level> floor_{std::numeric_limits<log::Level>::max()};
  std::mutex floorMu_;
  mutable std::shared_mutex ringMu_;
  std::unique_ptr<Slot[]> ring_;
  uint32_t size_ = 0;
  std::atomic<uint32_t> next_{0};
  std::atomic<bool> wrapped_{false};
};

namespace detail {
HandlerList& DefaultList();
void logFormatted(HandlerList& list, log::Level level, std::string message);
base::Error newError(std::string message, base::Error cause);
}  // namespace detail

// A handle on a handler list; copies share it. Thread-safe. Logging returns
// nothing: a failing handler never stops the caller.
class Logger {
 public:
  explicit Logger(std::shared_ptr<HandlerList> list) : list_(std::move(list)) {}

  void Debug(std::string_view message);
  void Info(std::string_view message);
  void Warn(std::string_view message);
  void Error(std::string_view message);
  void Log(log::Level level, std::string_view message);

  // The message is formatted only when some handler wants the level.
  template <class... Args>
  [[gnu::always_inline]] void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    logf(LevelDebug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  [[gnu::always_inline]] void Infof(fmt::format_string<Args...> f, Args&&... args) {
    logf(LevelInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  [[gnu::always_inline]] void Warnf(fmt::format_string<Args...> f, Args&&... args) {
    logf(LevelWarn, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  [[gnu::always_inline]] void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    logf(LevelError, f, std::forward<Args>(args)...);
  }

  bool Enabled(log::Level level) const { return list_->Enabled(level); }
  bool Add(std::shared_ptr<log::Handler> h) { return list_->Add(std::move(h)); }
  bool Remove(const log::Handler* h) { return list_->Remove(h); }
  void SetRecords(std::vector<Record> records, size_t n) {
    list_->SetRecords(std::move(records), n);
  }
  std::vector<Record> Records() const { return list_->Records(); }
  // The shared handler list itself.
  std::shared_ptr<HandlerList> Handler() const { return list_; }

 private:
  template <class... Args>
  [[gnu::always_inline]] void logf(log::Level level, fmt::format_string<Args...> f,
                                   Args&&... args) {
    if (list_->Enabled(level))
      detail::logFormatted(*list_, level, fmt::format(f, std::forward<Args>(args)...));
  }

  std::shared_ptr<HandlerList> list_;
};

// A logger on h's list when h is a HandlerList (another logger's Handler());
// otherwise on a new list holding h (empty for no handler).
Logger New(std::shared_ptr<log::Handler> h);

// The process's logger: no handlers and no ring until the launcher installs
// them.
Logger& Default();

void Debug(std::string_view message);
void Info(std::string_view message);
void Warn(std::string_view message);
void Error(std::string_view message);
void Log(log::Level level, std::string_view message);
inline bool Enabled(log::Level level) { return detail::DefaultList().Enabled(level); }

template <class... Args>
[[gnu::always_inline]] inline void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(LevelDebug))
    detail::logFormatted(detail::DefaultList(), LevelDebug,
                         fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[gnu::always_inline]] inline void Infof(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(LevelInfo))
    detail::logFormatted(detail::DefaultList(), LevelInfo,
                         fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[gnu::always_inline]] inline void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(LevelWarn))
    detail::logFormatted(detail::DefaultList(), LevelWarn,
                         fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[gnu::always_inline]] inline void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(LevelError))
    detail::logFormatted(detail::DefaultList(), LevelError,
                         fmt::format(f, std::forward<Args>(args)...));
}

// An error with the formatted text, logged at ERROR on the default logger
// (with the frames of NewError's caller) when that is enabled.
template <class... Args>
[[gnu::always_inline]] inline base::Error NewError(fmt::format_string<Args...> f, Args&&... args) {
  return detail::newError(fmt::format(f, std::forward<Args>(args)...), {});
}
// The same, keeping cause as the error's cause (what "%w" does): the text
// should hold the cause's text.
template <class... Args>
[[gnu::always_inline]] inline base::Error NewError(base::Error cause, fmt::format_string<Args...> f,
                                                   Args&&... args) {
  return detail::newError(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace ostrel::internal::log
