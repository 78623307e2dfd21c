#include "internal/api/server.h"

#include <sys/socket.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "base/base64.h"
#include "internal/api/conn.h"
#include "internal/api/server_state.h"

namespace ostrel::internal::api {
namespace {

int64_t nanos(base::Duration d) { return d > base::Duration::zero() ? d.count() : 0; }

// 0 takes the fallback, negative means none.
int64_t orElse(base::Duration d, int64_t fallback) {
  if (d < base::Duration::zero()) return 0;
  return d == base::Duration::zero() ? fallback : d.count();
}

constexpr int64_t kCloseWait = 5'000'000'000;

// The server whose connection the current thread serves.
thread_local const Server::State* servingFor = nullptr;

bool temporary(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

// Accepts with accept() until the server stops; each connection is served on
// a thread of its own.
template <class Accept>
base::Error serveLoop(const std::shared_ptr<Server::State>& s, int listen_fd, Accept accept) {
  {
    std::lock_guard lock(s->mu);
    if (s->shutting.load()) return ErrServerClosed();
    s->listeners.push_back(listen_fd);
  }
  auto unregister = [&] {
    std::lock_guard lock(s->mu);
    std::erase(s->listeners, listen_fd);
  };
  std::chrono::milliseconds delay{0};
  for (;;) {
    boost::system::error_code ec;
    auto conn = accept(ec);
    if (s->shutting.load()) {
      unregister();
      return ErrServerClosed();
    }
    if (ec) {
      if (!temporary(ec)) {
        unregister();
        return base::Errorf("api: accept: {}", ec.message());
      }
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      s->logf("api: accept error: " + ec.message() + "; retrying in " +
              base::FormatDuration(delay));
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = {};
    {
      // Counted under the lock that Close sets shutting with, so that Close
      // either waits for this thread or the thread sees shutting.
      std::lock_guard lock(s->mu);
      if (s->shutting.load()) {
        std::erase(s->listeners, listen_fd);
        return ErrServerClosed();
      }
      ++s->threads;
    }
    try {
      // An init-capture: a plain capture of the const reference would be a
      // const copy, which std::move below could only copy again.
      std::thread([s = std::shared_ptr<Server::State>(s), c = std::move(*conn)]() mutable {
        // The thread gives up its share of the state before it reports its
        // end: the destructor waits for that report and then must be the
        // last owner, so that nothing the server holds (handler, TLS context,
        // watchdog) is released on this thread after it returned.
        Server::State* state = s.get();
        servingFor = state;
        {
          serverConn<std::decay_t<decltype(c)>> served(std::move(s), std::move(c));
          served.Serve();
        }
        state->threadDone();
      }).detach();
    } catch (const std::system_error& e) {
      s->threadDone();
      s->logf(std::string("api: cannot start a connection thread: ") + e.what());
    }
  }
}

}  // namespace

const base::Error& ErrServerClosed() {
  static const base::Error* err = new base::Error(base::Error::New("api: server closed"));
  return *err;
}

Server::State::State(ServerOptions o) : opts(std::move(o)) {
  if (opts.TLS) {
    SSL_CTX_up_ref(opts.TLS.get());
    tls.emplace(opts.TLS.get());
  }
  read = nanos(opts.ReadTimeout);
  write = nanos(opts.WriteTimeout);
  header = orElse(opts.ReadHeaderTimeout, read);
  idle = orElse(opts.IdleTimeout, read);
  close = orElse(opts.CloseTimeout, kCloseWait);
  if (opts.HandshakeTimeout != base::Duration::zero()) {
    handshake = nanos(opts.HandshakeTimeout);
  } else {
    for (int64_t d : {header, read, write})
      if (d > 0 && (handshake == 0 || d < handshake)) handshake = d;
  }
}

void Server::State::logf(std::string_view line) {
  if (!opts.ErrorLog) return;
  opts.ErrorLog->Write(base::AsBytes(line));
}

bool Server::State::admit(int kind) {
  std::lock_guard lock(mu);
  size_t& n = open[kind];
  if (auto cap = opts.MaxConns.find(kind); cap != opts.MaxConns.end() && n >= cap->second)
    return false;
  ++n;
  return true;
}

void Server::State::release(int kind) {
  std::lock_guard lock(mu);
  --open[kind];
}

void Server::State::threadDone() {
  std::lock_guard lock(mu);
  --threads;
  done.notify_all();
}

int Server::State::waitThreads(int n) {
  std::unique_lock lock(mu);
  auto few = [&] { return threads <= n; };
  if (close == 0)
    done.wait(lock, few);
  else
    done.wait_for(lock, std::chrono::nanoseconds(close), few);
  return std::max(threads - n, 0);
}

Server::Server(ServerOptions opts) : s_(std::make_shared<State>(std::move(opts))) {}

Server::~Server() {
  Close();
  std::unique_lock lock(s_->mu);
  s_->done.wait(lock, [&] { return s_->threads == 0; });
}

base::Error Server::Serve(boost::asio::ip::tcp::acceptor& listener) {
  if (!s_->tls || !s_->opts.Handler) return base::Error::New("api: server without TLS or handler");
  return serveLoop(s_, listener.native_handle(), [&](boost::system::error_code& ec) {
    std::optional<boost::asio::ip::tcp::socket> sock(listener.accept(ec));
    return sock;
  });
}

base::Error Server::Serve(metrics::Listener& listener) {
  if (!s_->tls || !s_->opts.Handler) return base::Error::New("api: server without TLS or handler");
  return serveLoop(s_, listener.Acceptor().native_handle(), [&](boost::system::error_code& ec) {
    std::optional<metrics::TCPConn> conn;
    auto r = listener.Accept();
    if (r)
      conn.emplace(std::move(*r));
    else
      ec = r.error();
    return conn;
  });
}

namespace {

void stopListening(Server::State& s) {
  std::lock_guard lock(s.mu);
  s.shutting.store(true);
  // Shutting a listening socket down wakes the accept blocked on it.
  for (int fd : s.listeners) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

base::Error Server::Shutdown(const base::Context& ctx) {
  stopListening(*s_);
  s_->watchdog.CutIdle();
  if (s_->watchdog.WaitEmpty(ctx)) return {};
  return ctx.Err();
}

base::Error Server::Close() {
  stopListening(*s_);
  s_->watchdog.CutAll();
  const int left = s_->waitThreads(servingFor == s_.get() ? 1 : 0);
  if (left == 0) return {};
  base::Error err =
      base::Errorf("api: close: {} connection(s) still served {} after they were cut", left,
                   base::FormatDuration(base::Duration(s_->close)));
  s_->logf(err.Message());
  return err;
}

}  // namespace ostrel::internal::api
