// The whole-file check for files from elsewhere: damage that reads correctly
// but would make the next write free pages still in use is refused.
#include <gtest/gtest.h>

#include "lodestack/test_peer.h"

namespace ostrel::lodestack {
namespace {

using internal::common::LoadU16;
using internal::common::StoreU32;
using internal::common::StoreU64;

constexpr size_t kPage = 1024;

class ReceivedFileTest : public ::testing::Test {
 protected:
  // Two buckets of several leaf pages each.
  void SetUp() override {
    Options o = SmallPages();
    auto db = DB::Open(path_, 0640, &o);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE((*db)->Update([](Tx& tx) -> base::Error {
      for (const char* name : {"a", "b"}) {
        auto b = tx.CreateBucketIfNotExists(name);
        if (!b) return b.error();
        for (int i = 0; i < 100; i++) {
          if (base::Error err = (*b)->Put(fmt::format("key{:04}", i), std::string(40, 'v')))
            return err;
        }
      }
      return {};
    }));
    // Some pages freed, so that the file has a free list with entries.
    ASSERT_FALSE((*db)->Update([](Tx& tx) { return tx.Bucket("a")->Delete("key0000"); }));
    ASSERT_FALSE((*db)->Close());
    file_ = ReadFile(path_);
  }

  // The first page after the metas with the given flags.
  size_t FirstPage(uint16_t flags) const {
    for (size_t id = 2; id < file_.size() / kPage; id++)
      if (LoadU16(&file_[id * kPage + 8]) == flags) return id;
    ADD_FAILURE() << "no page of flags " << flags;
    return 0;
  }

  // The current meta's free-list page.
  size_t FreelistPage() const {
    Meta m0 = Meta::Load(&file_[16]), m1 = Meta::Load(&file_[kPage + 16]);
    return (m0.txid > m1.txid ? m0 : m1).freelist;
  }

  base::Error Check() {
    Options o = SmallPages();
    o.ReadOnly = true;
    auto db = DB::Open(path_, 0640, &o);
    if (!db) return db.error();
    base::Error err = (*db)->Check();
    EXPECT_FALSE((*db)->Close());
    return err;
  }

  TempDir dir_;
  std::string path_ = dir_.File("received.db");
  std::vector<uint8_t> file_;
};

TEST_F(ReceivedFileTest, SoundFilePasses) { EXPECT_FALSE(Check()); }

TEST_F(ReceivedFileTest, DamageIsRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"leaf overflow byte", [&](std::vector<uint8_t>& f) { f[FirstPage(0x02) * kPage + 12] = 1; }},
      {"leaf overflow past the file",
       [&](std::vector<uint8_t>& f) { StoreU32(&f[FirstPage(0x02) * kPage + 12], 0xFFFFFF); }},
      {"free-list overflow byte",
       [&](std::vector<uint8_t>& f) { f[FreelistPage() * kPage + 12] = 1; }},
      {"branch child beyond the file",
       [&](std::vector<uint8_t>& f) {
         StoreU64(&f[FirstPage(0x01) * kPage + 16 + 8], uint64_t{1} << 40);
       }},
      {"branch child on a meta page",
       [&](std::vector<uint8_t>& f) { StoreU64(&f[FirstPage(0x01) * kPage + 16 + 8], 1); }},
      {"free-list entry in use",
       [&](std::vector<uint8_t>& f) {
         size_t fl = FreelistPage();
         ASSERT_GT(LoadU16(&f[fl * kPage + 10]), 0);
         StoreU64(&f[fl * kPage + 16], FirstPage(0x02));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = file_;
    c.damage(f);
    WriteFileAt(path_, 0, f);
    base::Error err = Check();
    EXPECT_TRUE(base::Is(err, ErrInvalid())) << err.Message();
  }
}

}  // namespace
}  // namespace ostrel::lodestack
