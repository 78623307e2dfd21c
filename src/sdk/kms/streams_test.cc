// Reply-body streams: gzip decompression over members back to back, the
// self-closing snapshot stream, and the log record stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "internal/log/proto_handler.h"
#include "sdk/kms/body_streams.h"
#include "sdk/kms/eof.h"
#include "sdk/kms/gzip_reader.h"
#include "sdk/kms/log_stream.h"

namespace ostrel::sdk::kms {
namespace {

namespace https = internal::https;

// A body over bytes in memory that hands out at most step bytes per Read.
class MemBody final : public https::Body {
 public:
  // The counter lives with the test and must outlive the body, which is usually moved into a
  // stream and can no longer be asked directly.
  MemBody(std::string data, size_t step, int* closes = nullptr)
      : data_(std::move(data)), step_(step), closes_(closes) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Makes a stream that goes on reading after it has closed its body fail visibly.
    if (closed_) return base::Fail(base::Error::New("read on closed body"));
    // At the end of the data this is 0, which readers take as the end of the body. With a step of
    // 4, 14 bytes come as 4, 4, 4, 2 and then 0.
    size_t n = std::min({buf.size(), step_, data_.size() - off_});
    std::copy_n(data_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }
  base::Error Close() override {
    closed_ = true;
    // Counts each call and not just the first, so a stream that closes its body twice shows up as
    // 2.
    if (closes_) ++*closes_;
    return closeErr_;
  }
  // Public so that a test can set it before it gives the body away.
  base::Error closeErr_;

