/*
 * Copies the cluster record's five fields to and from its protobuf message; the two methods mirror
 * each other, so a field added to one must be added to both, and only the time needs converting.
 */
#include "internal/db/info.h"

#include "internal/protobuf/db.pb.h"
#include "internal/protobuf/marshal.h"
#include "sdk/kms/protobuf/well_known.h"

namespace ostrel::internal::db {

base::Error Info::MarshalPB(pellmor::kms::Info& msg) const {
  msg.set_id(ID);
  msg.set_version(Version);
  msg.set_commitid(CommitID);
  *msg.mutable_initat() = protobuf::Time(InitAt);
  msg.set_fips140(FIPS140);
  return {};
}

base::Error Info::UnmarshalPB(const pellmor::kms::Info& msg) {
  ID = msg.id();
  Version = msg.version();
  CommitID = msg.commitid();
  InitAt = sdk::kms::protobuf::ToTime(msg.initat());
  FIPS140 = msg.fips140();
  return {};
}

}  // namespace ostrel::internal::db
