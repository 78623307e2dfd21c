/*
 * Exercises level names, option defaults, the record ring, the handler list, the default logger
 * and the log writer. Most tests attach a RecordingHandler to a logger, log through it, then
 * compare what the handler received with what the ring kept. The threaded tests check that
 * concurrent appends and adds lose or tear nothing they should keep. Tests on the default logger
 * go through a fixture, because that logger outlives each test.
 */
#include "internal/log/logger.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "internal/log/fakes_test.h"
#include "internal/log/json_handler.h"
#include "internal/log/log_writer.h"

namespace ostrel::internal::log {
namespace {

using testing::RecordingHandler;

std::vector<std::string> messages(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Message);
  return out;
}

Record rec(std::string m) {
  Record r;
  r.Message = std::move(m);
  return r;
}

// The offset counts from the name below, so -1 is DEBUG+3 and not INFO-1; values beyond either end
// still get a name.
TEST(Level, Names) {
  struct {
    Level level;
    std::string name;
  } cases[] = {{-4, "DEBUG"},   {-6, "DEBUG-2"},   {-1, "DEBUG+3"}, {0, "INFO"},
               {2, "INFO+2"},   {4, "WARN"},       {7, "WARN+3"},   {8, "ERROR"},
               {12, "ERROR+4"}, {-100, "DEBUG-96"}};
  for (auto& c : cases) EXPECT_EQ(LevelName(c.level), c.name) << c.level;
}

TEST(HandlerOptions, Defaults) {
  HandlerOptions o;
  EXPECT_FALSE(o.Enabled(LevelDebug));
  EXPECT_TRUE(o.Enabled(LevelInfo));
  EXPECT_FALSE(o.Traced(LevelWarn));
  EXPECT_TRUE(o.Traced(LevelError));

  std::atomic<Level> var{LevelWarn};
  // The function holds var by reference, so var has to outlive the options that use it.
  o.Level = LevelSource([&var] { return var.load(); });
  EXPECT_FALSE(o.Enabled(LevelInfo));
  var = LevelDebug;  // takes effect at once
  EXPECT_TRUE(o.Enabled(LevelDebug));
}

TEST(Ring, WrapsAfterItsSize) {
  Logger l = New(std::make_shared<RecordingHandler>());
  l.SetRecords({}, 10000);
  // 10001 records in 10000 slots overwrite just the first slot, so message 1 is gone and 2 is the
  // oldest.
  for (int i = 1; i <= 10001; ++i) l.Info(std::to_string(i));
  auto rs = l.Records();
  ASSERT_EQ(rs.size(), 10000u);
  EXPECT_EQ(rs.front().Message, "2");
  EXPECT_EQ(rs.back().Message, "10001");
}

TEST(Ring, SetRecords) {
  Logger l = New(std::make_shared<RecordingHandler>());
  EXPECT_TRUE(l.Records().empty());  // no ring yet
  // With no slots, keep returns before claiming one; the handler is still called.
  l.Info("dropped");
  EXPECT_TRUE(l.Records().empty());

  l.SetRecords({rec("a"), rec("b"), rec("c")}, 10);
  EXPECT_EQ(messages(l.Records()), (std::vector<std::string>{"a", "b", "c"}));
  // Three given records left next_ at 3, so this one lands in slot 3 and follows them in order.
  l.Info("d");
  EXPECT_EQ(messages(l.Records()), (std::vector<std::string>{"a", "b", "c", "d"}));

  std::vector<Record> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(rec(std::to_string(i)));
  // The ring takes the larger of the two sizes, so none of the 15 is cut and it starts out full.
  l.SetRecords(fifteen, 10);
  EXPECT_EQ(l.Records().size(), 15u);  // full
  // A full ring starts writing at slot 0, so this replaces message 0 and leaves 1 as the oldest.
  l.Info("new");
  auto rs = l.Records();
  ASSERT_EQ(rs.size(), 15u);
  EXPECT_EQ(rs.front().Message, "1");
  EXPECT_EQ(rs.back().Message, "new");

  // Zero records and zero slots turn keeping off again.
  l.SetRecords({}, 0);
  l.Info("kept nowhere");
  EXPECT_TRUE(l.Records().empty());
}

TEST(Ring, DisabledLevelLeavesRingUnchanged) {
  auto h = std::make_shared<RecordingHandler>(LevelInfo);
  Logger l = New(h);
  l.SetRecords({}, 10);
  l.Debug("quiet");
  // Debugf checks the level in logf before formatting, a different path from Debug, which checks
  // in logAt.
  l.Debugf("quiet {}", 1);
  l.Info("loud");
  EXPECT_EQ(messages(l.Records()), std::vector<std::string>{"loud"});
  EXPECT_EQ(messages(h->Records()), std::vector<std::string>{"loud"});
}

TEST(Ring, ConcurrentWritersKeepEachThreadsOrder) {
  Logger l = New(std::make_shared<RecordingHandler>());
  l.SetRecords({}, 10000);
  // 16000 records go into 10000 slots, so the ring must wrap while the threads are still competing
  // for slots.
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&l, t] {
      for (int i = 0; i < kEach; ++i) l.Infof("{} {}", t, i);
    });
  }
  // Reading while others write sees whole records only.
  for (int i = 0; i < 20; ++i)
    for (const Record& r : l.Records()) ASSERT_NE(r.Message.find(' '), std::string::npos);
  for (auto& t : ts) t.join();

  auto rs = l.Records();
  ASSERT_EQ(rs.size(), 10000u);
  // Every thread's kept records are the last ones it wrote, in order.
  std::vector<int> last(kThreads, -1), count(kThreads, 0);
  for (const Record& r : rs) {
    int t = 0, i = 0;
    ASSERT_EQ(sscanf(r.Message.c_str(), "%d %d", &t, &i), 2) << r.Message;
    // A thread's earliest records may have been overwritten, so its first kept number is
    // arbitrary; each later one must follow its predecessor without a gap.
    if (last[t] >= 0) {
      ASSERT_EQ(i, last[t] + 1) << "thread " << t;
    }
    last[t] = i;
    ++count[t];
  }
  for (int t = 0; t < kThreads; ++t)
    if (count[t] > 0) {
      // A thread that finished early may have nothing left in the ring, hence the count check;
      // otherwise its final record, 1999, must be there.
      EXPECT_EQ(last[t], kEach - 1);
    }
}

