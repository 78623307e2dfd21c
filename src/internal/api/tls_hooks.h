// Package-internal: what a served connection tells the TLS callbacks of its
// contexts, and what they tell it.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace ostrel::internal::api {

class TLSHooks {
 public:
  virtual ~TLSHooks() = default;
  // At the client hello, once the serving context is chosen: whether a
  // connection of its kind may still be served.
  virtual bool Admit(int kind) = 0;

  // The first failure a callback reported, for the error log.
  std::string failure;
};

// Attaches hooks to a connection before its handshake; nullptr detaches.
void SetTLSHooks(SSL* ssl, TLSHooks* hooks);
TLSHooks* TLSHooksOf(const SSL* ssl);

}  // namespace ostrel::internal::api
