/*
 * Maps an operator path, compared as a whole, to a newly made handler bound to the server where it
 * needs one, and any other path to null, which the caller has to check for.
 */
#include "kms/operator_endpoints.h"

#include "kms/health_handler.h"
#include "kms/log_handler.h"
#include "kms/pprof_handler.h"
#include "kms/restart_handler.h"
#include "kms/version_handler.h"

namespace ostrel::kms {

namespace api = internal::api;

std::shared_ptr<api::Handler> operatorHandler(Server& s, std::string_view path) {
  auto fn = [](auto f) { return std::make_shared<api::HandlerFunc>(std::move(f)); };
  // The health lambdas each copy this pointer, so the object lives as long as the handler
  // returned; for other paths it is dropped on return.
  auto health = std::make_shared<healthHandler>(s);
  if (path == "/version") return fn(versionHandler);
  if (path == "/v1/health/live") return fn([health](api::Request& r) { health->IsLive(r); });
  if (path == "/v1/health/ready") return fn([health](api::Request& r) { health->IsReady(r); });
  if (path == "/v1/health/metrics") return fn([health](api::Request& r) { health->Metrics(r); });
  if (path == "/v1/debug/log") return std::make_shared<logHandler>(s);
  if (path == "/v1/debug/pprof") return std::make_shared<pprofHandler>(s);
  if (path == "/v1/debug/restart") return std::make_shared<restartHandler>(s);
  return nullptr;
}

}  // namespace ostrel::kms
