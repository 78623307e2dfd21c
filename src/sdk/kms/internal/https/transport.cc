/*
 * Runs HTTP/1.1 request and response exchanges over pooled TCP, TLS or proxied connections. For
 * each request it resolves the target and proxy, takes a matching idle connection or establishes
 * one, writes the request and reads the response header. The body is then streamed by an object
 * that owns the connection and either returns it to the pool at a clean end or closes it.
 * Cancellation runs beside all of this through an abort switch armed for one request, which must
 * be disarmed before the connection is pooled or destroyed. The pool is shared between threads
 * under one mutex, and a separate dialer establishes connections ahead of use under the same pool
 * keys.
 */
#include "sdk/kms/internal/https/transport.h"

#include <algorithm>
#include <boost/beast/http.hpp>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "base/gofmt.h"
#include "sdk/kms/internal/https/addr.h"
#include "sdk/kms/internal/https/conn.h"

namespace ostrel::sdk::kms::internal::https {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Parser = http::response_parser<http::buffer_body>;
using ErrorCode = boost::system::error_code;

// 32768 bytes, the most that is read from a request body stream before it is written out.
constexpr size_t kStreamChunk = 32 << 10;

// Why an exchange ended: the request's context when it did, else err.
base::Error ended(const Conn& c, const base::Context& ctx, base::Error err) {
  // An abort makes the pending operation fail with some I/O error, which would hide the cause, so
  // the context's error takes its place. Without an abort err passes through unchanged.
  if (!c.aborted) return err;
  if (base::Error e = ctx.Err()) return e;
  return base::Canceled();
}

// The different ways a closed connection shows up, depending on whether the close was met while
// reading or writing, in TCP, TLS or the HTTP parser.
bool closedByPeer(const ErrorCode& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::ssl::error::stream_truncated;
}

// Methods that may be sent again although the server might already have acted on the first copy.
// The comparison is case-sensitive, and POST and PATCH are left out.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

class TransportImpl;

// An IPv6 literal needs brackets to keep its colons apart from the port: host ::1 with port 443
// gives [::1]:443.
std::string authority(const HostPort& hp) {
  return hp.host.find(':') != std::string::npos ? "[" + hp.host + "]:" + hp.port
                                                : hp.host + ":" + hp.port;
}

// What a connection is pooled under: connections of one key are alike.
std::string connKey(const std::string& scheme, const std::optional<Proxy>& proxy,
                    const HostPort& target) {
  // An absent proxy leaves its field empty but keeps the separator: scheme https, host h and port
  // 443 without a proxy give https||h|443. NewDialer's connections carry a key built here too, and
  // RoundTrip compares the two for equality.
  return scheme + "|" + (proxy ? proxy->Scheme + "://" + proxy->Addr() : "") + "|" + target.host +
         "|" + target.port;
}

// The settings every new connection is made with.
struct DialSettings {
  TransportConfig cfg;
  std::shared_ptr<TLSContext> tls;
  std::shared_ptr<TLSContext> proxyTLS;  // with https proxies: no ALPN

  static base::Result<DialSettings> New(TransportConfig cfg) {
    base::Result<std::shared_ptr<TLSContext>> tls = newTLSContext(cfg.TLS);
    if (!tls) return base::Fail(tls.error());
    base::Result<std::shared_ptr<TLSContext>> proxyTLS = newTLSContext(cfg.TLS, false);
    if (!proxyTLS) return base::Fail(proxyTLS.error());
    // cfg is moved from only here, after both contexts have been built from cfg.TLS.
    return DialSettings{std::move(cfg), std::move(*tls), std::move(*proxyTLS)};
  }

