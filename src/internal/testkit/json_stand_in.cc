/*
 * Serves POST routes whose replies a test can replace or edit while the server runs, and keeps the
 * list of bearer tokens handed out. A request first meets a canned answer, then the operation's
 * own function, then an edit if the status is 200. The switches and tokens share mu_, while
 * server_ keeps the recorded requests.
 */
#include "internal/testkit/json_stand_in.h"

#include <algorithm>
#include <stdexcept>

#include "internal/crypto/random.h"

namespace ostrel::internal::testkit {

JSONStandIn::JSONStandIn(std::string prefix, StandIn::Options opts)
    : prefix_(std::move(prefix)), server_(std::make_unique<StandIn>(std::move(opts))) {}

void JSONStandIn::Answer(const std::string& op, Reply reply) {
  std::lock_guard lock(mu_);
  answers_[op] = std::move(reply);
}

void JSONStandIn::Edit(const std::string& op, std::function<void(json&)> edit) {
  std::lock_guard lock(mu_);
  edits_[op] = std::move(edit);
}

void JSONStandIn::ClearSwitches() {
  std::lock_guard lock(mu_);
  answers_.clear();
  edits_.clear();
}

std::string JSONStandIn::URL() const { return server_->URL() + prefix_; }

std::vector<json> JSONStandIn::Bodies() const {
  std::vector<json> out;
  for (const RecordedRequest& r : server_->Requests()) {
    json j = json::parse(r.Body, nullptr, false);
    // A body that is not JSON still takes a slot, so the positions here match those of the
    // recorded requests.
    out.push_back(j.is_discarded() ? json() : std::move(j));
  }
  return out;
}

std::vector<std::string> JSONStandIn::Tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

void JSONStandIn::Handle(const std::string& op, const std::string& path, Op fn) {
  server_->Route("POST", prefix_ + path, [this, op, fn](const RecordedRequest& r) {
    {
      // The lock ends with this block because fn may lock mu_ itself, and a second lock by the
      // same thread would deadlock.
      std::lock_guard lock(mu_);
      if (auto it = answers_.find(op); it != answers_.end()) return it->second;
    }
    json body = json::parse(r.Body, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    Answered a = fn(r, body);
    if (a.Status == 200) {
      std::lock_guard lock(mu_);
      // The edit runs with mu_ held, so it must not call Answer, Edit, Tokens or ClearSwitches.
      if (auto it = edits_.find(op); it != edits_.end()) it->second(a.Body);
    }
    return Reply{.Status = a.Status, .Body = a.Body.dump()};
  });
}

std::string JSONStandIn::NewToken() {
  uint8_t raw[24];
  if (internal::crypto::ReadRandom(raw)) throw std::runtime_error("testkit: no randomness");
  // 24 bytes make 32 base64 characters, with no remainder to pad.
  std::string token = base::EncodeBase64URL(raw);
  tokens_.push_back(token);
  return token;
}

bool JSONStandIn::ValidBearer(const RecordedRequest& r) const {
  const std::string auth = r.Get("Authorization");
  if (!auth.starts_with("Bearer ")) return false;
  return std::find(tokens_.begin(), tokens_.end(), auth.substr(7)) != tokens_.end();
}

}  // namespace ostrel::internal::testkit
