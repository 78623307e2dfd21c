/*
 * Owns the database file: it locks, creates and maps it, reads its metas and free list, hands out
 * pages and begins transactions. Pages are read through a read-only mapping, while file changes go
 * through the replaceable operations in ops_. One writer at a time holds rwlock_, which is taken
 * before metalock_ wherever both are needed. Readers normally take neither lock: each shows its
 * transaction number in a slot and passes a gate, and replacing or dropping the mapping first
 * waits for those slots to drain.
 */
#include "lodestack/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "lodestack/errors.h"
#include "lodestack/internal/common/verify.h"
#include "lodestack/node.h"

namespace ostrel::lodestack {

using internal::common::Assert;
using internal::common::kFreelistPageFlag;
using internal::common::kLeafPageFlag;
using internal::common::kMagic;
using internal::common::kPageHeaderSize;
using internal::common::kPgidNoFreelist;
using internal::common::kVersion;
using internal::common::Meta;
using internal::common::Page;
using internal::common::Panic;
using internal::common::Panicf;
using internal::common::Pgid;
using internal::common::Pgids;
using internal::common::Txid;

namespace {

constexpr int64_t kMaxMapSize = internal::common::kMaxFileSize;
constexpr int64_t kMaxMmapStep = int64_t{1} << 30;
constexpr auto kLockPoll = std::chrono::milliseconds(50);

// The system's memory page size, read once.
size_t OsPageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Reads errno, so it must be called before anything else that could overwrite it.
base::Error SysError(std::string_view op, std::string_view path) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(errno));
}

base::Error errTxidExhausted() {
  return base::Wrapf(ErrInvalid(), "invalid database: transaction numbers exhausted");
}

bool ValidPageSize(int64_t n) { return n >= DB::kMinPageSize && n <= DB::kMaxPageSize; }

// Whether buf (a read at byte 0 of a page) holds a usable meta.
bool MetaAt(const uint8_t* buf, uint32_t* pageSize) {
  Meta m = Meta::Load(buf + kPageHeaderSize);
  // A meta that passes its own validation is still refused if its page size is outside the
  // supported range, and *pageSize is then left untouched.
  if (!m.Validate().ok() || !ValidPageSize(m.pageSize)) return false;
  *pageSize = m.pageSize;
  return true;
}

base::Result<int> DefaultOpen(const std::string& path, int flags, mode_t mode) {
  // O_CLOEXEC keeps a program started by this process from inheriting the descriptor and, with it,
  // the file lock.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(SysError("open", path));
  return fd;
}

