// A client-side failure together with the server address the request went to.
#pragma once

#include <string>

#include "base/error.h"

namespace ostrel::sdk::kms {

// Implemented by the payload of a transport failure that knows whether it
// timed out or is temporary.
class TransportFailure : public base::ErrorPayload {
 public:
  virtual bool Timeout() const = 0;
  virtual bool Temporary() const = 0;
};

// HostError ties an error (an API error read from the reply, or the
// transport's failure) to the host that caused it. As a base::Error it keeps
// Err as its cause, so base::Is sees a predefined error through it.
// Immutable; thread-safe.
class HostError final : public base::ErrorPayload {
 public:
  HostError(std::string host, base::Error err) : Host(std::move(host)), Err(std::move(err)) {}

  // Err's text, preceded by the quoted host without a leading "https://".
  std::string Message() const;
  const base::Error& Unwrap() const { return Err; }
  // Err's answer when it can tell (a transport failure or a deadline), else false.
  bool Timeout() const;
  bool Temporary() const;

  // The base::Error with Message as text, this payload, and Err as cause.
  operator base::Error() const;  // NOLINT(google-explicit-constructor)

  std::string Host;
  base::Error Err;
};

}  // namespace ostrel::sdk::kms
