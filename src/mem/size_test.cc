/*
 * Checks size formatting against a table of expected strings, and the limiting reader against a
 * small in-memory source. The reader test drains the limit first and then reads the source
 * directly, to show that nothing beyond the limit was consumed.
 */
#include "mem/size.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::mem {
namespace {

// Two rows pin down rounding: 1500 with 'd' and no digits is a tie at 1.5 and becomes "2kb", and
// 2047 with 'B' and one digit becomes "2.0KiB". The extremes of int64_t guard the sign handling.
TEST(FormatSize, Table) {
  struct {
    Size size;
    char format;
    int precision;
    std::string want;
  } cases[] = {
      {0, 'B', 2, "0B"},
      {0, 'D', -1, "0B"},
      {0, 'b', 2, "0b"},
      {0, 'd', 0, "0b"},
      {1023, 'B', 2, "1023.00B"},
      {1024, 'B', 2, "1.00KiB"},
      {1536, 'B', -1, "1.5KiB"},
      {1536, 'D', -1, "1.536KB"},
      {1000, 'd', 0, "1kb"},
      {1500, 'd', 0, "2kb"},
      {-1536, 'B', 1, "-1.5KiB"},
      {2047, 'B', 1, "2.0KiB"},
      {1048576, 'b', -1, "1mib"},
      {1048576, 'B', 3, "1.000MiB"},
      {999, 'D', -1, "999B"},
      {1000000, 'D', -1, "1MB"},
      {1LL << 50, 'B', -1, "1PiB"},
      {(1LL << 50) + (1LL << 49), 'B', -1, "1.5PiB"},
      {1000000000000000LL, 'D', 1, "1.0PB"},
      {1099511627776LL * 3, 'B', 0, "3TiB"},
      {5LL * 1000000000 + 250000000, 'D', -1, "5.25GB"},
      {INT64_MIN, 'B', 0, "-8192PiB"},
      {INT64_MAX, 'D', 2, "9223.37PB"},
      {1, 'x', 2, "%x"},
      {0, 'x', -1, "%x"},
      {-5, '%', 0, "%%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSize(c.size, c.format, c.precision), c.want)
        << c.size << " " << c.format << " " << c.precision;
  }
  EXPECT_EQ(String(1536), "1.536KB");
  EXPECT_EQ(String(0), "0B");
}

class BytesReader : public base::Reader {
 public:
  explicit BytesReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // At the end of the string this is 0, which the loop below takes as end of input.
    size_t n = std::min(buf.size(), s_.size() - off_);
    std::copy_n(s_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

TEST(LimitReader, StopsAtLimit) {
  BytesReader src("hello, world");
  // With a 5-byte buffer the limit of 7 is reached in reads of 5 and 2, so the second must be cut
  // short.
  auto r = LimitReader(src, 7);
  uint8_t buf[5];
  std::string got;
  for (;;) {
    auto n = r.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "hello, ");
  // The rest stays in the source.
  auto n = src.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "world");

  BytesReader src2("abc");
  auto none = LimitReader(src2, -1);
  EXPECT_EQ(*none.Read(buf), 0u);
}

}  // namespace
}  // namespace ostrel::mem
