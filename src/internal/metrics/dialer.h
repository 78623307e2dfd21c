// A TCP dialer whose connections are counted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include "base/expected.h"
#include <string_view>

#include "base/context.h"
#include "base/gofmt.h"
#include "internal/metrics/conn.h"
#include "internal/metrics/listener.h"

namespace ostrel::internal::metrics {

// The dialling settings. DialContext may be called from any number of threads.
struct Dialer {
  // Where the dialled sockets belong; required.
  boost::asio::any_io_executor Executor;
  // Bound on the whole dial, name resolution included; 0 or less: none.
  base::Duration Timeout{0};
  // TCP keep-alive probes after this much idle time and at this interval;
  // 0 or less leaves keep-alive off.
  base::Duration KeepAlive{0};
  // Small writes go out at once (TCP_NODELAY), as request/reply traffic needs.
  bool NoDelay = true;
  ConnSeries Series;

  // Resolves address ("host:port", "[v6]:port") and connects to the first of
  // its addresses that answers, over network "tcp", "tcp4" or "tcp6". A
  // failure is returned and counts nothing: timed_out when Timeout passes,
  // operation_aborted when ctx ends (ctx.Err() tells why). Otherwise Total +1,
  // Open +1 and the counted connection. An address needs no lookup; a name
  // lookup under way runs to its end before a time-out or cancellation is
  // answered.
  base::Expected<TCPConn, boost::system::error_code> DialContext(const base::Context& ctx,
                                                                std::string_view network,
                                                                std::string_view address) const;
};

}  // namespace ostrel::internal::metrics