  // Where url goes: its scheme checked, host and port, and the proxy.
  struct Target {
    // Host and port of the URL itself, even when a proxy is used; the proxy's own address is split
    // later, in establish.
    HostPort addr;
    std::optional<Proxy> proxy;
  };
  // Does no I/O itself beyond what the proxy callback does, so RoundTrip and Dial call it first
  // and reject a bad URL before any connection is touched.
  base::Result<Target> target(const URL& url) const {
    const bool plain = url.Scheme == "http";
    if (url.Scheme != "https" && !(plain && cfg.AllowPlainHTTP))
      return base::Fail(
          base::Errorf("https: unsupported protocol scheme {}", base::Quote(url.Scheme)));
    if (url.Host.empty()) return base::Fail(base::Error::New("https: no host in request URL"));
    // The port falls back to the scheme's default, so a URL with and without an explicit 443
    // shares one pool key.
    base::Result<HostPort> hp = splitHostPort(url.Host, plain ? "80" : "443");
    if (!hp) return base::Fail(hp.error());
    Target t{std::move(*hp), std::nullopt};
    // Plain HTTP goes to loopback hosts only and is never proxied.
    if (cfg.Proxy && !plain) {
      base::Result<std::optional<Proxy>> p = cfg.Proxy(url);
      if (!p) return base::Fail(base::Wrapf(p.error(), "invalid proxy configuration: {}",
                                            p.error().Message()));
      // The callback may succeed with no proxy, which means a direct connection.
      t.proxy = std::move(*p);
    }
    return t;
  }

  // TCP (through the proxy's tunnel when there is one), then TLS unless the
  // scheme is plain http.
  base::Error establish(Conn& c, const std::string& scheme, const Target& t) const {
    if (scheme == "http") {
      if (base::Error err = c.dial(t.addr, cfg)) return err;
      c.startPlain();
      return {};
    }
    if (const std::optional<Proxy>& p = t.proxy) {
      if (p->Scheme != "http" && p->Scheme != "https" && p->Scheme != "socks5" &&
          p->Scheme != "socks5h")
        return base::Errorf("unsupported proxy scheme {}", base::Quote(p->Scheme));
      // Names the proxy in the message and carries the timeout flag over into a new NetError, so a
      // caller can still tell a timeout from other failures after the wrapping.
      auto wrap = [&](const base::Error& err) {
        return base::Error::WithPayload("proxy " + p->Host + ": " + err.Message(),
                                        std::make_shared<const NetError>(
                                            err.As<NetError>() && err.As<NetError>()->timeout),
                                        err);
      };
      base::Result<HostPort> ph = splitHostPort(p->Addr(), "");
      if (!ph) return wrap(ph.error());
      if (base::Error err = c.dial(*ph, cfg)) return wrap(err);
      // The tunnel is asked for the target's authority and uses the separate proxy context for its
      // own TLS. Failures up to here are reported as the proxy's; those of the handshake below
      // belong to the target and are not wrapped.
      if (base::Error err = c.tunnel(*p, authority(t.addr), *proxyTLS, cfg)) return wrap(err);
    } else if (base::Error err = c.dial(t.addr, cfg)) {
      return err;
    }
    // The name for SNI and verification is the target's even behind a proxy. An override is the
    // same for the whole transport, so it does not have to be part of the pool key.
    std::string name = tls->cfg->ServerName.empty() ? t.addr.host : tls->cfg->ServerName;
    return c.handshake(*tls, name, cfg.TLSHandshakeTimeout);
  }
};

// The body of a response, reading straight from the connection into the
// caller's buffer; at its end the connection goes back to the idle pool.
class ConnBody final : public Body {
 public:
  ConnBody(std::shared_ptr<TransportImpl> t, std::unique_ptr<Conn> c,
           std::shared_ptr<AbortSwitch> sw, base::Context::Registration reg,
           std::unique_ptr<Parser> p, base::Context ctx)
      : t_(std::move(t)),
        c_(std::move(c)),
        sw_(std::move(sw)),
        reg_(std::move(reg)),
        p_(std::move(p)),
        ctx_(std::move(ctx)) {
    // A response without a body, such as the reply to HEAD, is complete once its header is read.
    // Its connection is given back at once, without waiting for a Read or Close.
    if (p_->is_done()) release(true);
  }
  ~ConnBody() override { Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Closing before the end discards the connection: the unread rest of the body would otherwise be
  // taken for the start of the next response. After the end c_ is already null and this does
  // nothing, so repeated calls are harmless.
  base::Error Close() override {
    if (c_) release(false);
    return {};
  }

 private:
  // Ends this body's hold on the connection and leaves c_ and p_ null. Callers must have c_ set
  // and must take what they need from both beforehand.
  void release(bool reusable);

  // Keeps the transport, and with it the pool, alive until the body is gone.
  std::shared_ptr<TransportImpl> t_;
  // Null once the body has ended, failed or been closed; Read and Close use this as their finished
  // state.
  std::unique_ptr<Conn> c_;
  std::shared_ptr<AbortSwitch> sw_;
  base::Context::Registration reg_;
  std::unique_ptr<Parser> p_;
  base::Context ctx_;
  // The failure that ended the body, repeated by later Reads; empty after a normal end or a Close.
  base::Error err_;
};

// Must be owned by a shared_ptr, as NewTransport arranges, because RoundTrip hands
// shared_from_this to each body.
class TransportImpl final : public Transport, public std::enable_shared_from_this<TransportImpl> {
 public:
  explicit TransportImpl(DialSettings d) : d_(std::move(d)), cfg_(d_.cfg) {}

