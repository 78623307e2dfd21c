/*
 * Builds errors as immutable nodes: a factory fills a Node once and hands it out behind a shared
 * pointer to const. Causes are Errors themselves, so an error is the root of a tree, which Is
 * walks depth first. A null node stands for no error.
 */
#include "base/error.h"

namespace ostrel::base {

struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  std::shared_ptr<const ErrorPayload> payload;
  bool joined = false;
};

namespace {
// Message and Causes return references, so the case without an error needs objects that outlive
// the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  std::vector<Error> causes;
  // An empty cause is dropped, so that Causes gains no entry standing for no error.
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), nullptr}));
}

Error Error::WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload,
                         Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::move(causes), std::move(payload)}));
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), nullptr}));
}

Error Error::joined(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::move(causes), nullptr, true}));
}

bool Error::IsJoined() const noexcept { return node_ && node_->joined; }

const std::string& Error::Message() const noexcept { return node_ ? node_->message : kEmpty; }

Error Error::Unwrap() const {
  if (!node_ || node_->causes.empty()) return {};
  return node_->causes.front();
}

const std::vector<Error>& Error::Causes() const noexcept {
  return node_ ? node_->causes : kNoCauses;
}

const ErrorPayload* Error::Payload() const noexcept {
  return node_ ? node_->payload.get() : nullptr;
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  const ErrorPayload* a = err.Payload();
  const ErrorPayload* b = target.Payload();
  // The target's Matches decides, with the payload from the chain as its argument, so swapping the
  // two can change the answer.
  if (a && b && b->Matches(*a)) return true;
  for (const Error& c : err.Causes())
    if (Is(c, target)) return true;
  return false;
}

Error Join(std::span<const Error> errs) {
  std::vector<Error> kept;
  std::string msg;
  for (const Error& e : errs) {
    if (!e) continue;
    // Testing kept rather than msg keeps the separator after an error with an empty message: ""
    // and "b" give "\nb".
    if (!kept.empty()) msg += '\n';
    msg += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return Error::joined(std::move(msg), std::move(kept));
}

}  // namespace ostrel::base
