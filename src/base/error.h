// Error values shared by every package: a cheap, immutable chain of messages.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/expected.h"

namespace ostrel::base {

// Extra data a package attaches to an error (an API error's HTTP status, say).
// Two payloads match when Matches says so; the default is object identity.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  virtual bool Matches(const ErrorPayload& other) const { return this == &other; }
};

// An error, or nothing (the default value). Copies share one immutable node, so
// passing errors around costs a reference count. Thread-safe like a shared_ptr
// to const.
class Error {
 public:
  Error() noexcept = default;

  // A new error with its message and no cause.
  static Error New(std::string message);
  // A new error whose message is given and which keeps cause as its cause
  // (what "%w" does); the message should already hold the cause's text.
  static Error Wrap(std::string message, Error cause);
  // A new error carrying a payload, optionally wrapping a cause.
  static Error WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload,
                           Error cause = {});
  // A new error with several causes (see Join).
  static Error WithCauses(std::string message, std::vector<Error> causes);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full message; empty for no error.
  const std::string& Message() const noexcept;
  // The first cause, or no error.
  Error Unwrap() const;
  const std::vector<Error>& Causes() const noexcept;
  const ErrorPayload* Payload() const noexcept;
  // Whether Join made this error (its causes are the joined errors), as
  // opposed to a message that wraps one.
  bool IsJoined() const noexcept;

  // The first payload of type P along the cause chain, or nullptr.
  template <class P>
  const P* As() const {
    if (!node_) return nullptr;
    if (auto* p = dynamic_cast<const P*>(Payload())) return p;
    for (const Error& c : Causes())
      if (auto* p = c.As<P>()) return p;
    return nullptr;
  }

  // Identity: the same node (a sentinel compared with itself).
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node;
  friend Error Join(std::span<const Error> errs);
  static Error joined(std::string message, std::vector<Error> causes);
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Whether target is err or stands in err's cause chain: the same node, or
// payloads that match.
bool Is(const Error& err, const Error& target);

// The messages of the non-empty errors joined by "\n", all of them kept as
// causes; no error when there is none.
Error Join(std::span<const Error> errs);

// Formats a message into a new error without a cause ("%v").
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Formats a message into a new error that keeps cause ("%w").
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

template <class T>
using Result = Expected<T, Error>;

// Shorthand for returning an error from a Result<T> function.
inline Unexpected<Error> Fail(Error e) { return Unexpected<Error>(std::move(e)); }

}  // namespace ostrel::base

template <>
struct fmt::formatter<ostrel::base::Error> : fmt::formatter<std::string_view> {
  auto format(const ostrel::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
