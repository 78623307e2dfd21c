/*
 * Tests the rounding, byte counting and closing of counted connections, first on a fake stream and
 * then on loopback sockets opened through Listener and Dialer. A Fixture has a registry and series
 * of its own, so a test sees just the numbers that its connections moved. FakeStream returns a
 * byte count together with a chosen error, which checks the counting without a network. The Net
 * tests keep one fixture for accepted and one for dialled connections and compare the two sides,
 * up to a TLS session run over both.
 */
#include "internal/metrics/conn.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "internal/metrics/dialer.h"
#include "internal/metrics/listener.h"
#include "internal/metrics/registry.h"
#include "internal/testkit/certs.h"

namespace ostrel::internal::metrics {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

TEST(RoundedSeconds, RoundsToTheNearestMillisecond) {
  using std::chrono::microseconds;
  struct Case {
    std::chrono::nanoseconds d;
    double want;
  };
  // Halves go away from zero, not to even: 2500 us is 2500000 ns, and adding 500000 gives 3000000,
  // so 3 ms. 499 us becomes 999000, which divides to 0.
  for (const Case& c : std::vector<Case>{{microseconds(1400), 0.001},
                                         {microseconds(1500), 0.002},
                                         {microseconds(2500), 0.003},
                                         {microseconds(499), 0},
                                         {microseconds(999), 0.001},
                                         {std::chrono::seconds(90), 90},
                                         {std::chrono::nanoseconds(0), 0}})
    EXPECT_EQ(RoundedSeconds(c.d), c.want) << c.d.count() << "ns";
}

// The series of one direction, in a registry of their own.
struct Fixture {
  Registry r;
  // Plain pointers to the series. A Conn reports through them as late as its destructor, so a
  // Fixture has to be declared before the connections that use it.
  ConnSeries s;
  Fixture() {
    s.Total = &(*r.NewCounter({"total", "", "", {}, {}}))->With({});
    // The bounds are in seconds, so the first bucket takes lifetimes up to 10 ms.
    s.Duration = &(*r.NewHistogram({"duration", "", "", {}, {0.01, 1}}))->With({});
    s.ReadN = &(*r.NewCounter({"read", "", "", {}, {}}))->With({});
    s.WriteN = &(*r.NewCounter({"write", "", "", {}, {}}))->With({});
    s.Open = &(*r.NewGauge({"open", "", "", {}, {}}))->With({});
  }
  // A lifetime is observed once for each connection counted closed, so the histogram's count is
  // the number of closes.
  uint64_t closes() const { return s.Duration->Read().count; }
  bool untouched() const {
    return s.Total->Whole() == 0 && s.Open->Value() == 0 && closes() == 0 &&
           s.ReadN->Whole() == 0 && s.WriteN->Whole() == 0;
  }
};

// A stream that moves at most `limit` bytes per call and then reports `ec`
// along with the count.
struct FakeStream {
  using executor_type = asio::io_context::executor_type;
  asio::io_context* ioc = nullptr;
  size_t limit = 4;
  // Stays set until a test changes it, so it comes with every read and write, never with close.
  error_code ec;
  int closes = 0;

