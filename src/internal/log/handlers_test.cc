/*
 * Compares the exact output of the terminal, JSON and protobuf handlers, and checks how they share
 * one output between threads. Helpers build records with a fixed time and frames, pass them to a
 * new handler over a collecting writer, and return the text. Other tests use a pseudo-terminal for
 * colours, the protobuf library's own JSON as a reference, and a decoder that splits the binary
 * stream back into records. Failure cases also check that nothing at all was written.
 */
#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/base64.h"
#include "internal/log/fakes_test.h"
#include "internal/log/json_handler.h"
#include "internal/log/proto_handler.h"
#include "internal/log/term_handler.h"

namespace ostrel::internal::log {
namespace {

using testing::BufWriter;

// 2026-01-02 03:04:05.9 UTC
const base::Time kTime = base::Time::Unix(1767323045, 900000000);

// The two names have different shapes on purpose: the terminal handler shortens "ostrel/kms.Start"
// to "kms.Start" but prints the first in full, while JSON keeps both whole.
const std::vector<Frame> kFrames = {
    {"ostrel::internal::db::DB::Open", "/src/internal/db/open.cc", 120},
    {"ostrel/kms.Start", "/src/kms/server.cc", 42},
};

// Frames are attached whatever the level, so a test can see that it is the handler that leaves
// them out.
Record rec(Level level, std::string msg, base::Time t = kTime, bool frames = false) {
  Record r;
  r.Level = level;
  r.Message = std::move(msg);
  r.Time = t;
  if (frames) r.SetFrames(kFrames);
  return r;
}

std::string termLine(const Record& r, HandlerOptions o = {}) {
  auto w = std::make_shared<BufWriter>();
  auto h = NewTermHandler(w, std::move(o));
  EXPECT_FALSE(h->Handle(r));
  EXPECT_EQ(w->Writes(), 1);  // one write per record
  return w->Data();
}

TEST(TermHandler, Lines) {
  // Level names are padded to five columns, so INFO and WARN get one more space than DEBUG. Level
  // 6 is WARN, which is 4, plus 2; its longer name pushes the message to the right.
  struct {
    Level level;
    std::string want;
  } cases[] = {
      {LevelInfo, "2026-01-02 03:04:05 INFO  started\n"},
      {LevelDebug, "2026-01-02 03:04:05 DEBUG started\n"},
      {6, "2026-01-02 03:04:05 WARN+2 started\n"},
      {LevelWarn, "2026-01-02 03:04:05 WARN  started\n"},
  };
  for (auto& c : cases) EXPECT_EQ(termLine(rec(c.level, "started")), c.want);
  // A zero time prints as 19 spaces, the width of "2026-01-02 03:04:05", so the columns still line
  // up.
  EXPECT_EQ(termLine(rec(LevelInfo, "no time", base::Time())),
            std::string(19, ' ') + " INFO  no time\n");
}

TEST(TermHandler, FramesAtTraceLevel) {
  // Frames are indented to the message column: 19 for the time, 1 space, 5 for the level and 1
  // space make 26.
  const std::string pad(26, ' ');
  EXPECT_EQ(termLine(rec(LevelError, "boom", kTime, true)),
            "2026-01-02 03:04:05 ERROR boom\n" + pad +
                "/src/internal/db/open.cc:120:ostrel::internal::db::DB::Open()\n" + pad +
                "/src/kms/server.cc:42:kms.Start()\n");
  // The record has frames, but WARN is below the default trace level of ERROR, so they are not
  // printed. The same record prints them once the trace level is lowered.
  EXPECT_EQ(termLine(rec(LevelWarn, "careful", kTime, true)),
            "2026-01-02 03:04:05 WARN  careful\n");
  HandlerOptions o;
  o.TraceLevel = LevelWarn;
  EXPECT_EQ(termLine(rec(LevelWarn, "careful", kTime, true), o),
            "2026-01-02 03:04:05 WARN  careful\n" + pad +
                "/src/internal/db/open.cc:120:ostrel::internal::db::DB::Open()\n" + pad +
                "/src/kms/server.cc:42:kms.Start()\n");
}

TEST(TermHandler, ColoursOnlyOnATerminal) {
  // A pseudo-terminal gives the handler a real terminal to write to: it gets the slave side, and
  // the test reads the output from the master side.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios raw {};  // no newline translation
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);

