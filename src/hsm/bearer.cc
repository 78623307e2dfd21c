/*
 * Carries out the HTTP exchanges of the HSM kinds that work with a bearer token. tokenLogin sends
 * a prepared request and takes the token out of the reply; bearerDo then posts a JSON body under
 * that token and hands the reply to the caller's decoder. Both read a 200 reply through readReply
 * and leave other statuses to the caller's errorReader. Request and reply buffers are wiped as
 * soon as they have served, since they can hold credentials or keys.
 */
#include "hsm/bearer.h"

#include "internal/log/logger.h"

namespace ostrel::hsm {
namespace {

namespace log = internal::log;

constexpr size_t kReplyLimit = 1'000'000;

}  // namespace

bool validHeaderValue(std::string_view v) {
  for (char ch : v) {
    // A plain char may be signed. Without the cast, bytes from 0x80 up would be negative, fall
    // below 0x20 and be refused.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

base::Error setHeader(https::Request& req, std::string name, std::string value) {
  if (!validHeaderValue(value)) return base::Errorf("invalid header field value for \"{}\"", name);
  req.Headers.Set(std::move(name), std::move(value));
  return {};
}

base::Result<json> readReply(https::Response& res) {
  base::Result<std::string> text = readBody(res, kReplyLimit);
  if (!text) return base::Fail(text.error());
  base::Result<json> obj = decodeObject(*text);
  // Wiped whether or not decoding succeeded; the caller then has to wipe the decoded object.
  wipe(*text);
  return obj;
}

base::Result<std::string> tokenLogin(Client& c, https::Request& req, std::string_view word,
                                     std::string_view tokenField, std::string_view missing,
                                     errorReader readError) {
  base::Result<https::Response> res = c.Do(req);
  if (!res)
    return base::Fail(
        log::NewError(res.error(), "{}: failed to send request: {}", word, res.error()));
  closeBody closer{*res};
  if (res->StatusCode != 200) {
    base::Error why = readError(*res);
    return base::Fail(log::NewError(why, "{}: failed to login: {}", word, why));
  }
  base::Result<json> reply = readReply(*res);
  std::string token;
  base::Error err = reply ? readText(*reply, tokenField, token) : reply.error();
  // The token has been copied out by now, so the object is wiped before either error return.
  if (reply) wipe(*reply);
  if (err) return base::Fail(log::NewError(err, "{}: failed to read response body: {}", word, err));
  if (token.empty()) return base::Fail(log::NewError("{}", missing));
  return token;
}

base::Error bearerDo(const base::Context& ctx, Client& c,
                     std::initializer_list<std::string_view> segments, std::string_view token,
                     jsonBody body, errorReader readError,
                     const std::function<base::Error(const json&)>& decode) {
  std::string text = body.dump();
  wipe(body);
  https::Request req = c.NewRequest(ctx, "POST", segments, base::AsBytes(text));
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("Accept", "application/json");
  if (base::Error err = setHeader(req, "Authorization", "Bearer " + std::string(token))) {
    wipe(text);
    return base::Errorf("failed to send request: {}", err);
  }
  base::Result<https::Response> res = c.Do(req);
  wipe(text);
  if (!res) return base::Wrapf(res.error(), "failed to send request: {}", res.error());
  closeBody closer{*res};
  if (res->StatusCode != 200) return readError(*res);
  base::Result<json> reply = readReply(*res);
  // The decoder must copy what it wants to keep, because the reply is wiped right after it
  // returns.
  base::Error err = reply ? decode(*reply) : reply.error();
  if (reply) wipe(*reply);
  if (err) return base::Wrapf(err, "failed to read response body: {}", err);
  return {};
}

}  // namespace ostrel::hsm
