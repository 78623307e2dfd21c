/*
 * Answers a request with the version, commit and FIPS flag from ReadBinaryInfo plus the request's
 * own Host; if that read fails, the cause goes to the log and the caller gets a shorter 500.
 */
#include "kms/version_handler.h"

#include "internal/log/log.h"
#include "internal/sys/binary_info.h"
#include "sdk/kms/protobuf/response.pb.h"

namespace ostrel::kms {

void versionHandler(internal::api::Request& req) {
  const auto& [info, err] = internal::sys::ReadBinaryInfo();
  if (err) {
    internal::log::Errorf("failed to read server version: {}", err.Message());
    req.Fail(500, "failed to read server version");
    return;
  }
  varrok::kms::VersionResponse resp;
  resp.set_version(info.Version);
  resp.set_commit(info.CommitID);
  resp.set_host(req->Host);
  resp.set_fips140(info.FIPS140);
  req.ReplyMessage(200, &resp);
}

}  // namespace ostrel::kms