  executor_type get_executor() { return ioc->get_executor(); }
  template <class B>
  size_t move(const B& b) {
    // With the limit of 4, a 10-byte buffer moves 4 bytes and a 3-byte buffer moves 3. Just the
    // count is produced; the buffer's contents are not touched.
    return std::min(limit, asio::buffer_size(b));
  }
  template <class B>
  size_t read_some(const B& b, error_code& e) {
    e = ec;
    return move(b);
  }
  template <class B>
  size_t write_some(const B& b, error_code& e) {
    e = ec;
    return move(b);
  }
  template <class B, class H>
  void async_read_some(const B& b, H&& h) {
    // post never calls the handler inline, so completion waits for the io_context to run. append
    // adds the two arguments and keeps the handler's associated executor, which is where the
    // handler is then called.
    asio::post(*ioc, asio::append(std::forward<H>(h), ec, move(b)));
  }
  template <class B, class H>
  void async_write_some(const B& b, H&& h) {
    asio::post(*ioc, asio::append(std::forward<H>(h), ec, move(b)));
  }
  void close(error_code& e) {
    closes++;
    e = {};
  }
};

FakeStream fake(asio::io_context& ioc) {
  FakeStream s;
  s.ioc = &ioc;
  return s;
}

TEST(Conn, CountsBytesMovedAlsoWhenAnErrorComesWithThem) {
  Fixture f;
  asio::io_context ioc;
  Conn<FakeStream> c(f.s, fake(ioc));
  // Set through next_layer because the Conn holds its own FakeStream, moved in from the temporary.
  c.next_layer().ec = asio::error::connection_reset;
  char buf[10];
  error_code ec;
  EXPECT_EQ(c.read_some(asio::buffer(buf), ec), 4u);
  EXPECT_EQ(ec, asio::error::connection_reset);
  EXPECT_EQ(f.s.ReadN->Whole(), 4u);
  EXPECT_EQ(c.write_some(asio::buffer(buf, 3), ec), 3u);
  EXPECT_EQ(f.s.WriteN->Whole(), 3u);
  // The throwing overload calls the one that takes ec, so its 4 bytes are counted before the
  // exception: 4 + 4 = 8.
  EXPECT_THROW(c.read_some(asio::buffer(buf)), boost::system::system_error);
  EXPECT_EQ(f.s.ReadN->Whole(), 8u);
}

TEST(Conn, AsyncOperationsCountAndKeepTheHandlersExecutor) {
  Fixture f;
  asio::io_context ioc;
  Conn<FakeStream> c(f.s, fake(ioc));
  c.next_layer().ec = asio::error::eof;
  // If CountingHandler did not pass on the executor of the handler it wraps, the handlers would
  // run on the io_context outside this strand, and the running_in_this_thread checks would fail.
  auto strand = asio::make_strand(ioc);
  char buf[10];
  int calls = 0;
  c.async_read_some(asio::buffer(buf), asio::bind_executor(strand, [&](error_code ec, size_t n) {
                      EXPECT_TRUE(strand.running_in_this_thread());
                      EXPECT_EQ(ec, asio::error::eof);
                      EXPECT_EQ(n, 4u);
                      calls++;
                    }));
  c.async_write_some(asio::buffer(buf, 2), asio::bind_executor(strand, [&](error_code, size_t n) {
                       EXPECT_TRUE(strand.running_in_this_thread());
                       EXPECT_EQ(n, 2u);
                       calls++;
                     }));
  EXPECT_EQ(f.s.ReadN->Whole(), 0u);  // counted on completion
  ioc.run();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(f.s.ReadN->Whole(), 4u);
  EXPECT_EQ(f.s.WriteN->Whole(), 2u);
}

TEST(Conn, ClosedTwiceCountsOnce) {
  Fixture f;
  asio::io_context ioc;
  f.s.Open->Inc();  // as the maker does
  {
    // The block ends the connection before the checks, so the destructor is tested as a third
    // attempt to count the close.
    Conn<FakeStream> c(f.s, fake(ioc));
    EXPECT_FALSE(c.Close());
    EXPECT_FALSE(c.Close());
    // The second Close still reaches the stream; it is the counting that happens once.
    EXPECT_EQ(c.next_layer().closes, 2);
    EXPECT_TRUE(c.Closed());
  }
  EXPECT_EQ(f.s.Open->Value(), 0);
  EXPECT_EQ(f.closes(), 1u);
  Histogram::Snapshot d = f.s.Duration->Read();
  EXPECT_EQ(d.buckets[0], 1u);  // well under 10 ms
}

TEST(Conn, DestroyedOrMovedConnectionsCountOnce) {
  Fixture f;
  asio::io_context ioc;
  // Three objects are made below but two connections: the move hands a's place in the count to b,
  // so two closes bring Open back to 0.
  f.s.Open->Add(2);
  {
    Conn<FakeStream> a(f.s, fake(ioc));
    Conn<FakeStream> b(std::move(a));  // a no longer counts
    Conn<FakeStream> never(f.s, fake(ioc));
  }
  EXPECT_EQ(f.s.Open->Value(), 0);
  EXPECT_EQ(f.closes(), 2u);
}

// Loopback listener and dialer.
class Net : public testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is read back below. This constructor also binds
  // and listens, so connections can queue up before a test accepts them.
  Net() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    dialer_.Executor = ioc_.get_executor();
    dialer_.Timeout = std::chrono::seconds(5);
    dialer_.KeepAlive = std::chrono::seconds(10);
    // Dialled connections report to out_; the tests give in_ to the Listener for the accepted
    // ones.
    dialer_.Series = out_.s;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_;
  Fixture in_, out_;
  Dialer dialer_;
};

