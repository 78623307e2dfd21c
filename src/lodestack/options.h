// The settings of Open, the I/O seam of a handle and its diagnostics sink.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gofmt.h"

namespace ostrel::lodestack {

// Receives the store's diagnostics. Implementations must be thread-safe.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view message) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Warning(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
};

// A logger that drops everything: the default.
std::shared_ptr<Logger> DiscardLogger();

// The file operations of an open handle. Every page and meta write, flush,
// length change and copy read goes through them, so that a test can inject
// faults. A member left empty uses the system call.
struct FileOps {
  // Writes all of data at offset off (pwrite).
  std::function<base::Error(int fd, std::span<const uint8_t> data, int64_t off)> WriteAt;
  // Reads up to buf.size() bytes at off, fewer only at the end of the file (pread).
  std::function<base::Result<size_t>(int fd, std::span<uint8_t> buf, int64_t off)> ReadAt;
  // Flushes the file's data and length to stable storage (fdatasync).
  std::function<base::Error(int fd)> Sync;
  // Sets the file's length (ftruncate).
  std::function<base::Error(int fd, int64_t size)> Truncate;
  // Flushes a directory after a new file was renamed into it (fsync).
  std::function<base::Error(int fd)> SyncDir;
};

// FileOps with every member set to the system call.
FileOps DefaultFileOps();

inline constexpr std::string_view FreelistArrayType = "array";
inline constexpr std::string_view FreelistMapType = "hashmap";

// How to open a file: flags and mode as for open(2); returns the descriptor.
using OpenFileFunc =
    std::function<base::Result<int>(const std::string& path, int flags, mode_t mode)>;

// Open's settings. A zero field means the behaviour described for zero.
struct Options {
  // How long to wait for the file lock; 0 waits for ever.
  base::Duration Timeout{0};
  // Skips the flush when a commit grows the file.
  bool NoGrowSync = false;
  // Commits store no free-list page; the list is rebuilt by a scan at open.
  bool NoFreelistSync = false;
  // Loads the free list during Open; a writable open always does.
  bool PreLoadFreelist = false;
  // "array" (the default) or "hashmap"; both give the span-map free list, the
  // only kind this store has.
  std::string FreelistType;
  // Shared lock, no writes, no write transactions.
  bool ReadOnly = false;
  // No effect.
  int MmapFlags = 0;
  // Smallest mapping size in bytes at Open.
  int64_t InitialMmapSize = 0;
  // Page size of a new file, 1 KiB to 1 GiB; 0 = the system's memory page size.
  int PageSize = 0;
  // Upper bound in bytes of the mapping when growing; 0 or negative = none.
  int64_t MaxSize = 0;
  // Skips the flushes of a commit.
  bool NoSync = false;
  // How to open the file; empty = open(2).
  OpenFileFunc OpenFile;
  // No effect.
  bool Mlock = false;
  // Receiver of diagnostics; empty = DiscardLogger().
  std::shared_ptr<lodestack::Logger> Logger;
  // No effect: the store keeps no statistics.
  bool NoStatistics = false;
  // The handle's file operations (see FileOps).
  FileOps Ops;
};

}  // namespace ostrel::lodestack
