// A TCP listener whose accepted connections are counted.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include "base/expected.h"

#include "internal/metrics/conn.h"

namespace ostrel::internal::metrics {

using TCPConn = Conn<boost::asio::ip::tcp::socket>;

// Accept may be called from one thread at a time, like the acceptor's own.
class Listener {
 public:
  // Takes the listening acceptor over.
  Listener(boost::asio::ip::tcp::acceptor acceptor, const ConnSeries& series)
      : acceptor_(std::move(acceptor)), series_(series) {}

  // The next connection, counted (Total +1, Open +1); an accept error is
  // returned as it is and counts nothing.
  base::Expected<TCPConn, boost::system::error_code> Accept();

  boost::asio::ip::tcp::acceptor& Acceptor() { return acceptor_; }
  const ConnSeries& Series() const { return series_; }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  ConnSeries series_;
};

}  // namespace ostrel::internal::metrics