// With more writers than slots, two appenders claim the same slot at once;
// each still stores a whole record.
TEST(Ring, WritersSharingASlotKeepWholeRecords) {
  Logger l = New(std::make_shared<RecordingHandler>());
  // With a single slot, each append claims slot 0 and the busy flag alone keeps two writers from
  // storing at once.
  l.SetRecords({}, 1);
  constexpr int kThreads = 8, kEach = 3000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&l, t] {
      // Of different lengths, all too long to live inside the string.
      const std::string text(40 + 37 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) l.Info(text);
    });
  }
  for (auto& t : ts) t.join();
  auto rs = l.Records();
  ASSERT_EQ(rs.size(), 1u);
  for (const Record& r : rs) {
    ASSERT_FALSE(r.Message.empty());
    // The first letter identifies the writer and so the expected length: c gives t = 2 and 40 + 37
    // * 2 = 114 characters. A mixture of two writers' texts would fail the comparison.
    const int t = r.Message[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads) << r.Message;
    EXPECT_EQ(r.Message, std::string(40 + 37 * t, r.Message[0]));
  }
}

TEST(Handlers, AddRemove) {
  Logger l = New(nullptr);
  auto a = std::make_shared<RecordingHandler>(), b = std::make_shared<RecordingHandler>();
  EXPECT_FALSE(l.Add(nullptr));
  EXPECT_TRUE(l.Add(a));
  EXPECT_FALSE(l.Add(a));
  EXPECT_TRUE(l.Add(b));
  auto list = l.Handler()->Load();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], b);  // the newest first
  // A list holding itself would call itself without end when handling a record, so Add refuses it.
  EXPECT_FALSE(l.Add(l.Handler()));

  EXPECT_TRUE(l.Remove(a.get()));
  EXPECT_FALSE(l.Remove(a.get()));
  EXPECT_TRUE(l.Remove(b.get()));
  // Removing the last handler installs an empty list, not a null one, so the result of Load can be
  // dereferenced here.
  EXPECT_TRUE(l.Handler()->Load()->empty());
  EXPECT_FALSE(l.Enabled(LevelError));
  l.Error("to nobody");
  EXPECT_TRUE(a->Records().empty());
}

