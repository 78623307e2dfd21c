#include "hsm/entrust_key_control.h"

#include <openssl/crypto.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "hsm/bearer.h"
#include "hsm/derivation.h"
#include "hsm/dial.h"
#include "hsm/envelope.h"
#include "hsm/http_helpers.h"
#include "hsm/json_reply.h"
#include "hsm/sanitize.h"
#include "internal/log/logger.h"
#include "internal/protobuf/hsm.pb.h"

namespace ostrel::hsm {
namespace {

namespace log = internal::log;
using Envelope = pellmor::kms::EntrustKeyControlCiphertext;

// The name word of the kind's errors and of dial.
constexpr std::string_view kEntrust = "entrust";
constexpr size_t kLookupLimit = 10'000'000;
constexpr size_t kReplyLimit = 1'000'000;

void wipeBytes(base::Bytes& b) { OPENSSL_cleanse(b.data(), b.size()); }

// A query component: unreserved characters kept, space as "+", the rest
// percent-encoded ("&" "%26").
std::string queryEscape(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

// One operation's exchanges with the service, after dial.
struct session {
  const EntrustKeyControl& kind;
  const base::Context& ctx;
  Client& c;
  std::string token{};

  ~session() { wipe(token); }

  // Sends once; the body's text is wiped once sent. With the token header
  // unless this is the login.
  base::Result<https::Response> send(std::string method, https::URL url, std::string body,
                                     bool withToken) {
    https::Request req = https::Request::New(ctx, std::move(method), std::move(url),
                                             base::AsBytes(body));
    // A token from a reply could otherwise add lines to the request.
    base::Error err = withToken ? setHeader(req, "X-Token-Auth", token) : base::Error();
    auto res = err ? base::Result<https::Response>(base::Fail(err)) : c.Do(req);
    wipe(body);
    if (!res) return base::Fail(log::NewError("entrust: failed to send request: {}", res.error()));
    return res;
  }

  // POSTs body to op ("encrypt/") with the token: the 200 reply's JSON, or
  // the logged errors of a call, what naming it in them.
  base::Result<json> post(std::string_view op, jsonBody& body, std::string_view what) {
    auto res = send("POST", c.Join({"token", "1.0", op}), dumpAndWipe(body), true);
    if (!res) return base::Fail(res.error());
    closeBody done{*res};
    if (res->StatusCode != 200) {
      base::Error err = entrustReadErrorResponse(*res);
      return base::Fail(log::NewError(err, "entrust: failed to {}: {}", what, err));
    }
    return decode(*res, kReplyLimit);
  }

  // "data" of a reply, decoded; the reply is wiped.
  static base::Result<base::Bytes> dataOf(json& v) {
    base::Bytes data;
    base::Error err = readBytes(v, "data", data);
    wipe(v);
    if (err) return base::Fail(unreadable(err));
    return data;
  }

  static base::Error unreadable(const base::Error& cause) {
    return log::NewError("entrust: failed to read response body: {}", cause);
  }

  // The reply's JSON, or "entrust: failed to read response body: %v".
  static base::Result<json> decode(https::Response& res, size_t limit) {
    auto v = readJSON(res, limit);
    if (!v) return base::Fail(unreadable(v.error()));
    return v;
  }

  base::Error login() {
    jsonBody body;
    body["username"] = kind.Username;
    body["password"] = kind.Password;
    // An empty VaultID leaves its segment out; the path ends in "/" either way.
    const std::string vault = https::PathEscape(kind.VaultID) + "/";
    auto res = send("POST", c.Join({"token", "1.0", "Login", vault}), dumpAndWipe(body), false);
    if (!res) return res.error();
    closeBody done{*res};
    if (res->StatusCode != 200) {
      base::Error err = entrustReadErrorResponse(*res);
      return log::NewError(err, "entrust: failed to login: {}", err);
    }
    auto v = decode(*res, kReplyLimit);
    if (!v) return v.error();
    base::Error err = readText(*v, "access_token", token);
    wipe(*v);
    if (err) return unreadable(err);
    return {};
  }

  base::Result<std::string> findKeyID() {
    https::URL url = c.Join({"token", "1.0", "keys/"});
    url.RawQuery = "name=" + queryEscape(kind.KeyName);
    auto res = send("GET", std::move(url), "", true);
    if (!res) return base::Fail(res.error());
    closeBody done{*res};
    if (res->StatusCode != 200) {
      base::Error err = entrustReadErrorResponse(*res);
      return base::Fail(log::NewError(err, "entrust: failed to lookup key ID: {}", err));
    }
    auto v = decode(*res, kLookupLimit);
    if (!v) return base::Fail(v.error());
    for (std::string_view list : {"items", "keys"}) {
      auto entries = v->find(list);
      if (entries == v->end() || entries->is_null()) continue;
      if (!entries->is_array())
        return base::Fail(unreadable(base::Errorf("cannot read {} into field \"{}\" of type list",
                                                  entries->type_name(), list)));
      for (const json& e : *entries) {
        std::string name, guid;
        base::Error err = e.is_object() || e.is_null()
                              ? readText(e, "name", name)
                              : base::Errorf("cannot read {} into an entry of \"{}\"", e.type_name(), list);
        if (!err) err = readText(e, "guid", guid);
        if (err) return base::Fail(unreadable(err));
        if (name == kind.KeyName) return guid;
      }
    }
    return base::Fail(base::Errorf("entrust: no key ID for key name {} found", kind.KeyName));
  }

  // The wrapped data key and its IV.
  base::Result<std::pair<base::Bytes, base::Bytes>> encrypt(const std::string& guid,
                                                            std::span<const uint8_t> dataKey,
                                                            std::span<const uint8_t> ad) {
    jsonBody body;
    body["keyGuid"] = guid;
    body["aad"] = base64(ad);
    body["data"] = base64(dataKey);
    body["mode"] = "AES_GCM";
    auto v = post("encrypt/", body, "encrypt plaintext");
    if (!v) return base::Fail(v.error());
    base::Bytes data, iv;
    base::Error err = readBytes(*v, "data", data);
    if (!err) err = readBytes(*v, "iv", iv);
    // An envelope without its wrapped key could never be opened again.
    if (!err && data.empty()) err = base::Error::New("no ciphertext in response");
    if (err) return base::Fail(unreadable(err));
    return std::pair{std::move(data), std::move(iv)};
  }

  base::Result<base::Bytes> decrypt(const std::string& guid, std::span<const uint8_t> iv,
                                    std::span<const uint8_t> wrapped,
                                    std::span<const uint8_t> ad) {
    jsonBody body;
    body["keyGuid"] = guid;
    body["aad"] = base64(ad);
    body["iv"] = base64(iv);
    body["data"] = base64(wrapped);
    body["mode"] = "AES_GCM";
    auto v = post("decrypt/", body, "decrypt ciphertext");
    if (!v) return base::Fail(v.error());
    return dataOf(*v);  // wipes the reply's copy of the data key
  }

  // K: the service's AES-ECB encryption of the fixed block.
  base::Result<base::Bytes> encryptBlock(const std::string& guid) {
    jsonBody body;
    body["keyGuid"] = guid;
    body["data"] = base64(kEntrustBlock);
    body["mode"] = "AES_ECB";
    auto v = post("encrypt/", body, "generate private key");
    if (!v) return base::Fail(v.error());
    auto k = dataOf(*v);
    if (k && k->size() != 16) {
      const size_t n = k->size();
      wipeBytes(*k);
      return base::Fail(log::NewError("entrust: invalid ciphertext length {}", n));
    }
    return k;
  }
};

base::Result<std::unique_ptr<Client>> dialEntrust(const base::Context& ctx,
                                                  const EntrustKeyControl& kind) {
  return dial(ctx, kEntrust, kind.TLS, std::span(&kind.Endpoint, 1));
}

}  // namespace

base::Error entrustReadErrorResponse(https::Response& res) {
  closeBody done{res};
  const std::string status = thalesSanitize(statusText(res));
  auto v = readJSON(res, kReplyLimit);
  std::string text;
  base::Error err = v ? readText(*v, "error", text) : v.error();
  if (err) return base::Errorf("failed to read [{}] response body: {}", status, err);
  if (text.empty()) return base::Error::New(status);
  return base::Error::New(thalesSanitize(text));
}

base::Result<base::Bytes> EntrustKeyControl::Seal(const base::Context& ctx,
                                                  std::span<const uint8_t> plaintext) {
  return sealEnvelope<Envelope>(
      plaintext, [&](std::span<const uint8_t, 32> dataKey, std::span<const uint8_t> ad,
                     Envelope& envelope) -> base::Error {
        auto c = dialEntrust(ctx, *this);
        if (!c) return c.error();
        session s{*this, ctx, **c};
        if (base::Error err = s.login()) return err;
        auto guid = s.findKeyID();
        if (!guid) return guid.error();
        auto wrapped = s.encrypt(*guid, dataKey, ad);
        if (!wrapped) return wrapped.error();
        envelope.set_id(*guid);
        envelope.set_nonce(std::string(wrapped->second.begin(), wrapped->second.end()));
        envelope.set_datakey(std::string(wrapped->first.begin(), wrapped->first.end()));
        return {};
      });
}

base::Result<base::Bytes> EntrustKeyControl::Unseal(const base::Context& ctx,
                                                    std::span<const uint8_t> sealed) {
  return unsealEnvelope<Envelope>(
      sealed, [&](const Envelope& envelope, std::span<const uint8_t> ad) -> base::Result<base::Bytes> {
        auto c = dialEntrust(ctx, *this);
        if (!c) return base::Fail(c.error());
        session s{*this, ctx, **c};
        if (base::Error err = s.login()) return base::Fail(err);
        return s.decrypt(envelope.id(), base::AsBytes(envelope.nonce()),
                         base::AsBytes(envelope.datakey()), ad);
      });
}

base::Result<mtls::PrivateKey> EntrustKeyControl::PrivateKey(const base::Context& ctx,
                                                             std::span<const uint8_t> context) {
  auto c = dialEntrust(ctx, *this);
  if (!c) return base::Fail(c.error());
  session s{*this, ctx, **c};
  if (base::Error err = s.login()) return base::Fail(err);
  auto guid = s.findKeyID();
  if (!guid) return base::Fail(guid.error());
  auto k = s.encryptBlock(*guid);
  if (!k) return base::Fail(k.error());
  auto key = derivePrivateKey(*k, kEntrustLabel, context);
  wipeBytes(*k);
  return key;
}

}  // namespace ostrel::hsm
