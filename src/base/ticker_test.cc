/*
 * Exercises Ticker with ticks made by hand, with closes and with a real clock thread. TryTake
 * serves to look at the pending slot without waiting. The Select cases either wake it from a
 * second thread or make the events ready beforehand, so that the order of choice shows.
 */
#include "base/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;
using Event = Ticker::Event;

TEST(Ticker, KeepsAtMostOneTick) {
  Ticker t;
  EXPECT_EQ(t.TryTake(), Event::kNone);
  EXPECT_TRUE(t.Tick());
  EXPECT_FALSE(t.Tick());  // dropped
  EXPECT_EQ(t.TryTake(), Event::kTick);
  EXPECT_EQ(t.TryTake(), Event::kNone);
  EXPECT_TRUE(t.Tick());
}

TEST(Ticker, CloseAfterPendingTick) {
  Ticker t;
  ASSERT_TRUE(t.Tick());
  t.Close();
  t.Close();
  EXPECT_FALSE(t.Tick());
  EXPECT_EQ(t.TryTake(), Event::kTick);
  EXPECT_EQ(t.TryTake(), Event::kClosed);
  EXPECT_EQ(t.TryTake(), Event::kClosed);
  // Take returns at once here, since the close stays visible after it has been reported.
  EXPECT_EQ(t.Take(Context::Background()), Event::kClosed);
}

TEST(Ticker, SelectWakesOnEachSource) {
  struct Case {
    const char* name;
    int want;  // the index Select reports
    Event event;
  } cases[] = {
      {"first ticks", 0, Event::kTick},
      {"second ticks", 1, Event::kTick},
      {"second closes", 1, Event::kClosed},
      {"context ends", -1, Event::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ticker a, b;
    Context ctx = Context::WithCancel(Context::Background());
    std::thread poke([&] {
      // The pause makes it likely that Select is already asleep when the event comes; should the
      // event come earlier, the expected result is the same.
      std::this_thread::sleep_for(10ms);
      if (c.want == -1) {
        ctx.Cancel();
      } else if (c.event == Event::kClosed) {
        b.Close();
      } else {
        (c.want == 0 ? a : b).Tick();
      }
    });
    Ticker::Selected got = Ticker::Select(ctx, {&a, &b});
    poke.join();
    EXPECT_EQ(got.index, c.want);
    EXPECT_EQ(got.event, c.event);
  }
}

TEST(Ticker, SelectTakesTheContextFirstAndRotates) {
  Ticker a, b;
  Context ctx = Context::WithCancel(Context::Background());
  int seen[2] = {0, 0};
  // Both tickers are ready in each round, so a fixed order would leave one count at zero. The
  // rotation advances by one per call, so successive rounds start at different tickers.
  for (int i = 0; i < 20; i++) {
    a.Tick();
    b.Tick();
    Ticker::Selected s = Ticker::Select(ctx, {&a, &b});
    ASSERT_GE(s.index, 0);
    seen[s.index]++;
    // The other one's tick is still pending.
    EXPECT_EQ((s.index == 0 ? b : a).TryTake(), Event::kTick);
  }
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  a.Tick();
  ctx.Cancel();
  // The tick in a is ready as well, but the context is checked before the tickers are tried.
  EXPECT_EQ(Ticker::Select(ctx, {&a, &b}).index, -1);
  EXPECT_EQ(a.TryTake(), Event::kTick);  // left pending
}

TEST(Ticker, Periodic) {
  Ticker t(1ms);
  for (int i = 0; i < 3; i++) EXPECT_EQ(t.Take(Context::Background()), Event::kTick);
  t.Close();
  // The clock may have left one more tick before the close, and that one comes out ahead of
  // kClosed.
  while (t.TryTake() == Event::kTick) {
  }
  EXPECT_EQ(t.TryTake(), Event::kClosed);

  // A long period never ticks; destruction ends the clock thread at once.
  Ticker idle(1h);
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(idle.Take(ctx), Event::kNone);
}

}  // namespace
}  // namespace ostrel::base