 private:
  std::string data_;
  size_t step_;
  size_t off_ = 0;
  bool closed_ = false;
  int* closes_;
};

std::unique_ptr<https::Body> body(std::string data, size_t step = 7, int* closes = nullptr) {
  return std::make_unique<MemBody>(std::move(data), step, closes);
}

std::string testdata(const std::string& name) {
  // The environment variable takes precedence over the directory fixed at build time.
  const char* dir = std::getenv("OSTREL_TESTDATA");
  std::ifstream in(std::string(dir ? dir : OSTREL_TESTDATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One gzip member of data, compressed here with zlib.
std::string gzipOf(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The output must fit in one go, because deflate is called once with Z_FINISH and returns
  // Z_STREAM_END only if nothing is left over.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Reads r to its end in pieces of chunk bytes; the error, if any.
base::Result<std::string> readAll(base::Reader& r, size_t chunk = 100) {
  std::string out;
  base::Bytes buf(chunk);
  for (;;) {
    base::Result<size_t> n = r.Read(buf);
    if (!n) return base::Fail(n.error());
    // A count of 0 means the end, so chunk must be above 0; an empty buffer would look like an
    // empty stream.
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::string randomText(size_t n) {
  // The fixed seed gives the same text on each run. A shorter text is therefore a prefix of a
  // longer one.
  std::mt19937 rng(42);
  std::string s(n, '\0');
  // A small alphabet, so the data compresses and spans many deflate blocks.
  for (char& c : s) c = "abcdefgh\n"[rng() % 9];
  return s;
}

TEST(GzipReadCloserTest, ReadsMembersBackToBackAsOneStream) {
  // A gzip header has at least ten bytes, so pieces of five split every header across reads, and
  // output in threes leaves decompressed data waiting between calls.
  auto r = gzipReadCloser::New(body(testdata("members.gz"), 5));
  ASSERT_TRUE(r) << r.error().Message();
  auto got = readAll(**r, 3);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "first member\nsecond member, with a file name in its header\nlast member\n");
  base::Bytes scratch(8);
  // Reading on after the end must report the end again and not an error.
  auto again = (*r)->Read(std::span<uint8_t>(scratch));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(GzipReadCloserTest, LargeMembersThroughSmallBuffers) {
  const std::string a = randomText(300000), b = randomText(70000);
  auto r = gzipReadCloser::New(body(gzipOf(a) + gzipOf(b), 4096));
  ASSERT_TRUE(r) << r.error().Message();
  auto got = readAll(**r, 1000);
  ASSERT_TRUE(got) << got.error().Message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print 370000 bytes.
  EXPECT_TRUE(*got == a + b);
}

TEST(GzipReadCloserTest, RefusesBadHeadersAtOnceAndClosesTheBody) {
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"empty body", "", "unexpected EOF"},
      {"not gzip", "plain database bytes", "gzip: incorrect header check"},
      {"cut header", gzipOf("x").substr(0, 6), "unexpected EOF"},
      {"zlib stream", "\x78\x9c\x03\x00\x00\x00\x00\x01", "gzip: incorrect header check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int closes = 0;
    auto r = gzipReadCloser::New(body(c.data, 3, &closes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // A failed New hands out no stream that the caller could close, so it has to close the body it
    // was given, and exactly once.
    EXPECT_EQ(closes, 1);
  }
}

TEST(GzipReadCloserTest, BadDataFailsTheReadAndTheErrorSticks) {
  const std::string good = gzipOf(randomText(5000));
  std::string badCRC = good;
  // The trailer is eight bytes, four of checksum and then four of length, so the sixth byte from
  // the end is the third byte of the checksum.
  badCRC[badCRC.size() - 6] ^= 1;  // inside the CRC-32 of the trailer
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"cut member", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"cut trailer", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"wrong checksum", badCRC, "gzip: incorrect data check"},
      {"garbage after a member", good + "garbage", "gzip: incorrect header check"},
      {"cut second member", good + gzipOf("more").substr(0, 5), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gzipReadCloser::New(body(c.data, 11));
    // The first header is intact in all of these cases, so New succeeds and the fault appears only
    // while reading.
    ASSERT_TRUE(r) << r.error().Message();
    auto got = readAll(**r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    base::Bytes scratch(8);
    // The second Read must repeat the first error. Reporting the end instead would let a caller
    // take damaged data for a complete stream.
    auto again = (*r)->Read(std::span<uint8_t>(scratch));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), c.want);
  }
}

TEST(GzipReadCloserTest, CloseReturnsTheBodysError) {
  auto b = std::make_unique<MemBody>(gzipOf("x"), 64);
  b->closeErr_ = base::Error::New("close failed");
  auto r = gzipReadCloser::New(std::move(b));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Close().Message(), "close failed");
}

TEST(ClosingStreamTest, ClosesTheBodyAtItsEnd) {
  int closes = 0;
  ReadDBResponse db(body("snapshot bytes", 4, &closes));
  auto got = readAll(db);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "snapshot bytes");
  // Reading to the end is enough to close the body; the test has not called Close yet.
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(db.Close());  // harmless afterwards
}

// The log stream as the server writes it.
std::string logStream(int records, size_t messageSize = 20) {
  base::Bytes out;
  for (int i = 0; i < records; ++i) {
    ::varrok::kms::LogRecord msg;
    // Levels alternate between -4 and 4, so negative values pass through the encoding too.
    msg.set_level(i % 2 ? 4 : -4);
    msg.set_message(std::to_string(i) + std::string(messageSize, 'm'));
    msg.mutable_time()->set_seconds(1700000000 + i);
    auto* f = msg.add_trace();
    f->set_function("main");
    f->set_file("main.cc");
    f->set_line(i);
    EXPECT_FALSE(ostrel::internal::log::AppendStreamRecord(msg, out));
  }
  return std::string(base::AsString(out));
}

// The length goes out as four bytes with the highest first, so 4096 becomes 00 00 10 00.
std::string lengthPrefix(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST(LogResponseTest, ReadsManyRecordsOfTheWritersFormat) {
  // The writer cuts a long message so that its record is exactly the limit.
  const std::string stream = logStream(1000) + logStream(1, 10000);
  // The last record takes 4096 bytes with its four-byte length in front, so that length starts
  // 4100 bytes before the end.
  ASSERT_EQ(stream.substr(stream.size() - 4096 - 4, 4), lengthPrefix(4096));
  LogResponse logs(body(stream, 333));
  int n = 0;
  while (auto rec = logs.Next()) {
    if (n < 1000) {
      EXPECT_EQ(rec->Message, std::to_string(n) + std::string(20, 'm'));
      EXPECT_EQ(rec->Level, n % 2 ? 4 : -4);
      EXPECT_EQ(rec->Time.UnixSeconds(), 1700000000 + n);
      ASSERT_EQ(rec->Trace.size(), 1u);
      EXPECT_EQ(rec->Trace[0].Line, n);
    } else {
      // The long record comes from a second logStream call, which numbers from 0 again. Only its
      // start is checked because the rest was cut.
      EXPECT_THAT(rec->Message, ::testing::StartsWith("0mmm"));
    }
    ++n;
  }
  EXPECT_EQ(n, 1001);
  base::Error err = logs.Close();
  // After a clean end Close returns the EOF that stopped Next, so callers have to compare it with
  // ErrEOF before treating it as a failure.
  EXPECT_TRUE(base::Is(err, ErrEOF())) << err.Message();
}

TEST(LogResponseTest, EndsAsTheStreamDoes) {
  const std::string two = logStream(2);
  struct Case {
    const char* name;
    std::string stream;
    int records;
    // What Close reports once Next has stopped. A record may hold up to 4096 bytes, so the
    // oversized case uses 4097, one more than allowed.
    const char* closeErr;
  } cases[] = {
      {"clean end", two, 2, "EOF"},
      {"empty stream", "", 0, "EOF"},
      {"end inside a length", two + std::string("\0\0", 2), 2, "unexpected EOF"},
      {"end inside a record", two + lengthPrefix(10) + "abcde", 2, "unexpected EOF"},
      {"end right after a length", two + lengthPrefix(10), 2, "unexpected EOF"},
      {"oversized second record", logStream(1) + lengthPrefix(4097) + std::string(4097, 'x'), 1,
       "kms: log record too large"},
      {"empty record", lengthPrefix(0) + two, 3, "EOF"},
      {"undecodable record", two + lengthPrefix(2) + "\xff\xff", 2,
       "protobuf: invalid binary encoding of varrok.kms.LogRecord"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int closes = 0;
    // Pieces of five bytes do not line up with the four-byte lengths, so lengths and records are
    // split across reads.
    LogResponse logs(body(c.stream, 5, &closes));
    int n = 0;
    while (logs.Next()) ++n;
    EXPECT_EQ(n, c.records);
    EXPECT_EQ(closes, 1);  // the failed read closed the body
    EXPECT_FALSE(logs.Next());
    EXPECT_EQ(logs.Close().Message(), c.closeErr);
  }
}

TEST(LogResponseTest, CloseBeforeTheEndReturnsTheCloseError) {
  auto b = std::make_unique<MemBody>(logStream(3), 64);
  b->closeErr_ = base::Error::New("close failed");
  LogResponse logs(std::move(b));
  ASSERT_TRUE(logs.Next());
  // Only one of three records was read and no read has failed, so Close has no earlier error to
  // report and returns the body's own.
  EXPECT_EQ(logs.Close().Message(), "close failed");
  // Two records remain in the stream, but closing ends the iteration.
  EXPECT_FALSE(logs.Next());
}

}  // namespace
}  // namespace ostrel::sdk::kms
