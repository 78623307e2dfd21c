// Package-internal: serving one connection, over a stream layer Next (a TCP
// socket or a counted connection).
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/api/response.h"
#include "internal/api/server_state.h"
#include "internal/api/target.h"
#include "internal/api/tls_hooks.h"
#include "internal/api/watchdog.h"

namespace ostrel::internal::api {

namespace http = boost::beast::http;

// The most bytes one read of the parser adds to a connection's buffer.
inline constexpr size_t kParserRead = 64 << 10;

// Beast throws std::length_error for a header or trailer field longer than
// it can store; that is an oversized header like any other.
template <class F>
void parseGuarded(F f, boost::system::error_code& ec) {
  try {
    f();
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  }
}

// The body of the request being served, read through the parser.
template <class S>
class bodyReader final : public base::Reader {
 public:
  // stall: the longest one read may go without progress, 0 for no limit;
  // at_end runs once the body has been read to its end.
  bodyReader(S& stream, boost::beast::flat_buffer& buf, http::request_parser<http::buffer_body>& p,
             connResponse<S>& resp, ConnControl& ctl, int64_t stall, std::function<void()> at_end)
      : stream_(stream),
        buf_(buf),
        p_(p),
        resp_(resp),
        ctl_(ctl),
        stall_(stall),
        at_end_(std::move(at_end)) {}

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (err_) return base::Fail(err_);
    if (out.empty() || p_.is_done()) return 0;
    resp_.sendContinue();
    for (;;) {
      auto& body = p_.get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      boost::system::error_code ec;
      if (stall_) ctl_.SetProgressDeadline(nowNanos() + stall_);
      parseGuarded([&] { http::read_some(stream_, buf_, p_, ec); }, ec);
      if (stall_) ctl_.SetProgressDeadline(0);
      if (ec == http::error::need_buffer) ec = {};
      size_t n = out.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (p_.is_done() && at_end_) std::exchange(at_end_, nullptr)();
      if (n > 0) return n;
      if (ec) {
        err_ = ec == http::error::partial_message || ec == http::error::end_of_stream
                   ? base::Error::New("unexpected EOF")
                   : base::Errorf("read: {}", ec.message());
        return base::Fail(err_);
      }
      if (p_.is_done()) return 0;
    }
  }

 private:
  S& stream_;
  boost::beast::flat_buffer& buf_;
  http::request_parser<http::buffer_body>& p_;
  connResponse<S>& resp_;
  ConnControl& ctl_;
  const int64_t stall_;
  std::function<void()> at_end_;
  base::Error err_;
};

class emptyBody final : public base::Reader {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return 0; }
};

template <class Next>
class serverConn final : public TLSHooks {
 public:
  serverConn(std::shared_ptr<Server::State> s, Next next)
      : s_(std::move(s)), next_(std::move(next)) {}
  ~serverConn() override {
    if (admitted_) s_->release(kind_);
  }

  // The client hello may come twice (after a retry request): the
  // connection is counted once, under the kind it ends up with.
  bool Admit(int kind) override {
    if (admitted_ && kind == kind_) return true;
    if (admitted_) s_->release(kind_);
    admitted_ = s_->admit(kind);
    kind_ = kind;
    return admitted_;
  }