  auto h = NewTermHandler(std::make_shared<base::FileWriter>(slave));
  ASSERT_FALSE(h->Handle(rec(LevelError, "boom", kTime, true)));
  ASSERT_FALSE(h->Handle(rec(LevelWarn, "w")));
  ASSERT_FALSE(h->Handle(rec(LevelInfo, "i")));
  ASSERT_FALSE(h->Handle(rec(LevelDebug, "d")));
  const std::string pad(26, ' ');
  // The colour covers the padded level name, so in "WARN " the reset comes after the padding.
  // Frames are printed dim, without their indentation.
  const std::string want =
      "2026-01-02 03:04:05 \x1b[31mERROR\x1b[0m boom\n" + pad +
      "\x1b[2m/src/internal/db/open.cc:120:ostrel::internal::db::DB::Open()\x1b[0m\n" + pad +
      "\x1b[2m/src/kms/server.cc:42:kms.Start()\x1b[0m\n"
      "2026-01-02 03:04:05 \x1b[33mWARN \x1b[0m w\n"
      "2026-01-02 03:04:05 \x1b[32mINFO \x1b[0m i\n"
      "2026-01-02 03:04:05 \x1b[34mDEBUG\x1b[0m d\n";
  std::string got;
  char buf[4096];
  // A read may return only part of what was written, so pieces are gathered until the expected
  // length is reached.
  while (got.size() < want.size()) {
    ssize_t n = ::read(master, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, want);
  ::close(slave);
  ::close(master);

  // A regular file gets no escape sequences.
  char path[] = "/tmp/term_handler.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  auto fh = NewTermHandler(std::make_shared<base::FileWriter>(fd));
  ASSERT_FALSE(fh->Handle(rec(LevelError, "boom")));
  // Reads from offset 0 explicitly, because the handler's write has moved the file position to the
  // end.
  ssize_t n = ::pread(fd, buf, sizeof(buf), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "2026-01-02 03:04:05 ERROR boom\n");
  ::close(fd);
  ::unlink(path);
}

std::string jsonLine(const Record& r) {
  auto w = std::make_shared<BufWriter>();
  EXPECT_FALSE(NewJSONHandler(w)->Handle(r));
  return w->Data();
}

TEST(JSONHandler, Lines) {
  // INFO is level 0 and leaves no level field, and 900000000 nanoseconds become the three digits
  // .900.
  EXPECT_EQ(jsonLine(rec(LevelInfo, "started")),
            R"({"time":"2026-01-02T03:04:05.900Z","message":"started"})"
            "\n");
  EXPECT_EQ(
      jsonLine(rec(LevelError, "boom", base::Time::Unix(1), true)),
      R"({"level":8,"time":"1970-01-01T00:00:01Z","message":"boom","trace":[)"
      R"({"function":"ostrel::internal::db::DB::Open","file":"/src/internal/db/open.cc","line":120},)"
      R"({"function":"ostrel/kms.Start","file":"/src/kms/server.cc","line":42}]})"
      "\n");
  // Below the trace level the frames are left out.
  EXPECT_EQ(jsonLine(rec(LevelWarn, "w", base::Time::Unix(0, 1000), true)),
            R"({"level":4,"time":"1970-01-01T00:00:00.000001Z","message":"w"})"
            "\n");
}

TEST(JSONHandler, MatchesProtobufJSONMapping) {
  // Covers a zero level, frames, a negative level with an empty message, and characters that JSON
  // must escape. The third time lies before 1970: nanoseconds count forward from second -5, which
  // makes it 4.876543211 seconds before the epoch.
  std::vector<Record> records = {
      rec(LevelInfo, "started"),
      rec(LevelError, "boom", base::Time::Unix(1), true),
      rec(-4, "", base::Time::Unix(-5, 123456789)),
      rec(13, "q\"uote\\ \t tab", base::Time(), true),
  };
  for (const Record& r : records) {
    Record traced = r;
    // The handler leaves out frames below ERROR by its own trace level, so the reference message
    // must lose them too before the texts can agree.
    if (r.Level < LevelError) traced.ClearFrames();
    ::varrok::kms::LogRecord msg;
    ASSERT_FALSE(traced.MarshalPB(msg));
    std::string want;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(msg, &want).ok());
    EXPECT_EQ(jsonLine(r), want + "\n");
  }
}

TEST(JSONHandler, EncodingErrorsWriteNothing) {
  auto w = std::make_shared<BufWriter>();
  auto h = NewJSONHandler(w);
  EXPECT_TRUE(h->Handle(rec(LevelInfo, "bad \xff byte")));
  // This is the first second of the year 10000, one more than the largest value the handler
  // accepts.
  EXPECT_TRUE(h->Handle(rec(LevelInfo, "far future", base::Time::Unix(253402300800))));
  EXPECT_EQ(w->Writes(), 0);
}

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Splits a stream into its records' messages, checking the framing.
std::vector<::varrok::kms::LogRecord> decodeStream(std::string_view s) {
  std::vector<::varrok::kms::LogRecord> out;
  while (!s.empty()) {
    EXPECT_GE(s.size(), 4u);
    if (s.size() < 4) break;
    // The length is four bytes, highest first: 00 00 00 09 announces 9 bytes. Each goes through
    // unsigned char, since a plain char of 0x80 or more may be negative and would fill the upper
    // bits with ones.
    uint32_t len = static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24 |
                   static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16 |
                   static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8 |
                   static_cast<uint32_t>(static_cast<unsigned char>(s[3]));
    EXPECT_LE(len, kMaxStreamRecord);
    EXPECT_GE(s.size() - 4, len);
    // EXPECT only records a failure and goes on, so this check is what keeps the parse inside the
    // data.
    if (s.size() - 4 < len) break;
    ::varrok::kms::LogRecord m;
    EXPECT_TRUE(m.ParseFromArray(s.data() + 4, static_cast<int>(len)));
    out.push_back(m);
    s.remove_prefix(4 + len);
  }
  return out;
}

TEST(ProtoHandler, GoldenRecord) {
  auto w = std::make_shared<BufWriter>();
  auto h = NewProtoHandler(w);
  ASSERT_FALSE(h->Handle(rec(LevelError, "x", base::Time::Unix(1))));
  // After the length of 9, 08 10 is the level in zigzag form (8 becomes 16), 12 02 08 01 is the
  // time with seconds 1, and 1A 01 78 is the message "x": 2 + 4 + 3 bytes.
  EXPECT_EQ(hex(w->Data()), "00 00 00 09 08 10 12 02 08 01 1A 01 78");
  // INFO carries no level field; WARN frames are dropped at the default trace level.
  auto w2 = std::make_shared<BufWriter>();
  ASSERT_FALSE(NewProtoHandler(w2)->Handle(rec(LevelInfo, "x", base::Time::Unix(1))));
  EXPECT_EQ(hex(w2->Data()), "00 00 00 07 12 02 08 01 1A 01 78");
  auto w3 = std::make_shared<BufWriter>();
  ASSERT_FALSE(NewProtoHandler(w3)->Handle(rec(-4, "x", base::Time::Unix(1), true)));
  // Zigzag turns -4 into 7, so a small negative level still takes one byte. The length of 9 also
  // shows that no frames were written.
  EXPECT_EQ(hex(w3->Data()), "00 00 00 09 08 07 12 02 08 01 1A 01 78");
}

TEST(ProtoHandler, StreamOfRecords) {
  auto w = std::make_shared<BufWriter>();
  HandlerOptions o;
  o.Level = LevelDebug;
  auto h = NewProtoHandler(w, o);
  EXPECT_FALSE(h->Enabled(-5));
  EXPECT_TRUE(h->Enabled(LevelDebug));
  ASSERT_FALSE(h->Handle(rec(LevelError, "first", kTime, true)));
  // Given frames as well, but DEBUG is below the trace level, so they must be missing when the
  // record is read back.
  ASSERT_FALSE(h->Handle(rec(LevelDebug, "second", base::Time::Unix(-1, 5), true)));
  auto msgs = decodeStream(w->Data());
  ASSERT_EQ(msgs.size(), 2u);

  Record back;
  ASSERT_FALSE(back.UnmarshalPB(msgs[0]));
  EXPECT_EQ(back.Level, LevelError);
  EXPECT_EQ(back.Message, "first");
  EXPECT_EQ(back.Time, kTime);
  EXPECT_EQ(back.Frames(), kFrames);
  ASSERT_FALSE(back.UnmarshalPB(msgs[1]));
  EXPECT_EQ(back.Level, LevelDebug);
  EXPECT_EQ(back.Time, base::Time::Unix(-1, 5));
  EXPECT_TRUE(back.Frames().empty());
}

TEST(ProtoHandler, UnmarshalKeepsSixFrames) {
  ::varrok::kms::LogRecord m;
  for (int i = 0; i < 9; ++i) m.add_trace()->set_line(static_cast<uint32_t>(i + 1));
  Record r;
  ASSERT_FALSE(r.UnmarshalPB(m));
  ASSERT_EQ(r.Frames().size(), 6u);
  EXPECT_EQ(r.Frames()[5].Line, 6);
}

TEST(ProtoHandler, LongRecordsAreCutToFit) {
  auto w = std::make_shared<BufWriter>();
  auto h = NewProtoHandler(w);
  std::string big(10 * 1024, 'a');
  ASSERT_FALSE(h->Handle(rec(LevelError, big, kTime, true)));
  std::string wide;
  // Makes 10000 bytes of two-byte characters. A cut at an odd length would leave half a character,
  // which is not valid UTF-8.
  for (int i = 0; i < 5000; ++i) wide += "\xc3\xa9";  // é, two bytes each
  ASSERT_FALSE(h->Handle(rec(LevelError, wide, kTime)));
  // Frames that alone exceed the limit go first.
  Record huge = rec(LevelError, "short", kTime);
  huge.SetFrames(std::vector<Frame>(6, Frame{std::string(1000, 'f'), "x.cc", 1}));
  ASSERT_FALSE(h->Handle(huge));

  auto msgs = decodeStream(w->Data());
  ASSERT_EQ(msgs.size(), 3u);
  // The message is shortened just enough to fill the limit exactly, and both frames stay because
  // they leave room for text.
  EXPECT_EQ(msgs[0].ByteSizeLong(), kMaxStreamRecord);
  EXPECT_TRUE(big.starts_with(msgs[0].message()));
  EXPECT_GT(msgs[0].message().size(), 3500u);
  EXPECT_EQ(msgs[0].trace_size(), 2);
  EXPECT_TRUE(wide.starts_with(msgs[1].message()));
  EXPECT_EQ(msgs[1].message().size() % 2, 0u);  // no split character
  EXPECT_LE(msgs[2].ByteSizeLong(), kMaxStreamRecord);
  // Four frames with names of 1000 bytes fit and a fifth would not, so two of six are dropped and
  // the short message stays whole.
  EXPECT_EQ(msgs[2].trace_size(), 4);
  EXPECT_EQ(msgs[2].message(), "short");
}

TEST(ProtoHandler, InvalidUTF8WritesNothing) {
  auto w = std::make_shared<BufWriter>();
  auto h = NewProtoHandler(w);
  // The first byte announces a two-byte character, but "(" cannot be its second byte.
  EXPECT_TRUE(h->Handle(rec(LevelInfo, "\xc3(")));
  Record r = rec(LevelError, "ok");
  r.SetFrames(std::vector<Frame>{{"f\xed\xa0\x80", "x.cc", 1}});  // a surrogate
  EXPECT_TRUE(h->Handle(r));
  EXPECT_EQ(w->Writes(), 0);
}

// Blocks each write until released, to stand for a slow remote reader.
class SlowWriter final : public base::Writer {
 public:
  // Good for a single write: a promise can be set only once, so a second call would throw. The
  // test therefore also notices if the dropped record reaches the output.
  base::Error Write(std::span<const uint8_t> data) override {
    entered_.set_value();
    release_.get_future().wait();
    got_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::promise<void> entered_, release_;
  std::string got_;
};

TEST(SyncWriter, AsyncDropsWhileBusy) {
  auto slow = std::make_shared<SlowWriter>();
  HandlerOptions o;
  o.WriteAsync = true;
  auto h = NewTermHandler(slow, o);
  std::thread first([&] { EXPECT_FALSE(h->Handle(rec(LevelInfo, "first"))); });
  // Once the writer has been entered, the first record holds the output's lock. Without this wait
  // the second record could get there first and block.
  slow->entered_.get_future().wait();
  // The output is busy: this record is dropped at once, without error.
  EXPECT_FALSE(h->Handle(rec(LevelInfo, "second")));
  slow->release_.set_value();
  // The join must come before got_ is read, as the writer thread fills it without a lock.
  first.join();
  EXPECT_EQ(slow->got_, "2026-01-02 03:04:05 INFO  first\n");
}

TEST(SyncWriter, RecordsNeverInterleave) {
  auto w = std::make_shared<BufWriter>();
  auto h = NewJSONHandler(w);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&h] {
      for (int i = 0; i < 500; ++i) ASSERT_FALSE(h->Handle(rec(LevelInfo, std::string(300, 'x'))));
    });
  for (auto& t : ts) t.join();
  std::string want = jsonLine(rec(LevelInfo, std::string(300, 'x')));
  std::string all = w->Data();
  // Four threads write 500 records each, all with the same text and length, so the order between
  // threads does not matter. A torn or mixed line would differ from want at some multiple of its
  // length.
  ASSERT_EQ(all.size(), want.size() * 2000);
  for (size_t off = 0; off < all.size(); off += want.size())
    ASSERT_EQ(all.compare(off, want.size(), want), 0) << off;
}

}  // namespace
}  // namespace ostrel::internal::log
