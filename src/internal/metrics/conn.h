// A counted connection: an Asio stream layer over any stream with
// read_some/write_some and async_read_some/async_write_some (a TCP socket, for
// instance) that adds the bytes moved to two counters and, when the connection
// is closed, observes its lifetime and takes it off the open gauge. It stacks
// under boost::asio::ssl::stream and Beast like the stream it wraps.
#pragma once

#include <atomic>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "internal/metrics/histogram.h"
#include "internal/metrics/series.h"

namespace ostrel::internal::metrics {

// The series that counted connections report to, in this order; all must be
// set.
struct ConnSeries {
  Counter* Total = nullptr;       // connections made
  Histogram* Duration = nullptr;  // lifetime in seconds, observed at close
  Counter* ReadN = nullptr;       // bytes read
  Counter* WriteN = nullptr;      // bytes written
  Gauge* Open = nullptr;          // connections not yet closed
};

// d rounded to the nearest millisecond (halves away from zero), in seconds.
inline double RoundedSeconds(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  int64_t ms = ns >= 0 ? (ns + 500000) / 1000000 : -((-ns + 500000) / 1000000);
  return static_cast<double>(ms) / 1000;
}

namespace detail {

template <class T, class = void>
struct LowestLayer {
  using type = T;
};
template <class T>
struct LowestLayer<T, std::void_t<typename T::lowest_layer_type>> {
  using type = typename T::lowest_layer_type;
};

// Adds the bytes transferred to a counter, then calls the wrapped handler.
// Its executor, allocator and cancellation slot are the wrapped handler's.
template <class Handler>
struct CountingHandler {
  Handler handler;
  Counter* counter;

  void operator()(boost::system::error_code ec, size_t n) {
    counter->Add(static_cast<double>(n));
    std::move(handler)(ec, n);
  }
};

}  // namespace detail

// Not thread-safe as a stream (like the stream it wraps), except that Close
// may race with the destructor or another Close: the first one counts.
template <class NextLayer>
class Conn {
 public:
  using next_layer_type = std::remove_reference_t<NextLayer>;
  using lowest_layer_type = typename detail::LowestLayer<next_layer_type>::type;
  using executor_type = typename next_layer_type::executor_type;

  // Wraps an established connection, built from args; the connection counts
  // as open from now on (the maker moves Total and Open).
  template <class... Args>
  explicit Conn(const ConnSeries& series, Args&&... args)
      : next_(std::forward<Args>(args)...),
        series_(series),
        established_(std::chrono::steady_clock::now()) {}

  // The moved-from connection no longer counts.
  Conn(Conn&& o) noexcept
      : next_(std::move(o.next_)),
        series_(o.series_),
        established_(o.established_),
        closed_(o.closed_.exchange(true)) {}
  Conn& operator=(Conn&&) = delete;

  // A connection that is never closed explicitly is counted closed here; the
  // wrapped stream closes itself when destroyed.
  ~Conn() { count(); }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept {
    if constexpr (std::is_same_v<lowest_layer_type, next_layer_type>)
      return next_;
    else
      return next_.lowest_layer();
  }

  template <class Buffers>
  size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    size_t n = next_.read_some(b, ec);
    series_.ReadN->Add(static_cast<double>(n));
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec, "read_some");
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    size_t n = next_.write_some(b, ec);
    series_.WriteN->Add(static_cast<double>(n));
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    boost::system::error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec, "write_some");
    return n;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          next_.async_read_some(b, detail::CountingHandler<std::decay_t<decltype(handler)>>{
                                       std::move(handler), series_.ReadN});
        },
        token, b);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          next_.async_write_some(b, detail::CountingHandler<std::decay_t<decltype(handler)>>{
                                        std::move(handler), series_.WriteN});
        },
        token, b);
  }

  // Closes the wrapped connection and returns its error. The first Close
  // observes the lifetime and moves Open by -1; later ones only close again.
  boost::system::error_code Close() {
    boost::system::error_code ec;
    if constexpr (requires { next_.close(ec); })
      next_.close(ec);
    else
      lowest_layer().close(ec);
    count();
    return ec;
  }

  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  void count() {
    bool open = false;
    if (!closed_.compare_exchange_strong(open, true, std::memory_order_acq_rel)) return;
    series_.Duration->Observe(RoundedSeconds(std::chrono::steady_clock::now() - established_));
    series_.Open->Dec();
  }

  NextLayer next_;
  ConnSeries series_;
  std::chrono::steady_clock::time_point established_;
  std::atomic<bool> closed_{false};
};

}  // namespace ostrel::internal::metrics

// The counting handler carries the wrapped handler's associations (executor,
// allocator, cancellation slot, ...).
template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator,
                               ostrel::internal::metrics::detail::CountingHandler<Handler>, Default>
    : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(
      const ostrel::internal::metrics::detail::CountingHandler<Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const ostrel::internal::metrics::detail::CountingHandler<Handler>& h,
                  const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};