  void Serve() {
    auto& sock = next_.lowest_layer();
    const int fd = fd_ = sock.native_handle();
    {
      boost::system::error_code ec;
      auto ep = sock.remote_endpoint(ec);
      if (!ec) {
        remote_ =
            ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
        remote_ += ":" + std::to_string(ep.port());
      }
    }
    ctl_ = s_->watchdog.Add(fd);
    if (s_->shutting.load()) ctl_->Cut();
    if (s_->handshake) ctl_->SetReadDeadline(nowNanos() + s_->handshake);

    unsigned char first = 0;
    ssize_t n;
    do n = ::recv(fd, &first, 1, MSG_PEEK);
    while (n < 0 && errno == EINTR);
    if (n == 1) {
      // A TLS connection starts with a handshake record (22); a request in
      // the clear starts with its method.
      if (first != 22 && std::isupper(first)) {
        serveRequests(next_, nullptr, /*plain=*/true);
      } else {
        boost::asio::ssl::stream<Next&> tls(next_, *s_->tls);
        SetTLSHooks(tls.native_handle(), this);
        boost::system::error_code ec;
        tls.handshake(boost::asio::ssl::stream_base::server, ec);
        base::Error refused;
        if (!ec && s_->opts.VerifyConnection)
          refused = s_->opts.VerifyConnection(tls.native_handle());
        SetTLSHooks(tls.native_handle(), nullptr);
        if (ec || refused) {
          if (!ctl_->WasCut())
            s_->logf("api: TLS handshake error from " + remote_ + ": " +
                     (refused           ? refused.Message()
                      : failure.empty() ? ec.message()
                                        : failure));
        } else {
          serveRequests(tls, tls.native_handle(), false);
          if (!ctl_->WasCut()) {
            // Send close_notify without waiting for the peer's.
            SSL_set_shutdown(tls.native_handle(), SSL_RECEIVED_SHUTDOWN);
            ctl_->SetWriteDeadline(nowNanos() + 1'000'000'000);
            tls.shutdown(ec);
          }
        }
      }
    }
    if (n == 1 && !ctl_->WasCut()) lingeringClose(fd);
    ctl_->Detach();
    if constexpr (requires { next_.Close(); }) {
      next_.Close();
    } else {
      boost::system::error_code ec;
      sock.close(ec);
    }
    s_->watchdog.Remove(ctl_);
  }

 private:
  // Serves requests until the connection is to be closed.
  template <class S>
  void serveRequests(S& stream, SSL* ssl, bool plain) {
    const auto header_limit = static_cast<std::uint32_t>(
        std::min<size_t>(s_->opts.MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max()));
    // A chunk line or trailer section has no limit of its own in the parser:
    // the buffer's bound keeps it to about a header's size.
    boost::beast::flat_buffer buf(header_limit + kParserRead);
    for (bool first = true;; first = false) {
      if (buf.size() == 0) {
        // Waiting for a request: a connection that Shutdown may close.
        ctl_->SetState(first ? ConnState::kNew : ConnState::kIdle);
        if (s_->shutting.load()) return;
        // The first request must come within the header timeout of the
        // handshake, later ones within the idle timeout.
        const int64_t wait = first ? s_->header : s_->idle;
        ctl_->SetReadDeadline(wait ? nowNanos() + wait : 0);
        ctl_->SetWriteDeadline(0);
        boost::system::error_code ec;
        size_t got = stream.read_some(buf.prepare(4096), ec);
        if (ec || got == 0) return;
        buf.commit(got);
      }
      if (!ctl_->TryState(first ? ConnState::kNew : ConnState::kIdle, ConnState::kActive) &&
          ctl_->State() != ConnState::kActive)
        return;
      const int64_t start = nowNanos();
      ctl_->SetReadDeadline(s_->header ? start + s_->header : 0);

      http::request_parser<http::buffer_body> parser;
      parser.header_limit(header_limit);
      parser.body_limit(boost::none);
      boost::system::error_code ec;
      parseGuarded([&] { http::read_header(stream, buf, parser, ec); }, ec);
      if (ec) {
        if (ec == http::error::header_limit) {
          writeSimple(stream, 431, "Request Header Fields Too Large");
        } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          writeSimple(stream, 400, "Bad Request");
        }
        return;
      }
      // A transfer coding that does not end in "chunked" leaves the body's
      // end unknown (its bytes would be read as the next request), and a
      // length above 2^63-1 does not fit the request's declared length. An
      // HTTP/1.1 request names its host exactly once. A second length field,
      // even an equal one, is a message that intermediaries may frame
      // differently.
      if ((parser.get().find(http::field::transfer_encoding) != parser.get().end() &&
           !parser.chunked()) ||
          parser.get().count(http::field::content_length) > 1 ||
          parser.content_length().value_or(0) > std::numeric_limits<int64_t>::max() ||
          (parser.get().version() == 11 && parser.get().count(http::field::host) != 1)) {
        writeSimple(stream, 400, "Bad Request");
        return;
      }
      ctl_->SetReadDeadline(s_->read ? start + s_->read : 0);
      ctl_->SetWriteDeadline(s_->write ? nowNanos() + s_->write : 0);

      auto& msg = parser.get();
      HTTPRequest req;
      req.Method = std::string(msg.method_string());
      req.Target = std::string(msg.target());
      req.Version = msg.version() == 10 ? 10 : 11;
      if (!parseTarget(req.Target, req.URL)) {
        writeSimple(stream, 400, "Bad Request");
        return;
      }
      if (auto h = msg.find(http::field::host); h != msg.end()) req.Host = std::string(h->value());
      const bool keep_alive = parser.keep_alive();
      const bool head = msg.method() == http::verb::head;
      bool expect_continue = false;
      if (auto e = msg.find(http::field::expect); e != msg.end())
        expect_continue = req.Version == 11 && boost::beast::iequals(e->value(), "100-continue");
      if (auto cl = parser.content_length())
        req.ContentLength = static_cast<int64_t>(*cl);
      else
        req.ContentLength = parser.chunked() ? -1 : 0;
      // The parser is done with the header lines: hand them over.
      req.Header = std::move(static_cast<http::fields&>(msg));
      req.TLS = ssl;
      req.RemoteAddr = remote_;

      connResponse<S> resp(stream, *ctl_, s_->idle, req.Version, head, plain || !keep_alive,
                           s_->shutting);
      resp.expectContinue(expect_continue && !parser.is_done());
      base::Context ctx = base::Context::WithCancel(s_->opts.BaseContext);
      // Once nothing is left to read, a client that hangs up ends the
      // request's context.
      uint64_t watch = 0;
      bool handling = true;
      auto watchHangup = [&] {
        if (handling) watch = s_->hangups.Watch(fd_, ctx);
      };
      bodyReader<S> body(stream, buf, parser, resp, *ctl_, s_->idle, watchHangup);
      emptyBody none;
      req.Body = parser.is_done() ? static_cast<base::Reader*>(&none) : &body;
      req.Context = ctx;
      ctl_->SetContext(ctx);
      if (parser.is_done()) watchHangup();

      s_->opts.Handler->ServeHTTP(resp, req);
      handling = false;
      s_->hangups.Unwatch(watch);
      resp.finish();
      ctx.Cancel();
      ctl_->SetContext(std::nullopt);
      if (resp.failed() || resp.closing() || ctl_->WasCut()) return;

      // What the handler left of the body is read and dropped, within
      // bounds, so the connection can serve the next request.
      if (!parser.is_done()) {
        if (resp.continuePending() || !drain(body)) return;
      }
    }
  }

