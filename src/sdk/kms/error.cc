/*
 * Lets API errors travel inside base::Error and be recognised by value, and defines the predefined
 * ones.
 */
#include "sdk/kms/error.h"

namespace ostrel::sdk::kms {

// A payload of another type makes the cast give nullptr, which counts as no match.
bool Error::Matches(const base::ErrorPayload& other) const {
  auto* o = dynamic_cast<const Error*>(&other);
  return o != nullptr && *o == *this;
}

// The payload is a copy, so the result does not depend on this object's lifetime.
Error::operator base::Error() const {
  return base::Error::WithPayload(Err, std::make_shared<const Error>(*this));
}

const base::Error ErrAccessDenied = Error(403, "access denied: insufficient permissions");
const base::Error ErrEnclaveExists = Error(409, "enclave already exists");
const base::Error ErrEnclaveNotFound = Error(404, "enclave does not exist");
const base::Error ErrKeyExists = Error(409, "key already exists");
const base::Error ErrKeyNotFound = Error(404, "key does not exist");
const base::Error ErrPolicyNotFound = Error(404, "policy does not exist");
const base::Error ErrIdentityNotFound = Error(404, "identity does not exist");
const base::Error ErrInvalidCiphertext = Error(400, "invalid ciphertext");

}  // namespace ostrel::sdk::kms
