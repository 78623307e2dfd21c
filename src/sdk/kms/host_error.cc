/*
 * Renders a client failure together with its host and tells whether it timed out or is temporary,
 * by asking the transport failure in Err or else testing for the deadline error.
 */
#include "sdk/kms/host_error.h"

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/gofmt.h"

namespace ostrel::sdk::kms {

std::string HostError::Message() const {
  if (Host.empty()) return Err.Message();
  std::string_view host = Host;
  if (host.starts_with("https://")) host.remove_prefix(8);
  return base::Quote(host) + ": " + Err.Message();
}

bool HostError::Timeout() const {
  if (auto* t = Err.As<TransportFailure>()) return t->Timeout();
  return base::Is(Err, base::DeadlineExceeded());
}

bool HostError::Temporary() const {
  if (auto* t = Err.As<TransportFailure>()) return t->Temporary();
  return base::Is(Err, base::DeadlineExceeded());
}

HostError::operator base::Error() const {
  return base::Error::WithPayload(Message(), std::make_shared<const HostError>(*this), Err);
}

}  // namespace ostrel::sdk::kms