  template <class S>
  bool drain(bodyReader<S>& body) {
    constexpr size_t kMaxDrain = 256 << 10;
    uint8_t scratch[16384];
    for (size_t total = 0; total < kMaxDrain;) {
      auto n = body.Read(scratch);
      if (!n) return false;
      if (*n == 0) return true;
      total += *n;
    }
    return false;
  }

  template <class S>
  void writeSimple(S& stream, int status, std::string_view reason) {
    std::string text = std::to_string(status) + " " + std::string(reason);
    std::string out = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + text;
    boost::system::error_code ec;
    boost::asio::write(stream, boost::asio::buffer(out), ec);
  }

  // Closing a socket with unread input makes the kernel reset the
  // connection, which may destroy the last response before the client read
  // it: half-close first and read what still arrives, briefly.
  void lingeringClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    ctl_->SetWriteDeadline(0);
    ctl_->SetReadDeadline(nowNanos() + 500'000'000);
    char scratch[4096];
    for (size_t total = 0; total < (256u << 10);) {
      boost::system::error_code ec;
      size_t got = next_.read_some(boost::asio::buffer(scratch), ec);
      if (ec || got == 0) break;
      total += got;
    }
  }

  std::shared_ptr<Server::State> s_;
  Next next_;
  std::shared_ptr<ConnControl> ctl_;
  std::string remote_;
  int fd_ = -1;
  bool admitted_ = false;
  int kind_ = 0;
};

}  // namespace ostrel::internal::api