// For example, "a.db" gives ".", "/a.db" gives "/" and "/x/a.db" gives "/x".
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path, mode_t mode,
                                           const Options* options) {
  Options o = options != nullptr ? *options : Options{};
  std::unique_ptr<DB> db(new DB());
  // Set before anything is opened, because close() does nothing on a handle that is not open and
  // the failure paths below rely on it.
  db->opened_ = true;
  db->NoSync_ = o.NoSync;
  db->NoGrowSync_ = o.NoGrowSync;
  db->NoFreelistSync_ = o.NoFreelistSync;
  db->PreLoadFreelist_ = o.PreLoadFreelist;
  db->FreelistType_ = o.FreelistType.empty() ? std::string(FreelistArrayType) : o.FreelistType;
  db->MaxSize_ = o.MaxSize;
  db->logger_ = o.Logger ? o.Logger : DiscardLogger();
  FileOps def = DefaultFileOps();
  db->ops_ = o.Ops;
  // Each operation is filled in by itself, so a caller may replace just one.
  if (!db->ops_.WriteAt) db->ops_.WriteAt = def.WriteAt;
  if (!db->ops_.ReadAt) db->ops_.ReadAt = def.ReadAt;
  if (!db->ops_.Sync) db->ops_.Sync = def.Sync;
  if (!db->ops_.Truncate) db->ops_.Truncate = def.Truncate;
  if (!db->ops_.SyncDir) db->ops_.SyncDir = def.SyncDir;
  db->readOnly_ = o.ReadOnly;
  // A writable handle needs the free list to allocate pages; a read-only one loads it here only
  // when asked.
  if (!o.ReadOnly) db->PreLoadFreelist_ = true;
  db->openFile_ = o.OpenFile ? o.OpenFile : OpenFileFunc(DefaultOpen);
  db->path_ = path;

  // This size serves new files and those whose metas reveal none; getPageSize replaces it when it
  // finds a usable meta.
  int64_t ps = o.PageSize != 0 ? o.PageSize : int64_t(OsPageSize());
  if (!ValidPageSize(ps)) {
    // Nothing has been opened yet, so the destructor is told to skip Close.
    db->opened_ = false;
    return base::Fail(base::Errorf("invalid page size {}", ps));
  }
  db->pageSize_ = static_cast<size_t>(ps);

  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<DB>> {
    db->close();
    return base::Fail(err);
  };
  if (base::Error err = db->openFile(o, mode)) return fail(err);
  if (db->file_ >= 0) {
    struct stat st;
    if (::fstat(db->file_, &st) != 0) return fail(SysError("stat", path));
    // The page size must be settled before mapping, because the second meta is found at that
    // offset.
    if (st.st_size > 0) {
      if (base::Error err = db->getPageSize()) return fail(err);
    }
  }
  if (base::Error err = db->mmap(std::max<int64_t>(o.InitialMmapSize, 0))) return fail(err);
  // Validate judged the page count by the meta's own page size; offsets use
  // the handle's.
  if (int64_t end; !internal::common::PageOffset(db->meta().pgid, db->pageSize_, &end)) {
    return fail(base::Wrapf(ErrInvalid(), "invalid database: page count {} does not fit a file",
                            db->meta().pgid));
  }
  // Readers copy their meta from here, so it must be filled before the first transaction begins.
  db->published_.Store(db->meta());
  if (db->PreLoadFreelist_) db->loadFreelist();
  // Everything after this point concerns writing.
  if (db->readOnly_) return db;
  if (db->meta().txid == std::numeric_limits<Txid>::max()) return fail(errTxidExhausted());

  // When the file carries no stored free list but this handle is meant to keep one, a write
  // transaction without changes is committed.
  if (!db->NoFreelistSync_ && db->meta().freelist == kPgidNoFreelist) {
    auto tx = db->beginRWTx();
    if (!tx) return fail(tx.error());
    if (base::Error err = (*tx)->Commit()) return fail(err);
  }
  db->logger_->Debug("opened " + path);
  return db;
}

DB::~DB() {
  if (opened_) Close();
}

// Opens the file and takes its lock. A new (empty) file is filled with its
// first four pages through a temporary file renamed into place, so that a
// crash never leaves a file that cannot be opened; the lock is then taken
// again on the file now at the path.
base::Error DB::openFile(const Options& o, mode_t mode) {
  // Taken once, so that the timeout covers all rounds of the loop and not each lock attempt.
  auto start = std::chrono::steady_clock::now();
  int flags = readOnly_ ? O_RDONLY : (O_RDWR | O_CREAT);
  for (;;) {
    auto fd = openFile_(path_, flags, mode);
    if (!fd) {
      // No descriptor exists, so there is nothing for close() to release.
      opened_ = false;
      return fd.error();
    }
    file_ = *fd;
    if (base::Error err = lockFile(o.Timeout, start)) return err;
    struct stat st, atPath;
    if (::fstat(file_, &st) != 0) return SysError("stat", path_);
    // A lock belongs to the opened file and not to its name, so device and inode are compared to
    // tell whether the path still leads to the locked file.
    if (::stat(path_.c_str(), &atPath) != 0 || atPath.st_dev != st.st_dev ||
        atPath.st_ino != st.st_ino) {
      // Replaced while we waited for the lock: lock the file that is there now.
      ::close(file_);
      file_ = -1;
      continue;
    }
    if (st.st_size > 0) return {};
    if (readOnly_) return ErrInvalid();
    if (base::Error err = createFile(st)) return err;
    ::close(file_);
    file_ = -1;
  }
}