TEST_F(Net, AcceptedAndDialledConnectionsAreCounted) {
  Listener l(std::move(acceptor_), in_.s);
  // The system completes the connection from the listen queue, so this blocking dial can return
  // before Accept is called on the same thread.
  auto client = dialer_.DialContext(base::Context::Background(), "tcp", addr());
  ASSERT_TRUE(client) << client.error().message();
  auto server = l.Accept();
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(in_.s.Total->Whole(), 1u);
  EXPECT_EQ(in_.s.Open->Value(), 1);
  EXPECT_EQ(out_.s.Total->Whole(), 1u);
  EXPECT_EQ(out_.s.Open->Value(), 1);

  tcp::socket& cs = client->next_layer();
  EXPECT_TRUE(cs.is_open());
  tcp::no_delay nd;
  asio::socket_base::keep_alive ka;
  cs.get_option(nd);
  cs.get_option(ka);
  EXPECT_TRUE(nd.value());
  EXPECT_TRUE(ka.value());

  asio::write(*client, asio::buffer("hello", 5));
  // Closing before the server reads loses nothing: the five bytes are delivered first, then the
  // end of stream.
  EXPECT_FALSE(client->Close());
  // A read of 10 bytes that ends with end of stream after 5.
  char buf[10];
  error_code ec;
  // read repeats read_some until the buffer is full or an error comes. The last call returns 0
  // bytes with eof, and adding 0 leaves ReadN at 5.
  EXPECT_EQ(asio::read(*server, asio::buffer(buf), ec), 5u);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(in_.s.ReadN->Whole(), 5u);
  EXPECT_EQ(out_.s.WriteN->Whole(), 5u);
  EXPECT_EQ(out_.s.Open->Value(), 0);
  EXPECT_EQ(out_.closes(), 1u);
  server->Close();
  EXPECT_EQ(in_.s.Open->Value(), 0);
  EXPECT_EQ(in_.closes(), 1u);
}

TEST_F(Net, FailedAcceptCountsNothing) {
  Listener l(std::move(acceptor_), in_.s);
  // With its acceptor closed, Accept fails at once instead of waiting for a client.
  l.Acceptor().close();
  auto c = l.Accept();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), asio::error::bad_descriptor);
  EXPECT_TRUE(in_.untouched());
}

TEST_F(Net, FailedDialsCountNothing) {
  acceptor_.close();  // nobody listens on the port any more
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  // Cancelled before any dial starts, so the last case covers a context that has already ended.
  cancelled.Cancel();
  struct Case {
    const char* network;
    std::string address;
    base::Context ctx;
    error_code want;
  };
  // After the two refused dials come an IPv4 address on an IPv6 network, a network that is not
  // TCP, an address without a port, an IPv6 address without brackets and a port given by name.
  const std::vector<Case> cases = {
      {"tcp", addr(), {}, asio::error::connection_refused},
      {"tcp4", addr(), {}, asio::error::connection_refused},
      {"tcp6", addr(), {}, asio::error::address_family_not_supported},
      {"udp", addr(), {}, asio::error::invalid_argument},
      {"tcp", "127.0.0.1", {}, asio::error::invalid_argument},
      {"tcp", "::1:80", {}, asio::error::invalid_argument},
      {"tcp", "127.0.0.1:http", {}, asio::error::invalid_argument},
      {"tcp", addr(), cancelled, asio::error::operation_aborted},
  };
  for (const Case& c : cases) {
    auto conn = dialer_.DialContext(c.ctx, c.network, c.address);
    ASSERT_FALSE(conn) << c.network << " " << c.address;
    EXPECT_EQ(conn.error(), c.want)
        << c.network << " " << c.address << ": " << conn.error().message();
  }
  // The copy keeps reporting to out_, so the final check covers this dial too.
  Dialer noExecutor = dialer_;
  noExecutor.Executor = {};
  EXPECT_EQ(noExecutor.DialContext({}, "tcp", addr()).error(), asio::error::invalid_argument);
  EXPECT_TRUE(out_.untouched());
}

// A listener whose accept queue is full drops further connection requests,
// so a dial to it hangs until it is bounded.
TEST_F(Net, HangingDialsTimeOutOrAreCancelled) {
  tcp::acceptor full(ioc_);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Even a backlog of 0 can admit a connection, so the loop below dials until one attempt fails
  // instead of expecting the first to hang.
  full.listen(0);
  const std::string at = "127.0.0.1:" + std::to_string(full.local_endpoint().port());
  Dialer bounded = dialer_;
  bounded.Timeout = std::chrono::milliseconds(300);
  std::vector<TCPConn> queued;  // the first go into the queue
  error_code failed;
  for (int i = 0; i < 4 && !failed; i++) {
    auto c = bounded.DialContext({}, "tcp", at);
    if (c)
      queued.push_back(std::move(*c));
    else
      failed = c.error();
  }
  EXPECT_EQ(failed, asio::error::timed_out);
  // Taken after the dial that timed out: Total equals the number of successful dials, so the
  // failed one was not counted.
  const uint64_t before = out_.s.Total->Whole();
  EXPECT_EQ(before, queued.size());

  Dialer unbounded = dialer_;
  unbounded.Timeout = {};
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The dial blocks this thread, so the cancellation has to come from another. The pause gives the
  // dial time to start waiting.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  auto cancelled = unbounded.DialContext(ctx, "tcp", at);
  // Joined ahead of the assertion, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  // A timeout would be reported as timed_out, so this code shows that the cancellation ended the
  // dial.
  EXPECT_EQ(cancelled.error(), asio::error::operation_aborted);
  EXPECT_EQ(out_.s.Total->Whole(), before);
}

