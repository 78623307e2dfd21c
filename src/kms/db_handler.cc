/*
 * Sorts "/v1/db" requests by method and checks the caller before read or write runs: GET needs the
 * administrator, everything else the administrator or a peer.
 */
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
  // PUT: the route serves no other method.
  if (!s_.isAdmin(req.Identity) && !s_.isPeer(req.Identity)) {
    req.Error(sdk::kms::ErrAccessDenied);
    return;
  }
  write(req);
}

}  // namespace ostrel::kms
