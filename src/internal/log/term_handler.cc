/*
 * Formats a record as one text line, followed by indented frames when its level is traced, and
 * sends the whole to the writer in one call. The constructor decides on colour by checking whether
 * the writer is a file on a terminal.
 */
#include "internal/log/term_handler.h"

#include <fmt/format.h>
#include <unistd.h>

#include "internal/pool/pool.h"
#include "internal/sys/stack.h"

namespace ostrel::internal::log {
namespace {

bool isTerminal(const std::shared_ptr<base::Writer>& w) {
  // A null writer or one of another type gives a null f, and so no colour.
  auto* f = dynamic_cast<const base::FileWriter*>(w.get());
  return f && ::isatty(f->Fd()) == 1;
}

int colorOf(log::Level level) {
  if (level >= LevelError) return 31;
  if (level >= LevelWarn) return 33;
  if (level < LevelInfo) return 34;
  return 32;
}

}  // namespace

// w is copied into out_, not moved, because color_ is initialized last and still reads it.
TermHandler::TermHandler(std::shared_ptr<base::Writer> w, HandlerOptions opts)
    : out_(w, opts.WriteAsync), opts_(std::move(opts)), color_(isTerminal(w)) {}

base::Error TermHandler::Handle(const Record& r) {
  const bool color = color_.load(std::memory_order_relaxed);
  // fmt writes into its own character buffer much faster than through an
  // iterator over bytes; the line is then copied into the pooled buffer whole.
  fmt::memory_buffer line;
  auto out = fmt::appender(line);
  if (r.Time.IsZero()) {
    // Nineteen spaces, the width of "2006-01-02 15:04:05", keep the level column aligned.
    fmt::format_to(out, "{:19}", "");
  } else {
    fmt::format_to(out, "{}", r.Time.FormatDateTime());
  }
  std::string name = LevelName(r.Level);
  if (color) {
    fmt::format_to(out, " \x1b[{}m{:<5}\x1b[0m {}\n", colorOf(r.Level), name, r.Message);
  } else {
    fmt::format_to(out, " {:<5} {}\n", name, r.Message);
  }
  if (opts_.Traced(r.Level)) {
    // Frames start at column 26, under the message: 19 for the time, 5 for the level and 2 spaces.
    for (const Frame& f : r.Frames()) {
      fmt::format_to(out, "{:26}{}{}:{}:{}(){}\n", "", color ? "\x1b[2m" : "", f.File, f.Line,
                     sys::BaseName(f.Function), color ? "\x1b[0m" : "");
    }
  }
  pool::Buffer buf(1024);
  buf->insert(buf->end(), line.begin(), line.end());
  return out_.Write(*buf);
}

std::shared_ptr<TermHandler> NewTermHandler(std::shared_ptr<base::Writer> w, HandlerOptions opts) {
  return std::make_shared<TermHandler>(std::move(w), std::move(opts));
}

}  // namespace ostrel::internal::log
