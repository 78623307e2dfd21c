#include "kms/db_handler.h"

#include "kms/server.h"
#include "sdk/kms/error.h"

namespace ostrel::kms {

void dbHandler::ServeAPI(internal::api::Request& req) {
  if (req->Method == "GET") {
    if (!s_.isAdmin(req.Identity)) {
      req.Error(sdk::kms::ErrAccessDenied);
      return;
    }
    read(req);
    return;
  }
  if (req->Method == "PUT") {
    if (!s_.isAdmin(req.Identity) && !s_.isPeer(req.Identity)) {
      req.Error(sdk::kms::ErrAccessDenied);
      return;
    }
    write(req);
    return;
  }
  // As the route framework names the methods of a one-method route.
  req.Response->Header().insert("Allow", "GET");
  req.Response->Header().insert("Allow", "PUT");
  req.Failf(405, "invalid HTTP method '{}' for route", req->Method);
}

}  // namespace ostrel::kms
