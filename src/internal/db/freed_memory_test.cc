// Key material must be cleared before its memory goes back to the allocator:
// this binary replaces free() with one that, while armed, looks for the test's
// key bytes in every block given back.
#include <execinfo.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/db/objects_fixture_test.h"
#include "internal/protobuf/key.pb.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define OSTREL_SANITIZED 1
#endif
#endif

namespace {

constexpr int kMaxPatterns = 8;
constexpr size_t kPatternSize = 32;
uint8_t patterns[kMaxPatterns][kPatternSize];
std::atomic<int> patternCount{0};
std::atomic<bool> armed{false};
std::atomic<int> hits{0};
bool printStacks = false;

void scan(void* p) {
  if (p == nullptr || !armed.load(std::memory_order_acquire)) return;
  const size_t n = malloc_usable_size(p);
  for (int i = 0, k = patternCount.load(); i < k; i++) {
    if (memmem(p, n, patterns[i], kPatternSize) == nullptr) continue;
    hits.fetch_add(1);
    if (printStacks) {
      void* frames[32];
      backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
      static const char sep[] = "----\n";
      (void)!write(2, sep, sizeof sep - 1);
    }
    return;
  }
}

}  // namespace

#ifndef OSTREL_SANITIZED
extern "C" void __libc_free(void*);
extern "C" void free(void* p) noexcept {
  scan(p);
  __libc_free(p);
}
#endif

namespace ostrel::internal::db::testing {
namespace {

void watch(std::string_view bytes) {
  ASSERT_EQ(bytes.size(), kPatternSize);
  const int i = patternCount.load();
  ASSERT_LT(i, kMaxPatterns);
  std::memcpy(patterns[i], bytes.data(), kPatternSize);
  patternCount.store(i + 1);
}

class FreedMemory : public ObjectsTest {};

TEST_F(FreedMemory, HoldsNoKeyMaterial) {
#ifdef OSTREL_SANITIZED
  GTEST_SKIP() << "the sanitizers own the allocator";
#endif
  printStacks = std::getenv("OSTREL_FREED_STACKS") != nullptr;
  {
    void* warm[1];
    backtrace(warm, 1);  // loads what backtrace needs outside the hook
  }
  // Built before the scan starts: the test's own copies are not the point.
  auto enclave = NewEnclave("e1", 'E');
  auto key1 = NewKey("e1", "k1", false, 'K');
  auto ring = ImportRing("e1", "r1", {1, 2});
  auto ident = NewIdentity("e1", IdentText(3), 3);
  auto policy = NewPolicy("e1", "p1");
  auto assign = Assign("e1", "p1", IdentText(3));
  auto dropKey = DropKey("e1", "k1", 0, true);
  auto dropIdent = DropIdentity("e1", IdentText(3));
  auto dropPolicy = DropPolicy("e1", "p1");
  auto dropEnclave = DropEnclave("e1");
  watch(std::string(32, 'E'));
  watch(std::string(32, 'K'));
  watch(std::string(32, 'h'));  // the HMAC keys
  watch(std::string(32, 'k'));  // the ring's versions
  {
    pellmor::kms::SecretKey root;
    ASSERT_FALSE(db->RootKey().MarshalPB(root));
    watch(root.key());
  }

  armed.store(true, std::memory_order_release);
  MustApply(enclave);
  MustApply(key1);
  MustApply(ring);
  MustApply(ident);
  MustApply(policy);
  MustApply(assign);
  // The reads and listings of every kind.
  // (What a read returns is the caller's to clear.)
  {
    auto e = db->GetEnclave("e1");
    ASSERT_TRUE(e.has_value());
    wipe(*e);
  }
  for (const char* name : {"k1", "r1"}) {
    auto ring = db->GetSecretKeyRing("e1", name);
    ASSERT_TRUE(ring.has_value()) << name;
    wipe(*ring);
  }
  EXPECT_TRUE(db->GetIdentityAndPolicy("e1", Ident(3)).has_value());
  EXPECT_EQ(Names(db->ListSecretKeys("e1", "")).size(), 2u);
  EXPECT_EQ(Names(db->ListEnclaves("")).size(), 1u);
  // A close and an open, which reseals the root key.
  ASSERT_FALSE(db->Close());
  db.reset();
  db = MustOpen(path, WithHSMs({hsm}));
  ASSERT_TRUE(db);
  MustApply(dropKey);
  MustApply(dropIdent);
  MustApply(dropPolicy);
  MustApply(dropEnclave);
  ASSERT_FALSE(db->Close());
  db.reset();
  armed.store(false, std::memory_order_release);

  EXPECT_EQ(hits.load(), 0) << "blocks freed with key bytes in them (OSTREL_FREED_STACKS=1 "
                               "prints where they were freed)";
}

}  // namespace
}  // namespace ostrel::internal::db::testing
