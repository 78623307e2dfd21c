/*
 * Takes the acceptor's next connection and wraps its socket with the series, counting it only
 * after the accept has succeeded.
 */
#include "internal/metrics/listener.h"

namespace ostrel::internal::metrics {

base::Expected<TCPConn, boost::system::error_code> Listener::Accept() {
  boost::system::error_code ec;
  boost::asio::ip::tcp::socket s = acceptor_.accept(ec);
  if (ec) return base::Unexpected(ec);
  series_.Total->Inc();
  series_.Open->Inc();
  return base::Expected<TCPConn, boost::system::error_code>(std::in_place, series_, std::move(s));
}

}  // namespace ostrel::internal::metrics
