// The page store: one database in one file, a copy-on-write B+tree of nested
// buckets with one writer and any number of readers.
//
// DB is thread-safe (Path excepted while Close runs). Tx, Bucket and Cursor are
// used by one thread at a time. A write transaction that grows the file waits
// for every open reader, and readers beginning meanwhile wait for it, except
// on threads that already hold one (those go ahead, so a thread may nest read
// transactions that it began itself). So a thread must not hold a read
// transaction while it waits for a write transaction, nor begin a second
// write transaction while it holds one. End every transaction before the DB
// object is destroyed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "lodestack/bucket.h"
#include "lodestack/cursor.h"
#include "lodestack/errors.h"
#include "lodestack/internal/common/meta.h"
#include "lodestack/internal/freelist/freelist.h"
#include "lodestack/locks.h"
#include "lodestack/options.h"
#include "lodestack/readers.h"
#include "lodestack/tx.h"

namespace ostrel::lodestack {

struct TestPeer;

class DB {
 public:
  // Opens or creates the file and takes its lock (exclusive, or shared when
  // options->ReadOnly). No options: all defaults.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path, mode_t mode,
                                                const Options* options = nullptr);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the writer and every reader, then releases everything. Closing
  // again is no error.
  base::Error Close();
  // A write transaction (true) or a read transaction (false). End it with
  // Commit or Rollback, or let it go out of scope.
  base::Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Runs fn in a write transaction and commits it unless fn fails.
  base::Error Update(const std::function<base::Error(Tx&)>& fn);
  // Runs fn in a read transaction.
  base::Error View(const std::function<base::Error(Tx&)>& fn);

  // The reachable-page scan of the committed state, for files from
  // elsewhere: every page reached once, inside the file and the high-water
  // mark with its overflow, of the kind that reaches it, keys in order, and
  // the free list inside the file and disjoint from the reachable pages.
  // The first problem as "invalid database" with its reason.
  base::Error Check();

  const std::string& Path() const { return path_; }
  bool IsReadOnly() const { return readOnly_; }

  // Page-size bounds of a file.
  static constexpr int64_t kMinPageSize = 1024;
  static constexpr int64_t kMaxPageSize = int64_t{1} << 30;

 private:
  friend class Tx;
  friend class Bucket;
  friend class Cursor;
  friend struct Node;
  friend class Checker;
  friend struct TestPeer;

  DB() = default;

  base::Error openFile(const Options& o, mode_t mode);
  base::Error lockFile(base::Duration timeout, std::chrono::steady_clock::time_point start);
  base::Error createFile(const struct stat& old);
  base::Error getPageSize();
  base::Result<int64_t> fileSize();
  base::Result<int64_t> mmapSize(int64_t size) const;
  base::Error mmap(int64_t minsz);
  base::Error remap(int64_t minsz);
  base::Error munmap();
  internal::common::Meta meta();
  // Whether a meta page of the mapping holds m, encoded as raw.
  bool metaOnPage(const internal::common::Meta& m,
                  const uint8_t (&raw)[internal::common::kMetaSize]) const;
  // The page where it lies in the mapping, with its overflow; a page that
  // runs past the file is an invariant failure.
  internal::common::Page page(internal::common::Pgid id) {
    uint64_t pages = readablePages_;
    if (id >= pages) [[unlikely]]
      pageOutside(id, 0);
    const uint8_t* p = data_ + id * pageSize_;
    uint64_t overflow = internal::common::Page(p, internal::common::kPageHeaderSize).Overflow();
    if (overflow >= pages - id) [[unlikely]]
      pageOutside(id, overflow);
    return internal::common::Page(p, (overflow + 1) * pageSize_);
  }
  [[noreturn, gnu::cold, gnu::noinline]] void pageOutside(internal::common::Pgid id,
                                                          uint64_t overflow) const;
  // A buffer of count pages with its id; zeroed unless filled (the caller
  // writes every byte after the header's id and overflow).
  base::Result<std::vector<uint8_t>> allocate(internal::common::Txid txid, size_t count,
                                              bool filled = false);
  base::Error grow(int64_t sz);
  void loadFreelist();
  internal::common::Pgids freepages();
  base::Result<std::unique_ptr<Tx>> beginTx();
  base::Result<std::unique_ptr<Tx>> beginRWTx();
  void removeTx(Tx* tx);
  base::Error unusable() const;
  base::Error managed(bool writable, const std::function<base::Error(Tx&)>& fn);
  base::Error close();
  bool inMapping(const void* p) const {
    auto* b = static_cast<const uint8_t*>(p);
    return data_ != nullptr && b >= data_ && b < data_ + datasz_;
  }

  bool NoSync_ = false;
  bool NoFreelistSync_ = false;
  bool NoGrowSync_ = false;
  bool PreLoadFreelist_ = false;
  std::string FreelistType_;
  int64_t MaxSize_ = 0;

  std::string path_;
  OpenFileFunc openFile_;
  int file_ = -1;
  const uint8_t* data_ = nullptr;
  size_t datasz_ = 0;
  // Bytes of the mapping that lie inside the file (a read-only view may be
  // longer than the file); no page beyond them is read.
  size_t readable_ = 0;
  uint64_t readablePages_ = 0;  // readable_ / pageSize_, for every page read
  size_t pageSize_ = 0;
  bool opened_ = false;
  Tx* rwtx_ = nullptr;
  std::unique_ptr<internal::freelist::Freelist> freelist_;
  bool freelistLoaded_ = false;
  std::vector<std::vector<uint8_t>> pagePool_;
  // The last commit's free-list buffer, for the next one: it is written whole,
  // so it needs neither a new allocation nor zeroing.
  std::vector<uint8_t> freelistBuf_;
  Gate rwlock_;
  ShortLock metalock_;
  // Readers take the current meta from here and hold a slot of readers_ from
  // begin to end; the slots stand for the meta lock's registration and the
  // shared side of a mapping lock.
  PublishedMeta published_;
  ReaderTable readers_;
  FileOps ops_;
  bool readOnly_ = false;
  std::shared_ptr<Logger> logger_;
  // Set when a commit could not make its meta page durable: the file may hold
  // either state, so no further transaction may begin on this handle.
  base::Error failed_;
};

}  // namespace ostrel::lodestack
