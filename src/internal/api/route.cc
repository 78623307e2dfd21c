/*
 * Puts a request through a chain of checks, each of which replies through the Request and returns
 * on failure, so the handler sees only what passed. The reply encoding is chosen first because
 * every refusal is written in it. The body limit and deadlines are set last, just before the
 * handler runs.
 */
#include "internal/api/route.h"

#include <algorithm>

#include "internal/api/encoding.h"

namespace ostrel::internal::api {
namespace {

// The handler's extra context ends when ServeHTTP returns, on every path.
struct CancelOnExit {
  std::optional<base::Context> ctx;
  ~CancelOnExit() {
    if (ctx) ctx->Cancel();
  }
};

// Time left to reply after the context ends: a Timeout of 30 s ends the context at 30 s and the
// connection deadlines at 30.1 s.
constexpr base::Duration kDeadlineSlack = std::chrono::milliseconds(100);

}  // namespace

void Route::ServeHTTP(ResponseWriter& w, HTTPRequest& r) {
  Request req(w, r);
  req.ContentType = negotiateEncoding(r.Header);

  if (r.TLS == nullptr) {
    req.Fail(400, "client sent HTTP request to HTTPS server");
    return;
  }
  auto identity = mtls::PeerIdentity(r.TLS);
  if (identity) {
    req.Identity = *identity;
  } else if (!AllowWithoutCert) {
    req.Fail(400,
             "client certificate required: client has not sent any certificate during the TLS "
             "handshake");
    return;
  }
  if (!Method.empty() && r.Method != Method) {
    w.Header().set("Allow", Method);
    req.Failf(405, "invalid HTTP method '{}' for route", r.Method);
    return;
  }
  if (Method.empty() && !Methods.empty() &&
      std::find(Methods.begin(), Methods.end(), r.Method) == Methods.end()) {
    // "Allow" is what HTTP asks of a 405; "Accept" is what clients of these
    // routes have always read.
    for (const std::string& m : Methods) {
      w.Header().insert("Allow", m);
      w.Header().insert("Accept", m);
    }
    req.Failf(405, "invalid HTTP method '{}' for route", r.Method);
    return;
  }

  // Declared after req, so it is destroyed first and cancels the context while req still exists.
  CancelOnExit cancel;
  base::Duration deadline = Timeout;
  if (CancelOnTimeout && Timeout > base::Duration::zero()) {
    cancel.ctx = base::Context::WithTimeout(r.Context, Timeout);
    req.SetContext(*cancel.ctx);
    deadline = Timeout + kDeadlineSlack;
  }
  if (base::Error err = req.SetLimit(MaxBody)) {
    req.Error(err);
    return;
  }
  if (base::Error err = req.SetTimeout(deadline)) {
    req.Error(err);
    return;
  }
  // An empty path stays empty; "x" becomes "/x".
  if (!r.URL.Path.empty() && r.URL.Path.front() != '/') r.URL.Path.insert(r.URL.Path.begin(), '/');
  if (!Handler) {
    req.Fail(500, "route has no handler");
    return;
  }
  Handler->ServeAPI(req);
}

}  // namespace ostrel::internal::api
