#include "internal/sys/stack.h"

#include <pthread.h>

#include <algorithm>
#include <boost/stacktrace/frame.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/sys/unwind.h"

namespace ostrel::internal::sys {
namespace {

// The symbol lookup keeps per-thread state that it never frees, so every
// lookup runs on one worker thread; the cache makes each address cost one
// lookup in the life of the process.
struct Symbolizer {
  std::shared_mutex cacheMu;
  std::unordered_map<uintptr_t, std::unique_ptr<const Symbol>> cache;

  std::mutex callMu;  // one request at a time
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool pending = false;
  bool done = false;
  uintptr_t pc = 0;
  Symbol result;
  bool inlineLookups = false;
};

Symbolizer* g_symbolizer = nullptr;
std::once_flag g_init;

// After fork only the forking thread exists: the worker and any lock another
// thread held are gone with it, so the child starts over (the old state is
// left allocated: references into its cache stay valid) and looks symbols up
// on the calling thread, starting no threads after the fork.
void resetInChild() {
  g_symbolizer = new Symbolizer;
  g_symbolizer->inlineLookups = true;
}

Symbolizer& symbolizer() {
  std::call_once(g_init, [] {
    g_symbolizer = new Symbolizer;
    ::pthread_atfork(nullptr, nullptr, resetInChild);
  });
  return *g_symbolizer;
}

bool isEntry(std::string_view fn) {
  for (std::string_view p : {"__libc_start", "std::thread::_State_impl",
                             "execute_native_thread_routine", "start_thread"})
    if (fn.starts_with(p)) return true;
  for (std::string_view e : {"_start", "clone", "clone3", "__clone", "__clone3"})
    if (fn == e) return true;
  return false;
}

Symbol lookup(uintptr_t pc) {
  // A return address points behind the call; the call itself is one byte back.
  boost::stacktrace::frame f(reinterpret_cast<const void*>(pc - 1));
  Symbol s;
  s.function = TrimFunctionName(f.name());
  s.file = f.source_file();
  s.line = static_cast<int>(f.source_line());
  s.entry = isEntry(s.function);
  return s;
}

void worker(Symbolizer* z) {
  std::unique_lock lock(z->mu);
  for (;;) {
    z->cv.wait(lock, [z] { return z->pending; });
    z->pending = false;
    uintptr_t pc = z->pc;
    lock.unlock();
    Symbol s = lookup(pc);
    lock.lock();
    z->result = std::move(s);
    z->done = true;
    z->cv.notify_all();
  }
}

}  // namespace

__attribute__((noinline)) size_t Callers(size_t skip, std::span<uintptr_t> pcs) {
  // One more to pass over this function's own frame.
  bool ok = false;
  size_t n = detail::unwindFast(skip + 1, pcs, ok);
  if (!ok) n = detail::unwindSlow(skip + 1, pcs);
  asm volatile("" ::: "memory");  // keep this frame: no tail call
  return n;
}

const Symbol& Symbolize(uintptr_t pc) {
  Symbolizer& z = symbolizer();
  {
    std::shared_lock lock(z.cacheMu);
    auto it = z.cache.find(pc);
    if (it != z.cache.end()) return *it->second;
  }
  std::lock_guard call(z.callMu);
  {
    std::shared_lock lock(z.cacheMu);
    auto it = z.cache.find(pc);
    if (it != z.cache.end()) return *it->second;
  }
  Symbol s;
  if (z.inlineLookups) {
    s = lookup(pc);
  } else {
    std::unique_lock lock(z.mu);
    if (!z.started) {
      std::thread(worker, &z).detach();
      z.started = true;
    }
    z.pc = pc;
    z.pending = true;
    z.done = false;
    z.cv.notify_all();
    z.cv.wait(lock, [&z] { return z.done; });
    s = std::move(z.result);
  }
  std::unique_lock lock(z.cacheMu);
  auto& slot = z.cache[pc];
  slot = std::make_unique<const Symbol>(std::move(s));
  return *slot;
}

std::string TrimFunctionName(std::string_view s) {
  auto dropSuffix = [&s](std::string_view suf) {
    if (!s.ends_with(suf)) return false;
    s.remove_suffix(suf.size());
    return true;
  };
  // Parts of a function that the compiler split off or specialised.
  while (s.ends_with("]")) {
    size_t i = s.rfind(" [clone ");
    if (i == std::string_view::npos) break;
    s = s.substr(0, i);
  }
  while (dropSuffix(" const") || dropSuffix(" volatile") || dropSuffix(" &&") || dropSuffix(" &") ||
         dropSuffix(" noexcept")) {
  }
  if (s.ends_with(')')) {
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
      if (s[i] == ')') ++depth;
      if (s[i] == '(' && --depth == 0) {
        // "operator()" keeps its own parentheses.
        if (i > 0) s = s.substr(0, i);
        break;
      }
    }
  }
  // A leading return type ends at the last blank outside brackets.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == '>' || c == ']' || c == '}') --depth;
    if (c == ' ' && depth == 0 && !s.substr(0, i).ends_with("operator")) start = i + 1;
  }
  return std::string(s.substr(start));
}

std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace ostrel::internal::sys
