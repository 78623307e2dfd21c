// The API error: an HTTP status with its text, the one error type that
// crosses the API in both directions.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace ostrel::sdk::kms {

// An API error, carried as the payload of a base::Error. Two API errors match
// when status and text are equal, so base::Is finds a predefined error read
// back from a reply, also through wrapping errors. Immutable; thread-safe.
class Error final : public base::ErrorPayload {
 public:
  Error(int code, std::string err) : Code(code), Err(std::move(err)) {}

  // The text.
  const std::string& Message() const { return Err; }
  // The HTTP status.
  int Status() const { return Code; }

  bool Matches(const base::ErrorPayload& other) const override;
  bool operator==(const Error& o) const { return Code == o.Code && Err == o.Err; }

  // The base::Error whose message is the text and whose payload is this error.
  operator base::Error() const;  // NOLINT(google-explicit-constructor)

  int Code;
  std::string Err;
};

// The API error in err's chain, or nullptr.
inline const Error* AsError(const base::Error& err) { return err.As<Error>(); }

extern const base::Error ErrAccessDenied;       // 403 "access denied: insufficient permissions"
extern const base::Error ErrEnclaveExists;      // 409 "enclave already exists"
extern const base::Error ErrEnclaveNotFound;    // 404 "enclave does not exist"
extern const base::Error ErrKeyExists;          // 409 "key already exists"
extern const base::Error ErrKeyNotFound;        // 404 "key does not exist"
extern const base::Error ErrPolicyNotFound;     // 404 "policy does not exist"
extern const base::Error ErrIdentityNotFound;   // 404 "identity does not exist"
extern const base::Error ErrInvalidCiphertext;  // 400 "invalid ciphertext"

}  // namespace ostrel::sdk::kms