TEST_F(Net, DialsNamesAndIPv6Brackets) {
  Listener l(std::move(acceptor_), in_.s);
  // localhost may also resolve to ::1, where this acceptor does not listen; tcp4 keeps the dial on
  // IPv4.
  auto named = dialer_.DialContext(base::Context::Background(), "tcp4",
                                   "localhost:" + std::to_string(port_));
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_TRUE(l.Accept());

  error_code ec;
  tcp::acceptor v6(ioc_);
  v6.open(tcp::v6(), ec);
  // ec carries a failure of either open or bind to the single check below. On a host without IPv6
  // the skip comes after the name half has already run.
  if (!ec) v6.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback";
  v6.listen();
  auto bracketed = dialer_.DialContext(base::Context::Background(), "tcp",
                                       "[::1]:" + std::to_string(v6.local_endpoint().port()));
  ASSERT_TRUE(bracketed) << bracketed.error().message();
  EXPECT_EQ(out_.s.Total->Whole(), 2u);
}

// TLS over counted connections on both ends: the server side through the
// asynchronous operations, the client through the blocking ones.
TEST_F(Net, StacksUnderTLS) {
  asio::ssl::context serverCtx(asio::ssl::context::tls_server);
  testkit::SelfSigned({.CommonName = "localhost"}).Use(serverCtx.native_handle());
  asio::ssl::context clientCtx(asio::ssl::context::tls_client);
  // The server's certificate is self-signed and the client is given no authority that vouches for
  // it, so verification is turned off here.
  clientCtx.set_verify_mode(asio::ssl::verify_none);

  Listener l(std::move(acceptor_), in_.s);
  auto client = dialer_.DialContext(base::Context::Background(), "tcp", addr());
  ASSERT_TRUE(client);
  auto accepted = l.Accept();
  ASSERT_TRUE(accepted);

  // The TLS stream takes the connection over by move, which carries its open state along, so it is
  // still counted once.
  asio::ssl::stream<TCPConn> server(std::move(*accepted), serverCtx);
  std::string got(4, '\0');
  error_code serverErr;
  // Handshake, read and write form a chain, each started by the handler before it. An error is
  // stored and ends the chain, which leaves the io_context without work. The handlers refer to
  // locals of this test, which must live until the loop is joined.
  server.async_handshake(asio::ssl::stream_base::server, [&](error_code ec) {
    if (ec) {
      serverErr = ec;
      return;
    }
    asio::async_read(server, asio::buffer(got), [&](error_code ec, size_t) {
      if (ec) {
        serverErr = ec;
        return;
      }
      asio::async_write(server, asio::buffer("pong", 4),
                        [&](error_code ec, size_t) { serverErr = ec; });
    });
  });
  // Started after the handshake is queued, since run returns at once when there is no work.
  std::thread loop([&] { ioc_.run(); });

  asio::ssl::stream<TCPConn> tls(std::move(*client), clientCtx);
  error_code ec;
  tls.handshake(asio::ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << ec.message();
  asio::write(tls, asio::buffer("ping", 4), ec);
  ASSERT_FALSE(ec);
  char answer[4];
  asio::read(tls, asio::buffer(answer), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Once joined, the loop's thread no longer touches serverErr and got, so they can be read here.
  loop.join();
  EXPECT_FALSE(serverErr) << serverErr.message();
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(std::string(answer, 4), "pong");

  // Handshake and records: far more than the 4 bytes of each payload, and
  // everything one side wrote before the other's last read has arrived.
  EXPECT_GT(out_.s.WriteN->Whole(), 100u);
  EXPECT_EQ(in_.s.ReadN->Whole(), out_.s.WriteN->Whole());
  EXPECT_GT(in_.s.WriteN->Whole(), 100u);
  // The client stops reading when it has its four bytes, so the server may have written more than
  // the client took in.
  EXPECT_LE(out_.s.ReadN->Whole(), in_.s.WriteN->Whole());

  // Closes the counted connections beneath TLS directly, with no TLS shutdown exchange.
  tls.next_layer().Close();
  server.next_layer().Close();
  EXPECT_EQ(in_.s.Open->Value() + out_.s.Open->Value(), 0);
  EXPECT_EQ(in_.closes() + out_.closes(), 2u);
}

}  // namespace
}  // namespace ostrel::internal::metrics
