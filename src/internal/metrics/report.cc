/*
 * Keeps one process-wide function pointer in an atomic and calls what it holds, or the standard
 * error writer when it is null.
 */
#include "internal/metrics/report.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace ostrel::internal::metrics {
namespace {

void toStderr(const base::Error& err) {
  std::string line = "WARN " + err.Message() + "\n";
  size_t off = 0;
  // A short write resumes at off; an error, even an interrupted call, drops the rest.
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::atomic<Reporter> reporter{nullptr};

}  // namespace

void SetReporter(Reporter r) { reporter.store(r, std::memory_order_release); }

void Report(const base::Error& err) {
  Reporter r = reporter.load(std::memory_order_acquire);
  (r ? r : toStderr)(err);
}

}  // namespace ostrel::internal::metrics
