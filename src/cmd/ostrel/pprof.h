// The pprof command's pieces: the status table and the unpacking of one
// server's profile archive.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "sdk/kms/status_responses.h"

namespace ostrel::cmd {

// The status table: a header and one row per server that answered.
struct profileStatusRow {
  std::string Host;
  sdk::kms::ProfileStatusResponse Status;
};
std::string profileStatusTable(const std::vector<profileStatusRow>& rows);

// Writes the entries of the tar archive r into dir, one file each (mode
// 0644). Entry names that are absolute or hold a ".." element are refused,
// and no file is opened through a symbolic link. Stops at the first error;
// files written stay.
base::Error extractProfiles(base::Reader& r, const std::string& dir);

}  // namespace ostrel::cmd
