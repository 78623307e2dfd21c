// Counting wrappers for the two ends of an HTTP request: the response writer
// (first status, body bytes written) and the request body (bytes read).
//
// Both are templates over the wrapped type. When Interface is the abstract
// type that the wrapped one implements, the wrapper implements it too: its
// members have the same signatures and so override the interface's.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include "base/expected.h"
#include <span>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace ostrel::internal::metrics {

struct NoInterface {};

namespace detail {

// The bytes that a write or read of size n moved, from what it returned.
inline size_t moved(const base::Error& err, size_t n) { return err ? 0 : n; }
template <std::integral T>
size_t moved(T r, size_t) {
  return r > 0 ? static_cast<size_t>(r) : 0;
}
template <std::integral T, class E>
size_t moved(const base::Expected<T, E>& r, size_t) {
  return r && *r > 0 ? static_cast<size_t>(*r) : 0;
}

template <class T, class = void>
struct CloseResult {
  using type = void;
};
template <class T>
struct CloseResult<T, std::void_t<decltype(std::declval<T&>().Close())>> {
  using type = decltype(std::declval<T&>().Close());
};

}  // namespace detail

// W: WriteHeader(int), Write(std::span<const uint8_t>) returning an error, a
// count or a result with a count, Header(), and optionally Flush(). The status
// is atomic (the first status wins); N belongs to the one request.
template <class W, class Interface = NoInterface>
class ResponseWriter : public Interface {
 public:
  explicit ResponseWriter(W& w) : w_(&w) {}

  // Records status when none is recorded yet, then forwards it.
  void WriteHeader(int status) {
    uint32_t none = 0;
    status_.compare_exchange_strong(none, static_cast<uint32_t>(status));
    w_->WriteHeader(status);
  }
  // Records 200 when no status is recorded yet, forwards, counts the bytes.
  auto Write(std::span<const uint8_t> data) -> decltype(std::declval<W&>().Write(data)) {
    uint32_t none = 0;
    status_.compare_exchange_strong(none, 200);
    auto r = w_->Write(data);
    N += static_cast<int64_t>(detail::moved(r, data.size()));
    return r;
  }
  auto Header() -> decltype(std::declval<W&>().Header()) { return w_->Header(); }
  // Forwards when the wrapped writer can flush.
  void Flush() {
    if constexpr (requires(W & w) { w.Flush(); }) w_->Flush();
  }

  // The recorded status; 0 while nothing was written.
  uint32_t Status() const { return status_.load(std::memory_order_acquire); }
  W& Unwrap() { return *w_; }

  int64_t N = 0;  // body bytes written

 private:
  W* w_;
  std::atomic<uint32_t> status_{0};
};

// R: Read(std::span<uint8_t>) returning a count or a result with a count, and
// optionally Close().
template <class R, class Interface = NoInterface>
class ReadCounter : public Interface {
 public:
  explicit ReadCounter(R& r) : r_(&r) {}

  auto Read(std::span<uint8_t> buf) -> decltype(std::declval<R&>().Read(buf)) {
    auto r = r_->Read(buf);
    N += static_cast<int64_t>(detail::moved(r, buf.size()));
    return r;
  }
  // Closes the body (when it can be closed).
  typename detail::CloseResult<R>::type Close() {
    if constexpr (!std::is_void_v<typename detail::CloseResult<R>::type>) return r_->Close();
  }

  int64_t N = 0;  // bytes read

 private:
  R* r_;
};

}  // namespace ostrel::internal::metrics