  base::Result<Response> RoundTrip(Request& req) override;
  void CloseIdleConnections() override;

  void putIdle(std::unique_ptr<Conn> c);
  IdleStats stats();

 private:
  // On return from exchange either parser is set, with the final header read and the body possibly
  // still unread, or err is set and parser is null.
  struct Exchange {
    std::unique_ptr<Parser> parser;
    base::Error err;
    bool retryFresh = false;  // failed in a way a fresh connection may not
  };

  // Returns null when no usable connection is pooled under the key.
  std::unique_ptr<Conn> takeIdle(const std::string& key);
  Exchange exchange(Conn& c, Request& req);
  void sweepLocked(Clock::time_point now, std::vector<std::unique_ptr<Conn>>& drop);

  const DialSettings d_;
  // Refers into d_, so d_ has to stay declared before it.
  const TransportConfig& cfg_;

  // Guards idle_ and lastSweep_. No list in idle_ is left empty when the lock is released; putIdle
  // relies on that when it calls front() on each.
  std::mutex mu_;
  // Idle connections by key, oldest first.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
  Clock::time_point lastSweep_{};
};

base::Result<size_t> ConnBody::Read(std::span<uint8_t> buf) {
  if (!c_) {
    if (err_) return base::Fail(err_);
    // Zero bytes with no error is the end of the body, and also the result after Close.
    return 0;
  }
  if (buf.empty()) return 0;
  for (;;) {
    auto& body = p_->get().body();
    // The parser writes body bytes straight into the caller's buffer, so it has to be pointed at
    // the buffer anew on each pass.
    body.data = buf.data();
    body.size = buf.size();
    ErrorCode ec = c_->run([&](auto done) {
      c_->withStream([&](auto& s) {
        http::async_read_some(s, c_->buf, *p_, [done](ErrorCode e, size_t) { done(e); });
      });
    });
    // need_buffer only says that the caller's buffer is full.
    if (ec == http::error::need_buffer) ec = {};
    // The parser leaves the unused space in size: a 4096-byte buffer with 4000 left means 96 bytes
    // were read.
    size_t n = buf.size() - p_->get().body().size;
    if (ec && ec == net::ssl::error::stream_truncated && p_->need_eof() && !c_->aborted) {
      // A body that runs to the end of the connection, ended without
      // close_notify: the end all the same.
      ec = {};
      // Marks the message complete, so the is_done branch below ends the body normally. Such a
      // message is not keep-alive, and release therefore closes the connection.
      p_->put_eof(ec);
    }
    if (ec) {
      if (c_->aborted) {
        // The error is worked out before release, which destroys the connection whose flags it
        // depends on.
        err_ = ended(*c_, ctx_, {});
      } else if (closedByPeer(ec) || ec == http::error::partial_message) {
        err_ = ErrUnexpectedEOF();
      } else {
        err_ = netError("https: reading body: " + ec.message(), c_->timedOut);
      }
      release(false);
      // Bytes that arrived before the failure are delivered first; the next Read finds c_ null and
      // returns the stored error.
      if (n > 0) return n;
      return base::Fail(err_);
    }
    if (p_->is_done()) {
      release(true);
      return n;
    }
    // A pass may consume only framing, such as a chunk header, and yield no data. Looping then
    // keeps a return of 0 from being mistaken for the end.
    if (n > 0) return n;
  }
}

void ConnBody::release(bool reusable) {
  // Disarming comes first, so that a late cancellation of this request cannot hit the connection
  // after another request has taken it from the pool. If the switch had already fired, the
  // connection is not reused.
  bool fired = sw_->disarm();
  reg_.Release();
  // Leftover bytes in the buffer or in the TLS layer belong to no request, and would be read as
  // the next response's header.
  reusable = reusable && !fired && !c_->aborted && p_->keep_alive() && c_->buf.size() == 0 &&
             c_->lowest() != nullptr && !c_->pendingTLS();
  p_.reset();
  if (reusable) {
    t_->putIdle(std::move(c_));
  } else {
    c_.reset();
  }
}

std::unique_ptr<Conn> TransportImpl::takeIdle(const std::string& key) {
  // Declared outside the locked block, so that closing connections does not hold up other threads
  // using the pool.
  std::vector<std::unique_ptr<Conn>> drop;
  std::unique_ptr<Conn> found;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    Clock::time_point now = Clock::now();
    while (!list.empty()) {
      // Takes the newest first, as it is the least likely to have been closed by the server.
      // Expired or stale ones met on the way are removed too.
      std::unique_ptr<Conn> c = std::move(list.back());
      list.pop_back();
      if (now - c->idleSince > cfg_.IdleConnTimeout || c->stale()) {
        drop.push_back(std::move(c));
        continue;
      }
      found = std::move(c);
      break;
    }
    if (list.empty()) idle_.erase(it);
  }
  return found;  // dropped connections close here, outside the lock
}

// Needs mu_ held. Expired connections are moved to drop for the caller to destroy after unlocking.
// It runs at most once a second, to keep putIdle from scanning the whole pool on every call.
void TransportImpl::sweepLocked(Clock::time_point now, std::vector<std::unique_ptr<Conn>>& drop) {
  if (now - lastSweep_ < std::chrono::seconds(1)) return;
  lastSweep_ = now;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    // Lists are ordered oldest first, so everything before the first live entry has expired. With
    // a timeout of 90 s and idle times of 120, 95 and 10 s, the first two go.
    auto live = std::find_if(list.begin(), list.end(), [&](const std::unique_ptr<Conn>& c) {
      return now - c->idleSince <= cfg_.IdleConnTimeout;
    });
    std::move(list.begin(), live, std::back_inserter(drop));
    list.erase(list.begin(), live);
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

void TransportImpl::putIdle(std::unique_ptr<Conn> c) {
  // Declared before the lock and so destroyed after it: connections close once the mutex is free.
  std::vector<std::unique_ptr<Conn>> drop;
  std::lock_guard lock(mu_);
  Clock::time_point now = Clock::now();
  sweepLocked(now, drop);
  auto& list = idle_[c->key];
  // At the per-key cap the arriving connection is closed and the pooled ones stay.
  if (list.size() >= cfg_.MaxIdleConnsPerHost) {
    drop.push_back(std::move(c));
    // With a cap of 0 the lookup above has just created an empty list, which must not remain. The
    // key is read through drop because c has been moved from.
    if (list.empty()) idle_.erase(drop.back()->key);
    return;
  }
  // Lets exchange know that a failure may only mean the server closed the connection while it was
  // idle.
  c->reused = true;
  c->idleSince = now;
  list.push_back(std::move(c));
  // A total cap of 0 means no total limit.
  if (cfg_.MaxIdleConns == 0) return;
  size_t total = 0;
  for (auto& [key, l] : idle_) total += l.size();
  if (total <= cfg_.MaxIdleConns) return;
  // Over the total cap: the connection idle longest goes.
  auto oldest = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it)
    if (oldest == idle_.end() || it->second.front()->idleSince < oldest->second.front()->idleSince)
      oldest = it;
  // One removal is enough, since a call adds at most one connection. The front of each list is its
  // oldest, so comparing the fronts finds the oldest of all.
  drop.push_back(std::move(oldest->second.front()));
  oldest->second.erase(oldest->second.begin());
  if (oldest->second.empty()) idle_.erase(oldest);
}

IdleStats TransportImpl::stats() {
  std::lock_guard lock(mu_);
  IdleStats s;
  for (auto& [key, list] : idle_) {
    s.idle += list.size();
    for (auto& c : list) s.stale += c->stale();
  }
  return s;
}

TransportImpl::Exchange TransportImpl::exchange(Conn& c, Request& req) {
  Exchange x;
  http::request<http::buffer_body> msg;
  msg.version(11);
  msg.method_string(req.Method);
  msg.target(req.Url.Target());
  msg.set(http::field::host, req.HostHeader());
  for (const auto& [name, value] : req.Headers.Fields()) msg.insert(name, value);
  const bool streamed = req.BodyStream != nullptr;
  // A negative length means unknown, and the body is then sent chunked.
  if (streamed && req.ContentLength < 0) {
    msg.chunked(true);
  } else {
    int64_t n = streamed ? req.ContentLength : static_cast<int64_t>(req.Body.size());
    // An empty body is announced as length 0 for methods that normally carry one; a GET without a
    // body gets no Content-Length.
    if (n > 0 || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH")
      msg.content_length(static_cast<uint64_t>(n));
  }

  auto write = [&](http::request_serializer<http::buffer_body>& sr, bool headerOnly) {
    ErrorCode ec = c.run([&](auto done) {
      c.withStream([&](auto& s) {
        if (headerOnly) {
          http::async_write_header(s, sr, [done](ErrorCode e, size_t) { done(e); });
        } else {
          http::async_write(s, sr, [done](ErrorCode e, size_t) { done(e); });
        }
      });
    });
    // need_buffer means that the piece handed over was written and the serializer wants the next,
    // which is the normal outcome while more is true.
    return ec == http::error::need_buffer ? ErrorCode{} : ec;
  };

  ErrorCode wec;
  base::Error bodyErr;
  if (!streamed) {
    // The body type takes a mutable pointer, but the serializer only reads from it.
    msg.body().data = const_cast<uint8_t*>(req.Body.data());
    msg.body().size = req.Body.size();
    msg.body().more = false;
    http::request_serializer<http::buffer_body> sr{msg};
    wec = write(sr, false);
  } else {
    msg.body().data = nullptr;
    msg.body().more = true;
    http::request_serializer<http::buffer_body> sr{msg};
    // The header goes out on its own before the stream is first read, so a slow body source does
    // not delay it.
    wec = write(sr, true);
    std::vector<uint8_t> chunk(kStreamChunk);
    int64_t left = req.ContentLength;
    while (!wec) {
      // With a length of 40000 the reads ask for at most 32768 and then 7232 bytes. After that
      // want is 0, the stream is not read again, and any excess in it is ignored.
      size_t want = left < 0 ? chunk.size() : std::min<size_t>(chunk.size(), left);
      size_t n = 0;
      if (want > 0) {
        base::Result<size_t> r = req.BodyStream->Read(std::span<uint8_t>(chunk.data(), want));
        if (!r) {
          bodyErr = r.error();
          break;
        }
        n = *r;
      }
      // The header has already promised more bytes, so the message cannot be completed and the
      // exchange fails.
      if (n == 0 && left > 0) {
        bodyErr = base::Errorf("https: body shorter than its length {}", req.ContentLength);
        break;
      }
      if (left > 0) left -= static_cast<int64_t>(n);
      msg.body().data = n ? chunk.data() : nullptr;
      msg.body().size = n;
      // An empty piece with more unset finishes the message; for a chunked body this writes the
      // last chunk.
      msg.body().more = n != 0;
      wec = write(sr, false);
      if (n == 0) break;
    }
  }
  if (bodyErr) {
    x.err = bodyErr;
    return x;
  }
  // After an abort or timeout waiting for a reply is pointless, unlike after an ordinary write
  // error.
  if (c.aborted || c.timedOut) {
    x.err = ended(c, req.Ctx, netError("https: writing request: " + wec.message(), c.timedOut));
    return x;
  }

  // Read the reply even after a failed write: a server may answer early
  // (413, say) and close without reading the rest.
  auto readHeader = [&](Parser& p) {
    return c.run([&](auto done) {
      c.withStream([&](auto& s) {
        http::async_read_header(s, c.buf, p, [done](ErrorCode e, size_t) { done(e); });
      });
    });
  };
  ErrorCode rec;
  for (;;) {
    // Each reply needs a parser of its own, while c.buf carries over bytes already received beyond
    // an informational reply.
    x.parser = std::make_unique<Parser>();
    x.parser->header_limit(kMaxResponseHeader);
    x.parser->body_limit(boost::none);
    // A reply to HEAD may declare a length but has no body; without this the parser would wait for
    // one.
    if (req.Method == "HEAD") x.parser->skip(true);
    rec = readHeader(*x.parser);
    if (rec) break;
    int status = x.parser->get().result_int();
    // Statuses 100 to 199 are followed by another reply, except 101, which is final for its
    // request.
    if (status < 100 || status >= 200 || status == 101) break;  // skip informational replies
  }
  if (!rec) return x;

  bool nothingRead = !x.parser->got_some();
  x.parser.reset();
  if (c.aborted) {
    x.err = ended(c, req.Ctx, {});
  } else if (wec) {
    // When both directions failed the write error is reported, as the earlier of the two.
    x.err = netError("https: writing request: " + wec.message());
  } else {
    x.err = netError("https: reading response: " + rec.message(), c.timedOut);
  }
  // Applies only to a pooled connection with no reply bytes. A GET that meets end of stream
  // qualifies and a POST does not, since the server may have acted on it; after a failed write the
  // method is not considered.
  x.retryFresh = c.reused && nothingRead && (wec || (closedByPeer(rec) && idempotent(req.Method)));
  return x;
}

void TransportImpl::CloseIdleConnections() {
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> drop;
  std::lock_guard lock(mu_);
  // Swapping empties the pool under the lock, and the connections close after it is released.
  // Those in use are unaffected and may be pooled again later.
  drop.swap(idle_);
}

base::Result<Response> TransportImpl::RoundTrip(Request& req) {
  base::Result<DialSettings::Target> target = d_.target(req.Url);
  if (!target) return base::Fail(target.error());
  if (base::Error err = req.Ctx.Err()) return base::Fail(err);
  const std::string key = connKey(req.Url.Scheme, target->proxy, target->addr);

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> c = takeIdle(key);
    bool fresh = false;
    if (!c && cfg_.TakeConn) {
      URL where{.Scheme = req.Url.Scheme, .Host = req.Url.Host};
      if (ReadyConn ready = cfg_.TakeConn(where)) {
        // A connection made for another scheme, proxy or address is not used; ready keeps
        // ownership of it and disposes of it.
        if (ready->key == key) c.reset(ready.release());
      }
    }
    if (!c) {
      c = std::make_unique<Conn>(key);
      fresh = true;
    }
    // The switch holds a bare pointer to the connection, so every way out must disarm it before c
    // goes away. The callback shares ownership of the switch, which may therefore outlive this
    // attempt.
    auto sw = std::make_shared<AbortSwitch>(c.get());
    base::Context::Registration reg = req.Ctx.OnDone([sw] { sw->fire(); });
    if (fresh) {
      if (base::Error err = d_.establish(*c, req.Url.Scheme, *target)) {
        sw->disarm();
        return base::Fail(ended(*c, req.Ctx, err));
      }
    }
    Exchange x = exchange(*c, req);
    if (x.err) {
      bool fired = sw->disarm();
      // A pooled connection that the server had closed: once more on a new one.
      if (x.retryFresh && !fired && attempt == 0 && req.Replayable()) continue;
      return base::Fail(x.err);
    }

    const auto& res = x.parser->get();
    Response resp;
    resp.StatusCode = res.result_int();
    resp.Reason = std::string(res.reason());
    for (const auto& f : res)
      resp.Headers.Add(std::string(f.name_string()), std::string(f.value()));
    boost::optional<uint64_t> declared = x.parser->content_length();
    // Lengths are signed in Response, so a declared value above the int64 maximum is capped and
    // does not turn negative.
    auto clamp = [](uint64_t v) {
      return static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max()));
    };
    if (x.parser->is_done()) {
      resp.ContentLength = declared ? clamp(*declared) : 0;
    } else if (x.parser->chunked() || !declared) {
      // -1 stands for a length unknown in advance: chunked, or running to the end of the
      // connection.
      resp.ContentLength = -1;
    } else {
      resp.ContentLength = clamp(*declared);
    }
    resp.RequestHost = std::string(req.HostHeader());
    resp.RequestURL = req.Url;
    // Hands over the connection, switch and registration together, so cancelling the request's
    // context still interrupts reads of the body after RoundTrip has returned.
    resp.Body = std::make_unique<ConnBody>(shared_from_this(), std::move(c), std::move(sw),
                                           std::move(reg), std::move(x.parser), req.Ctx);
    return resp;
  }
}

}  // namespace