// Levels below every handler's floor are turned away without asking the
// handlers; a handler whose level can change is always asked.
TEST(Handlers, FloorFollowsTheList) {
  Logger l = New(nullptr);
  auto out = std::make_shared<testing::BufWriter>();
  HandlerOptions warnOpts;
  warnOpts.Level = LevelWarn;
  auto warn = NewJSONHandler(out, warnOpts);
  std::atomic<Level> var{LevelError};
  HandlerOptions varOpts;
  varOpts.Level = LevelSource([&var] { return var.load(); });
  auto moving = NewJSONHandler(out, varOpts);

  // Without handlers the floor is the highest possible level, so even ERROR is refused.
  EXPECT_FALSE(l.Enabled(LevelError));
  ASSERT_TRUE(l.Add(warn));
  EXPECT_FALSE(l.Enabled(LevelInfo));
  EXPECT_TRUE(l.Enabled(LevelWarn));
  ASSERT_TRUE(l.Add(moving));
  // A handler with a changing level removes the list's floor, so this refusal comes from asking
  // both handlers, which stand at WARN and ERROR.
  EXPECT_FALSE(l.Enabled(LevelDebug));
  var = LevelDebug;  // takes effect at once
  EXPECT_TRUE(l.Enabled(LevelDebug));
  l.Debug("seen");
  EXPECT_NE(out->Data().find("seen"), std::string::npos);

  ASSERT_TRUE(l.Remove(moving.get()));
  // var still yields DEBUG, so this refusal shows that moving has left the list and the floor has
  // been recomputed.
  EXPECT_FALSE(l.Enabled(LevelDebug));
  EXPECT_TRUE(l.Enabled(LevelWarn));
  ASSERT_TRUE(l.Remove(warn.get()));
  EXPECT_FALSE(l.Enabled(LevelError));
}

TEST(Handlers, ConcurrentFirstAdds) {
  for (int round = 0; round < 50; ++round) {
    Logger l = New(nullptr);
    auto a = std::make_shared<RecordingHandler>(), b = std::make_shared<RecordingHandler>();
    bool okA = false, okB = false;
    // Both threads may start from the null list. The one that loses the exchange must retry on the
    // winner's list, or one handler would vanish; repeated rounds give the race more chances to
    // occur.
    std::thread ta([&] { okA = l.Add(a); }), tb([&] { okB = l.Add(b); });
    ta.join();
    tb.join();
    EXPECT_TRUE(okA && okB);
    EXPECT_EQ(l.Handler()->Load()->size(), 2u);
  }
}

TEST(Handlers, DispatchReturnsFirstErrorAndCallsAll) {
  auto failing = std::make_shared<RecordingHandler>(LevelDebug, base::Error::New("disk full"));
  auto warnOnly = std::make_shared<RecordingHandler>(LevelWarn);
  auto all = std::make_shared<RecordingHandler>();
  Logger l = New(all);
  l.Add(warnOnly);
  l.Add(failing);  // list: failing, warnOnly, all
  l.SetRecords({}, 10);

  // Calls the list directly, because Logger discards the error. rec sets no level, and the default
  // one must lie below WARN for warnOnly to be passed over.
  base::Error err = l.Handler()->Handle(rec("info"));
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_EQ(all->Records().size(), 1u);
  EXPECT_TRUE(warnOnly->Records().empty());
  EXPECT_EQ(l.Records().size(), 1u);  // kept once

  l.Warn("warned");  // the error stays with the caller's logger
  EXPECT_EQ(messages(warnOnly->Records()), std::vector<std::string>{"warned"});
  EXPECT_EQ(l.Records().size(), 2u);
}

TEST(Logger, NewSharesAList) {
  auto h = std::make_shared<RecordingHandler>();
  Logger a = New(h);
  // Handler() gives back the HandlerList itself, which New recognises and shares, so the ring
  // installed through b also serves a.
  Logger b = New(a.Handler());
  b.SetRecords({}, 4);
  a.Info("via a");
  EXPECT_EQ(messages(b.Records()), std::vector<std::string>{"via a"});
  Logger c = New(h);  // a plain handler: a list of its own
  c.Info("via c");
  // h sits on two lists and receives both records, while b's ring sees just the one logged through
  // its own list.
  EXPECT_EQ(b.Records().size(), 1u);
  EXPECT_EQ(h->Records().size(), 2u);
}

TEST(Logger, RecordsHaveTimeLevelAndCallerFrames) {
  auto h = std::make_shared<RecordingHandler>();
  Logger l = New(h);
  base::Time before = base::Time::Now();
  // Must stay directly above the Warnf call, whose line number it predicts.
  const int line = __LINE__ + 1;
  l.Warnf("{} of {}", 1, 2);
  // 12 has no name of its own; the record carries the number unchanged.
  l.Log(12, "custom");
  l.Error("plain");
  auto rs = h->Records();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].Message, "1 of 2");
  EXPECT_EQ(rs[0].Level, LevelWarn);
  EXPECT_GE(rs[0].Time, before);
  EXPECT_EQ(rs[1].Level, 12);
  for (const Record& r : rs) {
    // Covers both routes to a record: Warnf passes through logFormatted, while Log and Error call
    // logAt themselves. In each case the first frame has to be this test.
    auto frames = r.Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_LE(frames.size(), Record::kMaxFrames);
    EXPECT_NE(frames[0].Function.find("RecordsHaveTimeLevelAndCallerFrames"), std::string::npos)
        << frames[0].Function;
    EXPECT_TRUE(frames[0].File.ends_with("internal/log/logger_test.cc")) << frames[0].File;
  }
  EXPECT_EQ(rs[0].Frames()[0].Line, line);
}

