// The cluster information: one record per database, written when it is made.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace pellmor::kms {
class Info;
}

namespace ostrel::internal::db {

// A plain value.
struct Info {
  std::string ID;        // the cluster ID: a random UUID version 4, lower case
  std::string Version;   // the creating program's version
  std::string CommitID;  // and its source revision
  base::Time InitAt;     // when the database was made
  bool FIPS140 = false;  // whether FIPS 140-3 mode was on then

  // Neither fails. An absent InitAt reads as the Unix epoch.
  base::Error MarshalPB(pellmor::kms::Info& msg) const;
  base::Error UnmarshalPB(const pellmor::kms::Info& msg);

  bool operator==(const Info&) const = default;
};

}  // namespace ostrel::internal::db
