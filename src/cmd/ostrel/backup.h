// The backup file of the backup and restore commands: its default name and
// the gzip header probe.
#pragma once

#include <ctime>
#include <span>
#include <string>

#include "base/error.h"

namespace ostrel::cmd {

// "%04d-%02d-%02d_%02d%02d%02d_kms.db" of the local time t, with ".gz" for
// gzip.
std::string defaultBackupName(std::time_t t, bool gzip);

// Whether the 10 bytes begin a gzip member: magic 1f 8b, method 8 and no
// reserved flag bits.
bool isGzipHeader(std::span<const uint8_t> head);

}  // namespace ostrel::cmd