IdleStats idleStats(Transport& t) {
  auto* impl = dynamic_cast<TransportImpl*>(&t);
  // A Transport of another kind yields a default IdleStats.
  return impl ? impl->stats() : IdleStats{};
}

base::Result<std::shared_ptr<Transport>> NewTransport(TransportConfig cfg) {
  base::Result<DialSettings> d = DialSettings::New(std::move(cfg));
  if (!d) return base::Fail(d.error());
  return std::make_shared<TransportImpl>(std::move(*d));
}

namespace {

// Establishes connections without sending a request, through the same target, connKey and
// establish steps as RoundTrip, so that the keys match when a transport takes them through
// TakeConn.
class DialerImpl final : public Dialer {
 public:
  explicit DialerImpl(DialSettings d) : d_(std::move(d)) {}

  base::Result<ReadyConn> Dial(const base::Context& ctx, const URL& url) override {
    base::Result<DialSettings::Target> target = d_.target(url);
    if (!target) return base::Fail(target.error());
    if (base::Error err = ctx.Err()) return base::Fail(err);
    ReadyConn c(new Conn(connKey(url.Scheme, target->proxy, target->addr)));
    auto sw = std::make_shared<AbortSwitch>(c.get());
    base::Context::Registration reg = ctx.OnDone([sw] { sw->fire(); });
    base::Error err = d_.establish(*c, url.Scheme, *target);
    // Disarmed before the connection is handed out, since ctx covers only the dialing and not the
    // later use.
    bool fired = sw->disarm();
    reg.Release();
    if (err) return base::Fail(ended(*c, ctx, err));
    // An abort may still wait on the connection's context: it is not usable.
    if (fired) return base::Fail(ctx.Err() ? ctx.Err() : base::Canceled());
    return c;
  }

 private:
  const DialSettings d_;
};

}  // namespace

base::Result<std::shared_ptr<Dialer>> NewDialer(TransportConfig cfg) {
  base::Result<DialSettings> d = DialSettings::New(std::move(cfg));
  if (!d) return base::Fail(d.error());
  return std::make_shared<DialerImpl>(std::move(*d));
}

}  // namespace ostrel::sdk::kms::internal::https