TEST(Logger, NoFramesForNegativeSkip) {
  Record r = NewRecord(base::Time::Unix(5), LevelInfo, "m", -1);
  EXPECT_TRUE(r.Frames().empty());
  EXPECT_EQ(r.Time, base::Time::Unix(5));
  r.SetFrames(std::vector<Frame>(9, Frame{"f", "x.cc", 1}));
  // SetFrames keeps six of the nine frames it is given.
  EXPECT_EQ(r.Frames().size(), 6u);
}

// The default logger is process-wide: these tests remove what they add.
class DefaultLoggerTest : public ::testing::Test {
 protected:
  // A handler left behind would go on receiving records from later tests and change which levels
  // are enabled there.
  void TearDown() override {
    for (auto& h : added_) Default().Remove(h.get());
  }
  std::shared_ptr<RecordingHandler> add(Level min) {
    auto h = std::make_shared<RecordingHandler>(min);
    Default().Add(h);
    added_.push_back(h);
    return h;
  }
  std::vector<std::shared_ptr<RecordingHandler>> added_;
};

TEST_F(DefaultLoggerTest, NewErrorKeepsCauseWithoutHandlers) {
  base::Error cause = base::Error::New("page 7 already freed");
  // No handler is installed by this test, and the error must still come back complete with its
  // cause.
  base::Error err = NewError(cause, "db: {}", cause);
  EXPECT_EQ(err.Message(), "db: page 7 already freed");
  EXPECT_TRUE(base::Is(err, cause));
  // Without a separate cause argument the cause is merely formatted into the text, so the link to
  // it is lost.
  EXPECT_FALSE(base::Is(NewError("db: {}", cause), cause));
}

TEST_F(DefaultLoggerTest, NewErrorLogsAtErrorWithCallerFrames) {
  auto h = add(LevelError);
  base::Error cause = base::Error::New("timeout");
  // Has to stay right above the NewError call, as the frame check below compares against this
  // line.
  const int line = __LINE__ + 1;
  base::Error err = NewError(cause, "hsm: failed to unseal: {}", cause);
  EXPECT_TRUE(base::Is(err, cause));
  auto rs = h->Records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Level, LevelError);
  EXPECT_EQ(rs[0].Message, "hsm: failed to unseal: timeout");
  auto frames = rs[0].Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].Function.find("NewErrorLogsAtErrorWithCallerFrames"), std::string::npos)
      << frames[0].Function;
  EXPECT_EQ(frames[0].Line, line);
}

TEST_F(DefaultLoggerTest, PackageFunctions) {
  auto h = add(LevelInfo);
  EXPECT_TRUE(Enabled(LevelWarn));
  EXPECT_FALSE(Enabled(LevelDebug));
  Debug("no");
  Debugf("no {}", 1);
  Info("one");
  Warnf("two {}", 2);
  Log(LevelError, "three");
  Errorf("{}", "four");
  auto rs = h->Records();
  EXPECT_EQ(messages(rs), (std::vector<std::string>{"one", "two 2", "three", "four"}));
  // The first frame must be this test for the plain functions and for the formatting templates,
  // which are inlined here.
  for (const Record& r : rs)
    EXPECT_NE(r.Frames().at(0).Function.find("PackageFunctions"), std::string::npos);
}

TEST(LogWriter, EachWriteIsOneRecord) {
  auto h = std::make_shared<RecordingHandler>(LevelInfo);
  auto w = NewLogWriter(h, LevelSource(LevelInfo));
  const int line = __LINE__ + 1;
  EXPECT_FALSE(w->Write(base::AsBytes("http: TLS handshake error\n")));
  // One trailing newline is removed, so the other remains part of the message.
  EXPECT_FALSE(w->Write(base::AsBytes("two\n\n")));
  // DEBUG is below the handler's INFO, so the write is dropped and still reports success.
  auto quiet = NewLogWriter(h, LevelSource(LevelDebug));
  EXPECT_FALSE(quiet->Write(base::AsBytes("dropped")));
  auto rs = h->Records();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Message, "http: TLS handshake error");
  EXPECT_EQ(rs[1].Message, "two\n");
  EXPECT_EQ(rs[0].Level, LevelInfo);
  EXPECT_EQ(rs[0].Frames().at(0).Line, line);

  auto failing = std::make_shared<RecordingHandler>(LevelInfo, base::Error::New("closed"));
  // An absent level source makes Write fall back to INFO, which this handler accepts, so its error
  // comes back to the writer.
  EXPECT_EQ(NewLogWriter(failing, {})->Write(base::AsBytes("x")).Message(), "closed");
}

}  // namespace
}  // namespace ostrel::internal::log
