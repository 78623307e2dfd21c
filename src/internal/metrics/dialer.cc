/*
 * Dials TCP in the caller's thread by running asynchronous steps on a private io_context. Name
 * lookup, connect, timer and cancellation race to set one shared result, and the first to arrive
 * stops the others. A connected socket is then given its options, moved to the caller's executor
 * and counted. The handlers run inside one run() call, so the result needs no lock; only the
 * cancellation callback can come from another thread, and it merely posts.
 */
#include "internal/metrics/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::internal::metrics {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Splits "host:port" or "[host]:port".
bool splitHostPort(std::string_view a, std::string& host, std::string& port) {
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = a.substr(0, colon);
  if (h.starts_with('[')) {
    if (!h.ends_with(']')) return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  host = h;
  port = a.substr(colon + 1);
  return !port.empty();
}

// What a cancellation callback may reach: the dial's io_context, for as long
// as the dial runs.
struct Cancel {
  // Guards ioc: it is held while posting and while ioc is cleared, so the two cannot overlap.
  std::mutex mu;
  asio::io_context* ioc = nullptr;
  std::function<void()> fn;
};

}  // namespace

base::Expected<TCPConn, error_code> Dialer::DialContext(const base::Context& ctx,
                                                       std::string_view network,
                                                       std::string_view address) const {
  std::optional<tcp> family;
  if (network == "tcp4")
    family = tcp::v4();
  else if (network == "tcp6")
    family = tcp::v6();
  else if (network != "tcp")
    return base::Unexpected(make_error_code(asio::error::invalid_argument));
  std::string host, port;
  if (!splitHostPort(address, host, port))
    return base::Unexpected(make_error_code(asio::error::invalid_argument));
  if (!Executor) return base::Unexpected(make_error_code(asio::error::invalid_argument));
  if (ctx.Done()) return base::Unexpected(make_error_code(asio::error::operation_aborted));

  // The dial runs on an io_context of its own, so that it can be bounded and
  // cancelled; the connected socket then moves to Executor.
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  tcp::socket sock(ioc);
  asio::steady_timer timer(ioc);
  std::optional<error_code> result;
  // The first outcome wins; later calls return at once, so the aborted handlers it sets off cannot
  // overwrite it. Cancelling lets run() come to its end, and closing the socket aborts a connect
  // under way.
  auto finish = [&](error_code ec) {
    if (result) return;
    result = ec;
    timer.cancel();
    resolver.cancel();
    if (ec) {
      error_code ignored;
      sock.close(ignored);
    }
  };

  auto cancel = std::make_shared<Cancel>();
  cancel->ioc = &ioc;
  cancel->fn = [&] { finish(asio::error::operation_aborted); };
  base::Context::Registration reg = ctx.OnDone([cancel] {
    std::lock_guard lk(cancel->mu);
    if (cancel->ioc) asio::post(*cancel->ioc, cancel->fn);
  });

  if (Timeout.count() > 0) {
    timer.expires_after(Timeout);
    // A cancelled timer also lands here, with an error set, and must not count as a time-out.
    timer.async_wait([&](error_code ec) {
      if (!ec) finish(asio::error::timed_out);
    });
  }
  auto onResolve = [&](error_code ec, tcp::resolver::results_type endpoints) {
    // A lookup can complete after a time-out has closed the socket; connecting then would reopen
    // it.
    if (result) return;
    if (ec) return finish(ec);
    asio::async_connect(sock, endpoints, [&](error_code ec, const tcp::endpoint&) { finish(ec); });
  };
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec) {
    // An address needs no lookup (whose thread a time-out could not stop).
    if (family && (ip.is_v4() ? tcp::v4() : tcp::v6()) != *family)
      return base::Unexpected(make_error_code(asio::error::address_family_not_supported));
    ec = {};
    uint16_t p = 0;
    // from_chars stops at the first non-digit, so "80x" leaves end short of the text, and "70000"
    // fails as out of range for uint16_t.
    auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (perr != std::errc() || end != port.data() + port.size())
      return base::Unexpected(make_error_code(asio::error::invalid_argument));
    sock.async_connect(tcp::endpoint(ip, p), [&](error_code ec) { finish(ec); });
  } else if (family) {
    resolver.async_resolve(*family, host, port, tcp::resolver::numeric_service, onResolve);
  } else {
    resolver.async_resolve(host, port, tcp::resolver::numeric_service, onResolve);
  }
  // Blocks until no handler is left, aborted ones included, so none can touch these locals
  // afterwards.
  ioc.run();

  reg.Release();
  {
    std::lock_guard lk(cancel->mu);
    cancel->ioc = nullptr;
  }
  if (!result) result = asio::error::operation_aborted;
  if (*result) return base::Unexpected(*result);

  if (NoDelay) sock.set_option(tcp::no_delay(true), ec);
  if (!ec && KeepAlive.count() > 0) {
    // The socket options take whole seconds: 1500 ms becomes 1, and 500 ms, which would truncate
    // to 0, is raised to 1.
    int secs = static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(KeepAlive).count()));
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    if (!ec)
      sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(secs), ec);
    if (!ec)
      sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(secs), ec);
  }
  if (ec) return base::Unexpected(ec);
  // assign() below needs the protocol, and a name dialled over "tcp" may have connected as either
  // IPv4 or IPv6.
  tcp protocol = sock.local_endpoint(ec).protocol();
  if (ec) return base::Unexpected(ec);
  // Between release and assign no object owns fd, which is why a failed assign closes it by hand.
  tcp::socket::native_handle_type fd = sock.release(ec);
  if (ec) return base::Unexpected(ec);
  tcp::socket out(Executor);
  out.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return base::Unexpected(ec);
  }
  // Counted after the last step that can fail, so a failed dial changes neither figure.
  Series.Total->Inc();
  Series.Open->Inc();
  return base::Expected<TCPConn, error_code>(std::in_place, Series, std::move(out));
}

}  // namespace ostrel::internal::metrics