// Polls without blocking, so that a timeout can be honoured; a timeout of 0 waits for as long as
// it takes. Read-only handles share the lock, a writable one excludes all others.
base::Error DB::lockFile(base::Duration timeout, std::chrono::steady_clock::time_point start) {
  int op = readOnly_ ? LOCK_SH : LOCK_EX;
  for (;;) {
    if (::flock(file_, op | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return SysError("flock", path_);
    // Gives up one poll interval early rather than sleeping past the limit: with 200 ms, the wait
    // ends at the first failed attempt after 150 ms.
    if (timeout != base::Duration(0) &&
        std::chrono::steady_clock::now() - start > timeout - kLockPoll) {
      return ErrTimeout();
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

base::Error DB::createFile(const struct stat& old) {
  size_t ps = pageSize_;
  // Four pages: two metas, an empty free list on page 2 and an empty leaf as the root on page 3.
  // The metas' pgid of 4 is therefore the first page number not yet in use.
  std::vector<uint8_t> buf(4 * ps, 0);
  for (Txid i = 0; i < 2; i++) {
    Meta m;
    m.magic = kMagic;
    m.version = kVersion;
    m.pageSize = static_cast<uint32_t>(ps);
    m.freelist = 2;
    m.root.root = 3;
    m.pgid = 4;
    // The metas get numbers 0 and 1, so page 1 holds the current one in a new file.
    m.txid = i;
    m.Write(Page(buf.data() + i * ps, ps));
  }
  Page freelist(buf.data() + 2 * ps, ps);
  freelist.SetId(2);
  freelist.SetFlags(kFreelistPageFlag);
  Page leaf(buf.data() + 3 * ps, ps);
  leaf.SetId(3);
  leaf.SetFlags(kLeafPageFlag);

  static std::atomic<uint64_t> counter{0};
  // Process id and counter keep concurrent creators apart, and O_EXCL turns a remaining clash into
  // an error instead of sharing a file.
  std::string tmp = fmt::format("{}.{}.{}.tmp", path_, ::getpid(), counter++);
  auto fd = openFile_(tmp, O_RDWR | O_CREAT | O_EXCL, old.st_mode & 07777);
  if (!fd) return fd.error();
  base::Error err;
  // The mode given to open is reduced by the umask, so the old file's permissions are set
  // explicitly.
  if (::fchmod(*fd, old.st_mode & 07777) != 0) err = SysError("chmod", tmp);
  if (!err) err = ops_.WriteAt(*fd, buf, 0);
  // The contents must reach the disk before the rename, or a crash could leave the path naming an
  // incomplete file.
  if (!err) err = ops_.Sync(*fd);
  if (::close(*fd) != 0 && !err) err = SysError("close", tmp);
  if (!err && ::rename(tmp.c_str(), path_.c_str()) != 0) err = SysError("rename", tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Syncing the directory makes the rename itself last through a crash.
  std::string dir = DirName(path_);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return SysError("open", dir);
  err = ops_.SyncDir(dfd);
  ::close(dfd);
  return err;
}

// Tries the meta at byte 0 first. If that is unusable, it looks for the second meta, whose offset
// equals the unknown page size, at each power of two from 1 KiB to 16 MiB.
base::Error DB::getPageSize() {
  std::vector<uint8_t> buf(4096);
  bool counted = false;
  auto first = ops_.ReadAt(file_, buf, 0);
  if (first && *first == buf.size()) {
    counted = true;
    uint32_t ps;
    if (MetaAt(buf.data(), &ps)) {
      pageSize_ = ps;
      return {};
    }
  }
  struct stat st;
  if (::fstat(file_, &st) != 0) return ErrInvalid();
  int64_t size = st.st_size;
  for (int i = 0; i <= 14; i++) {
    int64_t off = int64_t{1024} << i;
    if (off >= size - 1024) break;
    auto got = ops_.ReadAt(file_, buf, off);
    if (!got) continue;
    // A short read counts only if it ran to the end of the file: in a file of 6144 bytes, reading
    // at 4096 may return 2048.
    bool ok = *got == buf.size() || (int64_t(*got) == size - off);
    if (!ok) continue;
    counted = true;
    uint32_t ps;
    if (*got >= kPageHeaderSize + internal::common::kMetaSize && MetaAt(buf.data(), &ps)) {
      pageSize_ = ps;
      return {};
    }
  }
  // Some page was readable: keep the configured size and let the mapping judge the metas.
  if (counted) return {};
  return ErrInvalid();
}

base::Result<int64_t> DB::fileSize() {
  struct stat st;
  if (::fstat(file_, &st) != 0) {
    base::Error cause = SysError("stat", path_);
    return base::Fail(base::Wrapf(cause, "file stat error: {}", cause.Message()));
  }
  int64_t size = st.st_size;
  // Both metas must lie within the file, since remap reads the second one a full page in.
  if (size < 2 * int64_t(pageSize_))
    return base::Fail(base::Errorf("file size too small {}", size));
  return size;
}

// Rounds up so that the mapping is seldom replaced: to a power of two from 32 KiB to 1 GiB, then
// to whole GiB. So 40,000 bytes give 65,536, and 2.5 GiB gives 3 GiB.
base::Result<int64_t> DB::mmapSize(int64_t size) const {
  for (int i = 15; i <= 30; i++) {
    if (size <= int64_t{1} << i) return int64_t{1} << i;
  }
  if (size > kMaxMapSize) return base::Fail(base::Error::New("mmap too large"));
  int64_t sz = size;
  if (int64_t rem = sz % kMaxMmapStep; rem > 0) sz += kMaxMmapStep - rem;
  int64_t ps = int64_t(pageSize_);
  // Has an effect only for a page size that does not divide 1 GiB.
  if (sz % ps != 0) sz = (sz / ps + 1) * ps;
  return std::min(sz, kMaxMapSize);
}

// Replaces the mapping once no reader is left (readers beginning meanwhile
// wait), then lets readers in again unless the handle lost its mapping.
base::Error DB::mmap(int64_t minsz) {
  readers_.Drain();
  base::Error err = remap(minsz);
  // The gate is set after a failure too, or waiting readers would never wake. If remap failed
  // before unmapping, the old view still stands and they may go on using it.
  readers_.SetGate(data_ != nullptr && opened_ ? ReaderTable::kOpen : ReaderTable::kClosed);
  return err;
}

// Errors found before the unmapping leave the old view in place; later ones leave the handle with
// no mapping, unless the new view was already set up.
base::Error DB::remap(int64_t minsz) {
  auto fsize = fileSize();
  if (!fsize) return fsize.error();
  int64_t size = std::max(*fsize, minsz);
  auto mapSize = mmapSize(size);
  if (!mapSize) return mapSize.error();
  // A file already as long as the mapping it needs may exceed the limit, since mapping it adds
  // nothing to its length.
  if (MaxSize_ > 0 && *mapSize > MaxSize_ && *mapSize > *fsize) return ErrMaxSizeReached();

  // The writer's nodes must not point into the view about to go.
  if (rwtx_ != nullptr && rwtx_->root_ != nullptr) rwtx_->root_->dereference();
  if (base::Error err = munmap()) return err;

  // The file is extended to the full mapping, because touching a mapped page beyond the end of a
  // file raises a bus error.
  if (!readOnly_) {
    if (base::Error err = ops_.Truncate(file_, *mapSize)) {
      return base::Errorf("truncate: {}", err.Message());
    }
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(*mapSize), PROT_READ, MAP_SHARED, file_, 0);
  if (p == MAP_FAILED) return SysError("mmap", path_);
  data_ = static_cast<const uint8_t*>(p);
  datasz_ = static_cast<size_t>(*mapSize);
  // A read-only handle cannot extend the file, so its pages are bounded by the real length. With
  // 4096-byte pages, a file of 40,960 bytes is mapped as 65,536 but has only 10 readable pages.
  readable_ = readOnly_ ? static_cast<size_t>(std::min(*fsize, *mapSize)) : datasz_;
  readablePages_ = readable_ / pageSize_;

  base::Error err0 = Meta::Load(data_ + kPageHeaderSize).Validate();
  base::Error err1 = Meta::Load(data_ + pageSize_ + kPageHeaderSize).Validate();
  // One valid meta is enough to go on, as meta() falls back to it.
  if (err0 && err1) {
    if (base::Error uerr = munmap()) {
      return base::Wrapf(err0, "{}; rollback unmap also failed: {}", err0.Message(),
                         uerr.Message());
    }
    return err0;
  }
  return {};
}

base::Error DB::munmap() {
  if (data_ == nullptr) return {};
  int rc = ::munmap(const_cast<uint8_t*>(data_), datasz_);
  // Saved at once, and the fields are cleared whatever the outcome, so that no later call uses the
  // old view.
  int e = errno;
  data_ = nullptr;
  datasz_ = 0;
  readable_ = 0;
  readablePages_ = 0;
  if (rc != 0) {
    base::Error cause = base::Errorf("munmap: {}", std::strerror(e));
    return base::Wrapf(cause, "unmap error: {}", cause.Message());
  }
  return {};
}

// Prefers the meta with the higher transaction number and falls back to the other if it fails
// validation. With numbers 7 and 8 and a damaged 8, the state of 7 is used. The file must be
// mapped.
Meta DB::meta() {
  Meta m0 = Meta::Load(data_ + kPageHeaderSize);
  Meta m1 = Meta::Load(data_ + pageSize_ + kPageHeaderSize);
  const Meta* a = &m0;
  const Meta* b = &m1;
  if (m1.txid > m0.txid) std::swap(a, b);
  if (a->Validate().ok()) return *a;
  if (b->Validate().ok()) return *b;
  Panic("lodestack.DB.meta(): invalid meta pages");
}

bool DB::metaOnPage(const Meta& m, const uint8_t (&raw)[internal::common::kMetaSize]) const {
  // A meta's usual page is its number modulo 2, so that one is compared first: number 7 is sought
  // on page 1, then on page 0.
  for (Pgid id : {m.txid % 2, 1 - m.txid % 2}) {
    if (std::memcmp(data_ + id * pageSize_ + kPageHeaderSize, raw, sizeof raw) == 0) return true;
  }
  return false;
}

void DB::pageOutside(Pgid id, uint64_t overflow) const {
  if (id >= readablePages_) {
    Panicf("assertion failed: page {} lies beyond the end of the file ({} pages)", id,
           readablePages_);
  }
  Panicf("assertion failed: page {} with {} overflow pages runs past the end of the file", id,
         overflow);
}

// Returns a memory buffer for count adjacent pages with the number and overflow set in its header.
// Page numbers come from the free list if it has a long enough run, otherwise from the end of the
// used range.
base::Result<std::vector<uint8_t>> DB::allocate(Txid txid, size_t count, bool filled) {
  std::vector<uint8_t> buf;
  if (count == 1 && !pagePool_.empty()) {
    buf = std::move(pagePool_.back());
    // Reused buffers are not cleared here, unlike a new one; the larger spare buffer is therefore
    // taken only when filled is set.
    pagePool_.pop_back();
  } else if (filled && count > 1 && freelistBuf_.capacity() >= count * pageSize_) {
    buf = std::move(freelistBuf_);
    buf.resize(count * pageSize_);
  } else {
    buf.assign(count * pageSize_, 0);
  }
  Page p(buf.data(), buf.size());
  p.SetOverflow(static_cast<uint32_t>(count - 1));

  // Zero can stand for "no run found" because page 0 holds a meta and is never handed out.
  if (Pgid id = freelist_->Allocate(txid, count); id != 0) {
    p.SetId(id);
    return buf;
  }

  Pgid id = rwtx_->meta_.pgid;
  int64_t minsz;
  // Asks for one page more than needed. With pgid 10, count 3 and 4096-byte pages, minsz is 14 *
  // 4096 = 57,344, which makes a mapping of 32,768 bytes grow to 65,536.
  if (count > kMaxMapSize || !internal::common::PageOffset(id + count + 1, pageSize_, &minsz))
    return base::Fail(base::Error::New("mmap too large"));
  if (MaxSize_ > 0) {
    auto sz = mmapSize(minsz);
    if (!sz) {
      return base::Fail(
          base::Wrapf(sz.error(), "mmap size calculation error: {}", sz.error().Message()));
    }
    if (*sz > MaxSize_) return base::Fail(ErrMaxSizeReached());
  }
  // Replacing the mapping waits for all open readers, so a thread that holds a read transaction of
  // its own would wait for itself here.
  if (minsz >= int64_t(datasz_)) {
    if (base::Error err = mmap(minsz)) {
      if (base::Is(err, ErrMaxSizeReached())) return base::Fail(err);
      return base::Fail(base::Errorf("mmap allocate error: {}", err.Message()));
    }
  }
  // Raised only after the mapping has succeeded, so a failed allocation uses up no page numbers.
  rwtx_->meta_.pgid += count;
  p.SetId(id);
  return buf;
}

base::Error DB::grow(int64_t sz) {
  auto size = fileSize();
  if (!size) return size.error();
  if (*size >= sz) return {};
  if (!NoGrowSync_ && !readOnly_) {
    if (base::Error err = ops_.Sync(file_))
      return base::Errorf("file sync error: {}", err.Message());
  }
  return {};
}

void DB::loadFreelist() {
  if (freelistLoaded_) return;
  freelistLoaded_ = true;
  // Only the span-map kind exists; the type only names it.
  freelist_ = std::make_unique<internal::freelist::Freelist>();
  Meta m = meta();
  if (m.freelist == kPgidNoFreelist) {
    // With no stored list, the free pages are worked out by freepages().
    freelist_->Init(freepages());
    return;
  }
  Page p = page(m.freelist);
  p.FastCheck(m.freelist);
  if (p.Flags() == kFreelistPageFlag) {
    // A damaged list could hand out a meta page or a page in use.
    Pgids ids = p.FreelistPageIds();
    // Sorting puts equal numbers side by side, so comparing neighbours finds every duplicate.
    internal::common::SortPgids(ids);
    for (size_t i = 0; i < ids.size(); i++) {
      // Pages 0 and 1 are the metas, and numbers from m.pgid up have not been allocated yet.
      if (ids[i] < 2 || ids[i] >= m.pgid) {
        Panicf("assertion failed: freelist page {} lists page {} outside 2..{}", m.freelist, ids[i],
               m.pgid - 1);
      }
      if (i > 0 && ids[i] == ids[i - 1]) {
        Panicf("assertion failed: freelist page {} lists page {} twice", m.freelist, ids[i]);
      }
    }
  }
  freelist_->Read(p);
}

base::Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  return writable ? beginRWTx() : beginTx();
}

// Why no transaction may begin now, if so; called with metalock held.
base::Error DB::unusable() const {
  if (!opened_) return ErrDatabaseNotOpen();
  if (data_ == nullptr) return ErrInvalidMapping();
  return failed_;
}

// A reader shows in a slot the number of the meta it copied, then checks that
// no commit came in between: a writer that reads the slots after a commit
// either sees the number or the reader sees the commit and starts over.
base::Result<std::unique_ptr<Tx>> DB::beginTx() {
  std::unique_ptr<Tx> tx(new Tx());
  Meta m;
  uint8_t raw[internal::common::kMetaSize];
  ReaderTable::Slot* slot = nullptr;
  for (;;) {
    uint64_t seq = published_.Load(&m, raw);
    // An odd sequence number means a meta is being stored at this moment, so the copy may be
    // mixed.
    if (seq & 1) {
      std::this_thread::yield();
      continue;
    }
    if (slot == nullptr) {
      slot = readers_.Claim(m.txid);
    } else {
      // The slot from the previous round is kept and renumbered. The strict ordering matters: the
      // number must be visible before the sequence is checked again, or reader and writer could
      // miss each other.
      slot->txid.store(m.txid, std::memory_order_seq_cst);
    }
    if (!published_.Unchanged(seq)) continue;
    int gate;
    if (readers_.MayRead(slot, &gate)) {
      // The copied meta must still match one in the mapping byte for byte before the reader relies
      // on it.
      if (metaOnPage(m, raw)) break;
      if (!published_.Unchanged(seq)) continue;
      // The file's meta pages changed behind the handle: judge them as the
      // writer would.
      readers_.Release(slot);
      // The slot is given up before this lock is taken, because Close holds the lock while it
      // waits for readers to drain.
      std::lock_guard meta(metalock_);
      m = this->meta();
      slot = readers_.Claim(m.txid);
      if (readers_.MayRead(slot, &gate)) break;
    }
    // A reader held back by the gate must leave its slot before waiting, or the drain it waits for
    // could not finish.
    readers_.Release(slot);
    slot = nullptr;
    if (gate == ReaderTable::kClosed) {
      std::lock_guard meta(metalock_);
      base::Error err = unusable();
      // The gate alone does not say why it is closed, so the reason is looked up under the lock,
      // with "not open" as the fallback.
      return base::Fail(err ? err : ErrDatabaseNotOpen());
    }
    readers_.WaitGate(gate);
  }
  tx->initRead(this, m, slot);
  return tx;
}

base::Result<std::unique_ptr<Tx>> DB::beginRWTx() {
  if (readOnly_) return base::Fail(ErrDatabaseReadOnly());
  // Stays locked after a successful return, which keeps other writers and Close out while the
  // transaction runs; the failure path below unlocks it.
  rwlock_.lock();
  std::lock_guard meta(metalock_);
  base::Error err = unusable();
  // The next number would wrap to 0 and make the older meta current.
  if (!err && this->meta().txid == std::numeric_limits<Txid>::max()) err = errTxidExhausted();
  if (err) {
    rwlock_.unlock();
    return base::Fail(err);
  }
  std::unique_ptr<Tx> tx(new Tx());
  tx->init(this, true);
  // allocate and remap reach the running writer through this pointer.
  rwtx_ = tx.get();
  // Every reader that sees an older state than the one just copied shows its
  // number in a slot by now (see beginTx).
  freelist_->ReleasePendingPages(readers_.Txids());
  return tx;
}

// Once the slot is empty, a drain no longer waits for this reader and its number no longer holds
// back the release of pages.
void DB::removeTx(Tx* tx) { readers_.Release(tx->slot_); }

base::Error DB::Update(const std::function<base::Error(Tx&)>& fn) { return managed(true, fn); }

base::Error DB::View(const std::function<base::Error(Tx&)>& fn) { return managed(false, fn); }

// Runs fn in a transaction the caller may not end; a write transaction is
// committed unless fn fails, a read transaction always rolled back.
base::Error DB::managed(bool writable, const std::function<base::Error(Tx&)>& fn) {
  auto begun = Begin(writable);
  if (!begun) return begun.error();
  Tx& tx = **begun;
  tx.managed_ = true;
  base::Error err;
  try {
    err = fn(tx);
  } catch (...) {
    // The flag is cleared before each way of ending the transaction, here and below, because it
    // marks one that may not be ended by hand.
    tx.managed_ = false;
    tx.rollback();
    throw;
  }
  tx.managed_ = false;
  if (err) {
    // The error from fn is the one reported; the result of the rollback is dropped.
    tx.Rollback();
    return err;
  }
  return writable ? tx.Commit() : tx.Rollback();
}

// Waits for the writer and then for every reader, so calling it from inside a transaction would
// block forever. A second call finds the handle closed and succeeds.
base::Error DB::Close() {
  rwlock_.lock();
  std::unique_lock meta(metalock_);
  readers_.Drain();
  base::Error err = close();
  // Set after close() and still under metalock_, so a reader that wakes to a closed gate and takes
  // the lock finds opened_ already false.
  readers_.SetGate(ReaderTable::kClosed);
  meta.unlock();
  rwlock_.unlock();
  return err;
}

// Carries on after a failure so that every resource is released, and returns the first error.
// Callers outside Open must have drained the readers before the mapping goes.
base::Error DB::close() {
  if (!opened_) return {};
  opened_ = false;
  freelist_.reset();
  base::Error first = munmap();
  if (file_ >= 0) {
    // A read-only handle gives up its shared lock simply by closing the descriptor.
    if (!readOnly_ && ::flock(file_, LOCK_UN) != 0) {
      base::Error cause = SysError("funlock", path_);
      base::Error err = base::Wrapf(cause, "lodestack.Close(): funlock error: {}", cause.Message());
      if (!first) first = err;
    }
    if (::close(file_) != 0) {
      base::Error cause = SysError("close", path_);
      base::Error err = base::Wrapf(cause, "db file close: {}", cause.Message());
      if (!first) first = err;
    }
    file_ = -1;
  }
  // Cleared last, as the error messages above still need the path.
  path_.clear();
  return first;
}

}  // namespace ostrel::lodestack
