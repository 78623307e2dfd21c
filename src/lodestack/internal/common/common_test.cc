/*
 * Pins the page format and the helpers around it: meta pages, branch and leaf elements, free list
 * pages, key order, page id merging, the verification switch and the error values. The layout
 * tests write through a Page view over a plain vector, compare the raw bytes with values worked
 * out by hand, and then read them back. The death tests match the assertion texts. Their
 * threadsafe style runs the test again in a new process, so the setup before each EXPECT_DEATH is
 * repeated there, and what the dying statement writes never reaches the parent's buffers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lodestack/internal/common/errors.h"
#include "lodestack/internal/common/inode.h"
#include "lodestack/internal/common/meta.h"
#include "lodestack/internal/common/page.h"
#include "lodestack/internal/common/types.h"
#include "lodestack/internal/common/verify.h"

namespace ostrel::lodestack::internal::common {
namespace {

// An FNV-1a 64 of our own, checked against the published test vectors below.
uint64_t Fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  // The xor comes before the multiplication; the other order gives different sums. The product
  // wraps modulo 2^64, as unsigned arithmetic does.
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}
uint64_t Fnv1a64(std::string_view s) {
  return Fnv1a64(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Checks the helper itself first, so the checksum test below can take it as an independent
// reference.
TEST(Fnv, PublishedVectors) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
}

// A consistent meta: root page 3 and free list page 2 both lie below the high water mark 4, as
// Write demands. The checksum is not set here; Write fills it in, and a test that skips Write must
// set it.
Meta SampleMeta() {
  Meta m;
  m.magic = kMagic;
  m.version = kVersion;
  m.pageSize = 4096;
  m.root = {3, 0};
  m.freelist = 2;
  m.pgid = 4;
  m.txid = 7;
  return m;
}

TEST(Meta, WriteLaysOutThePageByteForByte) {
  std::vector<uint8_t> buf(4096, 0);
  Meta m = SampleMeta();
  m.Write(Page(buf.data(), buf.size()));
  // Header: id = txid % 2, flags 0x04, count 0, overflow 0.
  const uint8_t header[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(buf.data(), header, 16));
  const uint8_t meta[56] = {
      0xED, 0xDA, 0x0C, 0xED, 2, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0,  // magic version size flags
      3,    0,    0,    0,    0, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0,  // root, sequence
      2,    0,    0,    0,    0, 0, 0, 0, 4,    0,    0, 0, 0, 0, 0, 0,  // freelist, pgid
      7,    0,    0,    0,    0, 0, 0, 0};                               // txid
  EXPECT_EQ(0, std::memcmp(buf.data() + 16, meta, 56));
  // The sum covers the 56 bytes of fields ahead of it. They start after the 16-byte page header,
  // so the checksum sits at 16 + 56 = 72. Write also stores it in m.
  uint64_t want = Fnv1a64(meta, 56);
  EXPECT_EQ(LoadU64(buf.data() + 72), want);
  EXPECT_EQ(m.checksum, want);
  // The checksum ends at byte 80, and Write must leave the rest of the page alone.
  for (size_t i = 80; i < buf.size(); i++) ASSERT_EQ(buf[i], 0) << i;
  EXPECT_TRUE(Meta::Load(buf.data() + 16).Validate().ok());
}

TEST(Meta, ValidateChecksInOrder) {
  struct Case {
    uint32_t magic, version;
    bool breakSum;
    const base::Error& want;
  };
  // Each row repairs one more field, so the next check in line is the one that reports. In the
  // first row magic, version and checksum are all wrong, and the magic wins.
  const Case cases[] = {
      {0xdeadbeef, 1, true, ErrInvalid()},
      {kMagic, 1, true, ErrVersionMismatch()},
      {kMagic, kVersion, true, ErrChecksum()},
  };
  for (const Case& c : cases) {
    Meta m = SampleMeta();
    m.magic = c.magic;
    m.version = c.version;
    // Summed after magic and version are set, so the added 1 is the only thing wrong with the
    // checksum.
    m.checksum = m.Sum64() + (c.breakSum ? 1 : 0);
    EXPECT_TRUE(base::Is(m.Validate(), c.want)) << m.Validate().Message();
  }
}

TEST(Meta, EveryChecksummedByteCounts) {
  std::vector<uint8_t> page(4096, 0);
  SampleMeta().Write(Page(page.data(), page.size()));
  for (size_t off = 16; off < 4096; off++) {
    std::vector<uint8_t> p = page;
    // One flipped bit per byte, on a fresh copy each time. A flip in the magic or version also
    // spoils the checksum, but those checks come first. Bytes 72 to 79 are the stored checksum
    // itself.
    p[off] ^= 0x01;
    base::Error err = Meta::Load(p.data() + 16).Validate();
    if (off < 80) {
      // Bytes 16-19 are the magic and 20-23 the version; the rest only the checksum sees.
      const base::Error& want = off < 20   ? ErrInvalid()
                                : off < 24 ? ErrVersionMismatch()
                                           : ErrChecksum();
      EXPECT_TRUE(base::Is(err, want)) << off << ": " << err.Message();
    } else {
      // Bytes from 80 on belong to no field and are not summed, so damage there goes unnoticed.
      EXPECT_TRUE(err.ok()) << off;
    }
  }
}

TEST(MetaDeathTest, WriteChecksHighWaterMark) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint8_t> buf(4096, 0);
  Meta m = SampleMeta();
  // The limit is exclusive: with a high water mark of 4 the highest valid page id is 3.
  m.root.root = 4;
  EXPECT_DEATH(m.Write(Page(buf.data(), buf.size())),
               "root bucket pgid \\(4\\) above high water mark \\(4\\)");
  m = SampleMeta();
  m.freelist = 9;
  EXPECT_DEATH(m.Write(Page(buf.data(), buf.size())),
               "freelist pgid \\(9\\) above high water mark \\(4\\)");
  // The marker for an absent free list is exempt from the limit, so this write has to return.
  m.freelist = kPgidNoFreelist;
  m.Write(Page(buf.data(), buf.size()));
}

TEST(Inode, LeafLayout) {
  std::vector<uint8_t> buf(4096, 0);
  Page p(buf.data(), buf.size());
  p.SetFlags(kLeafPageFlag);
  p.SetCount(2);
  Inodes in = {{0, 0, "a", "1"}, {0, 0, "bc", ""}};
  // 16 bytes of header, two elements of 16 bytes and 4 bytes of keys and values make 52. A
  // position counts from the start of its own element: element 0 at 16 finds its key at 48, hence
  // 32, and element 1 at 32 finds its key at 50, hence 18.
  EXPECT_EQ(WriteInodeToPage(in, p), 52u);
  const uint8_t want[52] = {
      0,   0,   0,   0,  0,  0, 0, 0, 2, 0, 2, 0, 0, 0, 0, 0,  // header
      0,   0,   0,   0,  32, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,  // flags 0, pos 32, ksize 1, vsize 1
      0,   0,   0,   0,  18, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,  // flags 0, pos 18, ksize 2, vsize 0
      'a', '1', 'b', 'c'};
  EXPECT_EQ(0, std::memcmp(buf.data(), want, sizeof want));
  // The inodes hold views and not copies, so the buffer has to outlive them.
  Inodes back = ReadInodeFromPage(p);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].key, "a");
  EXPECT_EQ(back[0].value, "1");
  EXPECT_EQ(back[1].key, "bc");
  EXPECT_EQ(back[1].value, "");
  // Keys refer into the page.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(back[1].key.data()), buf.data() + 50);
}

TEST(Inode, BranchAndBucketFlagRoundTrip) {
  std::vector<uint8_t> buf(4096, 0);
  Page p(buf.data(), buf.size());
  p.SetId(9);
  p.SetFlags(kBranchPageFlag);
  p.SetCount(2);
  Inodes in = {{0, 5, "k1", ""}, {0, 0x0102030405060708ull, "k22", ""}};
  // Branch elements take 16 bytes as well, and only the keys follow them: 2 + 3 = 5 bytes.
  EXPECT_EQ(WriteInodeToPage(in, p), 16u + 32 + 5);
  // Branch element: pos, ksize, pgid.
  EXPECT_EQ(LoadU32(buf.data() + 16), 32u);
  EXPECT_EQ(LoadU32(buf.data() + 20), 2u);
  // The second element starts at 32 and its page id lies 8 bytes in, behind position and key size.
  EXPECT_EQ(LoadU64(buf.data() + 40), 0x0102030405060708ull);
  Inodes back = ReadInodeFromPage(p);
  EXPECT_EQ(back[1].pgid, 0x0102030405060708ull);
  EXPECT_EQ(back[1].key, "k22");

  std::vector<uint8_t> leaf(512, 0);
  Page lp(leaf.data(), leaf.size());
  lp.SetFlags(kLeafPageFlag);
  lp.SetCount(1);
  WriteInodeToPage({{kBucketLeafFlag, 0, "b", std::string(32, '\0')}}, lp);
  EXPECT_EQ(ReadInodeFromPage(lp)[0].flags, kBucketLeafFlag);
}

TEST(InodeDeathTest, BadElements) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint8_t> buf(256, 0);
  Page p(buf.data(), buf.size());
  p.SetFlags(kLeafPageFlag);
  p.SetCount(1);
  EXPECT_DEATH(WriteInodeToPage({{0, 0, "", "v"}}, p),
               "assertion failed: write: zero-length inode key");
  // A second view of the same buffer: the id and flags set through it replace those set through p,
  // while the count of 1 stays.
  Page b(buf.data(), buf.size());
  b.SetId(7);
  b.SetFlags(kBranchPageFlag);
  EXPECT_DEATH(WriteInodeToPage({{0, 7, "k", ""}}, b),
               "assertion failed: write: circular dependency occurred");
  // A leaf element with a zero-length key.
  std::fill(buf.begin(), buf.end(), 0);
  p.SetFlags(kLeafPageFlag);
  p.SetCount(1);
  // Byte 20 is the position of element 0, after its flags at 16. A position of 16 points just
  // behind the element, and the key size at 24 is still 0.
  StoreU32(buf.data() + 20, 16);
  EXPECT_DEATH(ReadInodeFromPage(p), "assertion failed: read: zero-length inode key");
  // An element whose key runs past the end of its page.
  StoreU32(buf.data() + 24, 300);
  EXPECT_DEATH(ReadInodeFromPage(p), "page 0: element 0 lies outside the page");
  // A count larger than the page can hold.
  StoreU32(buf.data() + 24, 1);
  p.SetCount(100);
  Page shortView(buf.data(), 40);
  EXPECT_DEATH(ReadInodeFromPage(shortView), "page 0: element 1 lies outside the page");
}

// Three values near the size limit make a leaf that is never split, but whose
// last key lies more than 4 GiB behind its element: it cannot be written.
// (Views and record size are nominal; nothing is copied before the check.)
TEST(InodeDeathTest, KeyOutOfReachOfItsElement) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const char byte = 0;
  // The length is made up: only one byte is behind the pointer, so this view must never be read.
  std::string_view huge(&byte, (size_t{1} << 31) - 2);
  std::vector<uint8_t> buf(64, 0);
  // Claims 7 GiB over 64 real bytes, which are just enough for the header and three elements: 16 +
  // 3 * 16.
  Page p(buf.data(), size_t{7} << 30);
  p.SetFlags(kLeafPageFlag);
  p.SetCount(3);
  // Each key and value pair takes 2^31 - 1 bytes, so the third key starts at 64 + 2 * (2^31 - 1).
  // Element 2 starts at 48, and the distance is 2^32 + 14 = 4294967310, too large for a 32-bit
  // position.
  EXPECT_DEATH(WriteInodeToPage({{0, 0, "a", huge}, {0, 0, "b", huge}, {0, 0, "c", huge}}, p),
               "assertion failed: write: element 2 lies 4294967310 bytes before its key");
}

TEST(Page, TypAndString) {
  std::vector<uint8_t> buf(64, 0);
  Page p(buf.data(), buf.size());
  p.SetId(12);
  const std::pair<uint16_t, const char*> kinds[] = {
      {0x01, "branch"},      {0x02, "leaf"},        {0x04, "meta"},       {0x10, "freelist"},
      {0x03, "unknown<03>"}, {0x00, "unknown<00>"}, {0x12, "unknown<12>"}};
  // The flags must match one kind exactly. Combined bits such as 0x03 or 0x12 are unknown, not the
  // first kind that fits.
  for (auto [f, name] : kinds) {
    p.SetFlags(f);
    EXPECT_EQ(p.Typ(), name);
  }
  p.SetFlags(0x02);
  p.SetCount(3);
  p.SetOverflow(1);
  EXPECT_EQ(p.String(), "ID: 12, Type: leaf, count: 3, overflow: 1");
  EXPECT_EQ((InBucket{5, 9}.String()), "<pgid=5,seq=9>");
}

TEST(PageDeathTest, FastCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint8_t> buf(64, 0);
  Page p(buf.data(), buf.size());
  p.SetId(5);
  p.SetFlags(kLeafPageFlag);
  // The matching id and a single known flag must pass without a word.
  p.FastCheck(5);
  EXPECT_DEATH(p.FastCheck(6),
               "assertion failed: Page expected to be: 6, but self identifies as 5");
  p.SetFlags(0x20);
  EXPECT_DEATH(p.FastCheck(5), "assertion failed: page 5: has unexpected type/flags: 20");
}

TEST(Page, FreelistEntries) {
  // Below 0xFFFF entries the count is in the header.
  std::vector<uint8_t> buf(4096, 0);
  Page p(buf.data(), buf.size());
  p.SetFlags(kFreelistPageFlag);
  // The pair is the index of the first page id in the array and the number of ids.
  EXPECT_EQ(p.FreelistPageCount(), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_TRUE(p.FreelistPageIds().empty());
  p.SetCount(2);
  StoreU64(buf.data() + 16, 7);
  StoreU64(buf.data() + 24, 9);
  EXPECT_EQ(p.FreelistPageIds(), (Pgids{7, 9}));
  // With 0xFFFF the count is the leading u64.
  p.SetCount(0xFFFF);
  StoreU64(buf.data() + 16, 2);
  StoreU64(buf.data() + 24, 11);
  StoreU64(buf.data() + 32, 12);
  // The ids start at index 1, because the count itself takes up slot 0.
  EXPECT_EQ(p.FreelistPageCount(), (std::pair<size_t, size_t>{1, 2}));
  EXPECT_EQ(p.FreelistPageIds(), (Pgids{11, 12}));
}

TEST(PageDeathTest, FreelistEntries) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint8_t> buf(4096, 0);
  Page p(buf.data(), buf.size());
  p.SetFlags(kLeafPageFlag);
  EXPECT_DEATH(p.FreelistPageCount(),
               "assertion failed: can't get freelist page count from a non-freelist page:  2");
  EXPECT_DEATH(p.FreelistPageIds(),
               "assertion failed: can't get freelist page IDs from a non-freelist page:  2");
  p.SetFlags(kFreelistPageFlag);
  p.SetCount(0xFFFF);
  // 2^63 is one more than a signed 64-bit integer can hold.
  StoreU64(buf.data() + 16, 0x8000000000000000ull);
  EXPECT_DEATH(p.FreelistPageCount(), "leading element count 9223372036854775808 overflows int");
  // 1000 ids need 8000 bytes, and the page has 4096. The count alone is plausible, so the failure
  // comes when the ids are read.
  StoreU64(buf.data() + 16, 1000);
  EXPECT_DEATH(p.FreelistPageIds(), "1000 entries lie outside the page");
}

// Keys order as unsigned bytes, shorter first on a common prefix; the fast
// path over the first eight bytes must agree, whatever the bytes and lengths.
TEST(KeyLess, OrdersAsUnsignedBytes) {
  std::vector<std::string> keys = {"",         "a",         "abcdefg",   "abcdefgh",
                                   "abcdefgi", "abcdefgh\0", "abcdefgha", "abcdefghb",
                                   "abcdefgz", "abcdefh",   "b"};
  // Runs of 8 and 9 zero bytes agree in their first eight bytes, so the length has to decide
  // between them.
  for (std::string k : {std::string(8, '\0'), std::string(9, '\0'), std::string(8, '\x7f')}) {
    keys.push_back(k);
  }
  // Positions 0, 3 and 7 fall within the first eight bytes, 8 and 10 behind them. The bytes 0x7f
  // and 0x80 would swap places in a signed comparison.
  for (int pos : {0, 3, 7, 8, 10}) {
    for (char c : {'\x00', '\x01', '\x7f', '\x80', '\xff'}) {
      std::string k(12, 'm');
      k[pos] = c;
      keys.push_back(k);
    }
  }
  // The slow reference. The casts are needed because char may be signed.
  auto bytesLess = [](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  };
  // Runs over every ordered pair, including each key with itself, where neither may be less.
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      EXPECT_EQ(KeyLess(a, b), bytesLess(a, b)) << testing::PrintToString(a) << " < "
                                                << testing::PrintToString(b);
    }
  }
}

TEST(Pgids, Merge) {
  // Duplicates are kept: the 5 found in both lists appears twice.
  EXPECT_EQ(Merge({3, 5, 9}, {4, 5, 10}), (Pgids{3, 4, 5, 5, 9, 10}));
  EXPECT_EQ(Merge({}, {1, 2}), (Pgids{1, 2}));
  EXPECT_EQ(Merge({1, 2}, {}), (Pgids{1, 2}));
  EXPECT_EQ(Merge({4, 8}, {1, 2, 3}), (Pgids{1, 2, 3, 4, 8}));
  // The lists alternate here, so the merge has to switch between them more than once.
  EXPECT_EQ(Merge({1, 10, 20}, {5, 6, 30}), (Pgids{1, 5, 6, 10, 20, 30}));
  EXPECT_EQ(Merge({2, 2}, {2}), (Pgids{2, 2, 2}));
}

TEST(PgidsDeathTest, MergeBadLength) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The destination must have room for both lists: 2 slots do not hold 2 + 1 ids.
  Pgids dst(2);
  Pgids a = {1, 2}, b = {3};
  EXPECT_DEATH(Mergepgids(dst, a, b), "mergepgids bad len 2 < 2 \\+ 1");
}

TEST(Verify, Switch) {
  const std::pair<const char*, bool> cases[] = {
      {"assert", true},   {"ASSERT", true}, {"All", true}, {"all", true},
      {"assert ", false}, {"yes", false},   {"", false},   {"none", false},
  };
  // The variable changes within one process and the result follows, so it is read anew and not
  // cached. Case is ignored, but the word must match exactly: a trailing space turns it off.
  for (auto [value, want] : cases) {
    setenv("LODESTACK_VERIFY", value, 1);
    EXPECT_EQ(IsVerificationEnabled("assert"), want) << value;
    bool ran = false;
    Verify([&] { ran = true; });
    EXPECT_EQ(ran, want) << value;
  }
  // Clears the setting for the tests that follow in this process, and shows that verification is
  // off without it.
  unsetenv("LODESTACK_VERIFY");
  EXPECT_FALSE(IsVerificationEnabled("assert"));
}

// The texts are pinned word for word, but base::Is goes by identity: an error built elsewhere with
// the same text does not match.
TEST(Errors, TextsAndIdentity) {
  const std::pair<const base::Error&, const char*> all[] = {
      {ErrDatabaseNotOpen(), "database not open"},
      {ErrInvalid(), "invalid database"},
      {ErrInvalidMapping(), "database isn't correctly mapped"},
      {ErrVersionMismatch(), "version mismatch"},
      {ErrChecksum(), "checksum error"},
      {ErrTimeout(), "timeout"},
      {ErrTxNotWritable(), "tx not writable"},
      {ErrTxClosed(), "tx closed"},
      {ErrDatabaseReadOnly(), "database is in read-only mode"},
      {ErrMaxSizeReached(), "database reached maximum size"},
      {ErrBucketNotFound(), "bucket not found"},
      {ErrBucketExists(), "bucket already exists"},
      {ErrBucketNameRequired(), "bucket name required"},
      {ErrKeyRequired(), "key required"},
      {ErrKeyTooLarge(), "key too large"},
      {ErrValueTooLarge(), "value too large"},
      {ErrIncompatibleValue(), "incompatible value"},
  };
  for (auto& [e, text] : all) {
    EXPECT_EQ(e.Message(), text);
    EXPECT_TRUE(base::Is(e, e));
    // Same text, different value.
    EXPECT_FALSE(base::Is(base::Error::New(text), e));
  }
}

}  // namespace
}  // namespace ostrel::lodestack::internal::common
