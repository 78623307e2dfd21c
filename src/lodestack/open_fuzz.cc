// Opens arbitrary bytes as a database, read-only, checks it with the
// reachable-page scan and walks every bucket and key, forwards and backwards.
// An error or a detected damage (an invariant failure, turned into an
// exception here) is a fine answer; a crash, a hang or a read past the end of
// the file (the mapping faults there) is not.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "lodestack/check.h"
#include "lodestack/internal/common/meta.h"
#include "lodestack/internal/common/verify.h"
#include "lodestack/lodestack.h"

namespace ostrel::lodestack {
namespace {

struct InvariantFailure {
  std::string message;
};

[[noreturn]] void Throw(std::string_view message) { throw InvariantFailure{std::string(message)}; }

class Discard final : public base::Writer {
 public:
  base::Error Write(std::span<const uint8_t>) override { return {}; }
};

// A sound tree is never this deeply nested; deeper would only be a slow walk.
constexpr int kMaxNesting = 64;

void Walk(Bucket* b, int depth) {
  Cursor c = b->Cursor();
  size_t forward = 0;
  for (Item it = c.First(); it; it = c.Next()) {
    forward++;
    if (it.value) {
      (void)b->Get(*it.key);
    } else if (depth < kMaxNesting) {
      if (Bucket* child = b->NestedBucket(*it.key)) Walk(child, depth + 1);
    }
  }
  size_t backward = 0;
  for (Item it = c.Last(); it; it = c.Prev()) backward++;
  (void)forward;
  (void)backward;
  if (Item it = c.Seek("k"); it) (void)c.Next();
}

base::Error Check(Tx& tx) {
  Checker ck(tx);
  ck.recursivelyCheckBucket(tx.root());
  // A damaged tree may hold pages reached many times over: no walk.
  if (ck.problem()) return base::Error::New(*ck.problem());
  Walk(tx.root(), 0);
  Discard sink;
  (void)tx.WriteTo(sink);
  return {};
}

// Mutations hardly ever keep a meta checksum right, which would stop nearly
// every input at the metas: for inputs of even length the checksums of both
// metas are made to fit.
std::vector<uint8_t> Prepare(const uint8_t* data, size_t size) {
  using internal::common::kMetaSize;
  using internal::common::kPageHeaderSize;
  using internal::common::Meta;
  std::vector<uint8_t> out(data, data + size);
  if (size % 2 != 0 || size < kPageHeaderSize + kMetaSize) return out;
  auto fix = [&](size_t off) {
    if (off + kPageHeaderSize + kMetaSize > out.size()) return;
    Meta m = Meta::Load(&out[off + kPageHeaderSize]);
    m.checksum = m.Sum64();
    m.Store(&out[off + kPageHeaderSize]);
  };
  uint32_t ps = Meta::Load(&out[kPageHeaderSize]).pageSize;
  fix(0);
  fix(ps >= 1024 && ps <= (1u << 30) ? ps : 4096);
  return out;
}

void Run(const uint8_t* input, size_t inputSize) {
  std::vector<uint8_t> bytes = Prepare(input, inputSize);
  int fd = ::memfd_create("open_fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += size_t(n);
  }
  Options o;
  o.ReadOnly = true;
  o.OpenFile = [fd](const std::string&, int, mode_t) -> base::Result<int> {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return base::Fail(base::Error::New("dup failed"));
    return d;
  };
  try {
    auto db = DB::Open("/proc/self/fd/" + std::to_string(fd), 0, &o);
    if (db) (void)(*db)->View(Check);
  } catch (const InvariantFailure&) {
  }
  ::close(fd);
}

}  // namespace
}  // namespace ostrel::lodestack

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    ostrel::lodestack::internal::common::SetPanicHandler(ostrel::lodestack::Throw);
    return true;
  }();
  (void)installed;
  ostrel::lodestack::Run(data, size);
  return 0;
}
