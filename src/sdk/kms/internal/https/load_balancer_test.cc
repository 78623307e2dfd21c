/*
 * Drives the balancer through a fake transport that answers or refuses by host name, a clock that
 * moves only when told to, and a scripted start position, so most outcomes are exact. Typically a
 * test builds a Fixture, suspends endpoints or sends a request, then checks the order of calls the
 * fake recorded and which endpoints are suspended. Tests with a probe involve the balancer's own
 * thread and real time, so they poll for a state instead of expecting it at once. The last tests
 * cover edits of the host list, concurrent use and the draining of response bodies.
 */
#include "sdk/kms/internal/https/load_balancer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::sdk::kms::internal::https {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Clock = LoadBalancer::Clock;
using namespace std::chrono_literals;

// A body of n bytes that counts what was read from it.
class CountingBody final : public Body {
 public:
  explicit CountingBody(size_t n) : left_(n) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Hands out at most what is left; once the n bytes are gone it returns 0 without an error,
    // which ends the body.
    size_t k = std::min(buf.size(), left_);
    left_ -= k;
    read_ += k;
    return k;
  }
  base::Error Close() override {
    closed_ = true;
    return {};
  }
  size_t left_;
  size_t read_ = 0;
  bool closed_ = false;
};

// Answers each host with a fixed status, or fails with a connection error.
class FakeTransport final : public Transport {
 public:
  base::Result<Response> RoundTrip(Request& req) override {
    // Several threads may send through one fake at once, so the call log is written under the
    // lock.
    std::lock_guard lock(mu);
    calls.push_back(req.Url.Host);
    bodies.emplace_back(req.Body.begin(), req.Body.end());
    auto it = status.find(req.Url.Host);
    // A host without a status entry refuses the connection, so an empty map makes each attempt
    // fail.
    if (it == status.end()) {
      // Cancels before the error is returned, so the balancer sees an ordinary connection error
      // together with a context that has already ended.
      if (cancelOnFailure) req.Ctx.Cancel();
      return base::Fail(netError("dial tcp " + req.Url.Host + ": connection refused"));
    }
    Response r;
    r.StatusCode = it->second;
    r.ContentLength = 0;
    r.Body = std::make_unique<CountingBody>(0);
    // Echoes what the request held at this attempt, so a test can tell the original Host header
    // from the endpoint that answered.
    r.RequestHost = std::string(req.HostHeader());
    r.RequestURL = req.Url;
    return r;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::map<std::string, int> status;  // hosts that answer
  bool cancelOnFailure = false;
  std::vector<std::string> calls;
  std::vector<base::Bytes> bodies;
};

// A manual clock and a scripted random source.
struct Knobs {
  // Atomic, so a test can move the clock while another thread reads it.
  std::atomic<int64_t> nowNS{1'000'000'000};
  std::atomic<size_t> next{0};
  Clock::time_point Now() const {
    return Clock::time_point(std::chrono::nanoseconds(nowNS.load()));
  }
  void Advance(base::Duration d) { nowNS += d.count(); }
};

// Wires a balancer to the fake transport and the knobs. The order of the members matters: lb is
// built last, from fake, and its callbacks use knobs; it is also destroyed first, so its prober
// has been joined before the clock and the transport go away.
struct Fixture {
  explicit Fixture(std::vector<std::string> hosts, LoadBalancer::ProbeFunc probe = nullptr,
                   base::Duration timeout = {}, base::Duration interval = {})
      : fake(std::make_shared<FakeTransport>()),
        lb(LoadBalancer::Options{
            .Transport = fake,
            .Hosts = std::move(hosts),
            .Timeout = timeout,
            .Probe = std::move(probe),
            .ProbeInterval = interval,
            .Now = [this] { return knobs.Now(); },
            .Rand = [this](size_t n) { return knobs.next.load() % n; },
        }) {}

  // The host given here is the endpoint the balancer tries first; Rand plays no part in that
  // choice.
  Request NewRequest(const std::string& host, base::Context ctx = {}) {
    URL u{.Scheme = "https", .Host = host, .Path = "/v1/kms"};
    return Request::New(ctx, "POST", u, base::AsBytes(body));
  }

  Knobs knobs;
  std::string body = "frames";
  std::shared_ptr<FakeTransport> fake;
  LoadBalancer lb;
};

// With a:1 and c:3 suspended, starts 0, 1 and 2 must all lead to b:2.
TEST(LoadBalancer, HostSkipsSuspendedEndpoints) {
  Fixture f({"a:1", "b:2", "c:3"});
  f.lb.suspend("a:1");
  f.lb.suspend("c:3");
  for (size_t start = 0; start < 3; ++start) {
    f.knobs.next = start;
    EXPECT_EQ(f.lb.Host().value(), "b:2") << "start " << start;
  }
  // All suspended: the endpoint at the random start.
  f.lb.suspend("b:2");
  // With nothing left to prefer, suspension is ignored instead of failing the call: starts 0, 1
  // and 2 give the three hosts in list order.
  std::vector<std::string> got;
  for (size_t start = 0; start < 3; ++start) {
    f.knobs.next = start;
    got.push_back(f.lb.Host().value());
  }
  EXPECT_THAT(got, ElementsAre("a:1", "b:2", "c:3"));
}

// A lone endpoint is returned even while suspended. An empty list is an error, and URL passes on
// the same one as Host.
TEST(LoadBalancer, HostWithOneOrNoEndpoints) {
  Fixture one({"only:1"});
  one.lb.suspend("only:1");
  EXPECT_EQ(one.lb.Host().value(), "only:1");

  Fixture none({});
  EXPECT_EQ(none.lb.Host().error().Message(), "https: no hosts provided");
  std::string_view path[] = {"/v1/kms"};
  EXPECT_EQ(none.lb.URL(path).error().Message(), "https: no hosts provided");
}

TEST(LoadBalancer, URLJoinsPathToEndpoint) {
  Fixture f({"h:7373", "https://s:1"});
  struct Case {
    size_t pick;
    std::vector<std::string_view> elems;
    std::string url, endpoint;
  };
  for (const Case& c : std::vector<Case>{
           {0, {"/v1/kms", "enc"}, "https://h:7373/v1/kms/enc", "https://h:7373"},
           {0, {"/v1/kms"}, "https://h:7373/v1/kms", "https://h:7373"},
           {0, {"/v1/db/"}, "https://h:7373/v1/db/", "https://h:7373"},
           {1, {"v1//health/./live"}, "https://s:1/v1/health/live", "https://s:1"},
       }) {
    f.knobs.next = c.pick;
    base::Result<LoadBalancer::Target> t = f.lb.URL(c.elems);
    // Must be an ASSERT: the lines below dereference t, which holds no target after a failure.
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->URL.String(), c.url);
    EXPECT_EQ(t->Endpoint, c.endpoint);
  }
}

// No host has a status, so each attempt fails. From e2:2 the walk skips the suspended e3:3, tries
// e4:4 and wraps round to e1:1, whose error is the one returned.
TEST(LoadBalancer, FailoverWalksTheRingAndSuspendsFailures) {
  Fixture f({"e1:1", "e2:2", "e3:3", "e4:4"});
  f.lb.suspend("e3:3");
  Request req = f.NewRequest("e2:2");
  base::Result<Response> r = f.lb.RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial tcp e1:1: connection refused");
  EXPECT_THAT(f.fake->Calls(), ElementsAre("e2:2", "e4:4", "e1:1"));
  // The clock has not moved, so the three new suspensions and the earlier one of e3:3 are all
  // still in force.
  for (const auto& h : {"e1:1", "e2:2", "e3:3", "e4:4"})
    EXPECT_TRUE(f.lb.isSuspended(h, f.knobs.Now())) << h;
  // The same body went out every time.
  for (const base::Bytes& b : f.fake->bodies) EXPECT_EQ(base::AsString(b), "frames");
  // The Host header stays the first host; the URL names the last.
  EXPECT_EQ(req.HostHeader(), "e2:2");
  // RoundTrip rewrites the URL in the caller's request as it moves on, so afterwards it names the
  // endpoint tried last.
  EXPECT_EQ(req.Url.Host, "e1:1");
}

// Only transport failures cause a move to the next endpoint. Two refusals lead to e3:3, whose
// status 500 counts as an answer and leaves that endpoint unsuspended.
TEST(LoadBalancer, FailoverStopsAtFirstAnswer) {
  Fixture f({"e1:1", "e2:2", "e3:3"});
  f.fake->status["e3:3"] = 500;  // an HTTP reply is never retried
  Request req = f.NewRequest("e1:1");
  base::Result<Response> r = f.lb.RoundTrip(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 500);
  EXPECT_EQ(r->RequestHost, "e1:1");
  EXPECT_EQ(r->RequestURL.Host, "e3:3");
  EXPECT_THAT(f.fake->Calls(), ElementsAre("e1:1", "e2:2", "e3:3"));
  EXPECT_FALSE(f.lb.isSuspended("e3:3", f.knobs.Now()));

  // A 500 from the first host is returned as it is.
  f.fake->calls.clear();
  // e1:1 and e2:2 are still suspended here, but the request starts at e3:3, so one call is enough.
  Request again = f.NewRequest("e3:3");
  EXPECT_EQ(f.lb.RoundTrip(again)->StatusCode, 500);
  EXPECT_THAT(f.fake->Calls(), ElementsAre("e3:3"));
}

TEST(LoadBalancer, NoFailoverAfterCancellationOrForUnknownHost) {
  {
    Fixture f({"e1:1", "e2:2"});
    base::Context ctx = base::Context::WithCancel({});
    // The error itself would be retryable; the ended context is what stops the failover. e1:1
    // stays unsuspended, because a caller giving up says nothing about the endpoint.
    f.fake->cancelOnFailure = true;
    Request req = f.NewRequest("e1:1", ctx);
    EXPECT_FALSE(f.lb.RoundTrip(req));
    EXPECT_THAT(f.fake->Calls(), ElementsAre("e1:1"));
    EXPECT_FALSE(f.lb.isSuspended("e1:1", f.knobs.Now()));
  }
  {
    Fixture f({"e1:1", "e2:2"});
    // A host outside the list has no position to continue from, so its failure is returned after
    // one attempt and no suspension is recorded for it.
    Request req = f.NewRequest("gone:9");
    EXPECT_FALSE(f.lb.RoundTrip(req));
    EXPECT_THAT(f.fake->Calls(), ElementsAre("gone:9"));
    EXPECT_FALSE(f.lb.isSuspended("gone:9", f.knobs.Now()));
  }
  {
    // A single endpoint is suspended and its failure returned.
    Fixture f({"e1:1"});
    Request req = f.NewRequest("e1:1");
    EXPECT_FALSE(f.lb.RoundTrip(req));
    EXPECT_THAT(f.fake->Calls(), ElementsAre("e1:1"));
    EXPECT_TRUE(f.lb.isSuspended("e1:1", f.knobs.Now()));
  }
}

// Covers each reason to stop: no error, an ended context, and a cancellation, which must be found
// even inside a wrapping error.
TEST(LoadBalancer, IsRetryable) {
  base::Context live = base::Context::WithCancel({});
  base::Context done = base::Context::WithCancel({});
  done.Cancel();
  base::Error refused = netError("connection refused");
  EXPECT_FALSE(isRetryable(live, {}));
  EXPECT_TRUE(isRetryable(live, refused));
  EXPECT_FALSE(isRetryable(done, refused));
  EXPECT_FALSE(isRetryable(live, base::Wrapf(base::Canceled(), "read: {}", "context canceled")));
  // A deadline of some inner exchange is not the request's end.
  EXPECT_TRUE(isRetryable(live, base::DeadlineExceeded()));
}

// Zero and negative timeouts both mean 30 seconds. The end of the period is inclusive: with 2s,
// a:1 is still suspended at exactly 2s and free 1ns later.
TEST(LoadBalancer, SuspensionWithoutProbeLastsTimeout) {
  struct Case {
    base::Duration timeout, expect;
  };
  for (Case c : {Case{0s, 30s}, Case{-1s, 30s}, Case{2s, 2s}}) {
    Fixture f({"a:1", "b:2"}, nullptr, c.timeout);
    f.lb.suspend("a:1");
    EXPECT_FALSE(f.lb.probing());
    f.knobs.Advance(c.expect);
    EXPECT_TRUE(f.lb.isSuspended("a:1", f.knobs.Now()));
    // Start 0 points at a:1, so getting b:2 shows that the suspension is honoured; the same start
    // yields a:1 once the period is over.
    f.knobs.next = 0;
    EXPECT_EQ(f.lb.Host().value(), "b:2");
    f.knobs.Advance(1ns);
    EXPECT_FALSE(f.lb.isSuspended("a:1", f.knobs.Now()));
    EXPECT_EQ(f.lb.Host().value(), "a:1");
    // A later suspension restarts the period.
    f.lb.suspend("a:1");
    EXPECT_TRUE(f.lb.isSuspended("a:1", f.knobs.Now()));
  }
}

// Waits (without relying on exact timing) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  // Sleeps 1ms between up to 5000 checks, so a condition that never holds fails after roughly five
  // seconds or more instead of hanging the test.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Follows one endpoint from a failed request, through probes that fail, to the probe that succeeds
// and ends both the suspension and the prober.
TEST(LoadBalancer, ProberResumesEndpointThatAnswers) {
  std::atomic<int> probes{0};
  std::atomic<bool> alive{false};
  std::mutex mu;
  std::vector<base::Duration> limits;
  auto probe = [&](const base::Context& ctx, const std::string& host) -> base::Error {
    EXPECT_EQ(host, "a:1");
    {
      std::lock_guard lock(mu);
      // The deadline belongs to the real clock of Context, not to the knobs, so the time left is
      // measured against that clock.
      limits.push_back(*ctx.Deadline() - base::Context::Clock::now());
    }
    ++probes;
    return alive ? base::Error{} : base::Error::New("down");
  };
  // Declared after the variables that probe captures by reference, so the balancer stops its
  // prober before they are destroyed. The 2ms is both the pause between cycles and the limit of
  // each probe.
  Fixture f({"a:1"}, probe, {}, 2ms);
  Request req = f.NewRequest("a:1");
  EXPECT_FALSE(f.lb.RoundTrip(req));
  EXPECT_TRUE(f.lb.isSuspended("a:1", f.knobs.Now()));
  // With a probe, time alone never ends a suspension.
  f.knobs.Advance(1h);
  ASSERT_TRUE(eventually([&] { return probes >= 3; }));
  EXPECT_TRUE(f.lb.isSuspended("a:1", f.knobs.Now()));
  EXPECT_TRUE(f.lb.probing());

  alive = true;
  // The prober ends by itself once no suspended endpoint remains.
  ASSERT_TRUE(eventually([&] { return !f.lb.probing(); }));
  EXPECT_FALSE(f.lb.isSuspended("a:1", f.knobs.Now()));
  {
    std::lock_guard lock(mu);
    for (base::Duration d : limits) EXPECT_LE(d, 2ms);
  }

  // The next suspension starts a new prober.
  int before = probes;
  f.lb.suspend("a:1");
  EXPECT_TRUE(f.lb.probing());
  ASSERT_TRUE(eventually([&] { return !f.lb.probing(); }));
  EXPECT_GT(probes, before);
  EXPECT_FALSE(f.lb.isSuspended("a:1", f.knobs.Now()));
}

// The lower bound of 4s leaves a second for a slow start of the probe, yet still tells the default
// of 5s from a much shorter limit.
TEST(LoadBalancer, DefaultProbeLimitIsFiveSeconds) {
  std::atomic<int64_t> leftNS{0};
  auto probe = [&](const base::Context& ctx, const std::string&) -> base::Error {
    leftNS = (*ctx.Deadline() - base::Context::Clock::now()).count();
    return {};
  };
  Fixture f({"a:1"}, probe);
  f.lb.suspend("a:1");  // the first cycle runs at once
  // leftNS is stored before the probe returns, and only its success lifts the suspension, so the
  // value is there once this wait ends.
  ASSERT_TRUE(eventually([&] { return !f.lb.isSuspended("a:1", f.knobs.Now()); }));
  EXPECT_GT(leftNS, base::Duration(4s).count());
  EXPECT_LE(leftNS, base::Duration(5s).count());
}

// Probe limit and pause are both an hour, so only the cancellation by the destructor can end the
// hanging probe in reasonable time. Without it the test would hang rather than fail.
TEST(LoadBalancer, DestructionStopsProber) {
  std::atomic<int> probes{0};
  auto probe = [&](const base::Context& ctx, const std::string&) -> base::Error {
    ++probes;
    ctx.WaitFor(1h);  // a probe that hangs until its context ends
    return ctx.Err();
  };
  {
    Fixture f({"a:1", "b:2"}, probe, {}, 1h);
    f.lb.suspend("a:1");
    f.lb.suspend("b:2");
    // Waits until a probe has begun, so that destruction meets one in progress.
    ASSERT_TRUE(eventually([&] { return probes >= 1; }));
  }  // returns only once the prober and its probes have ended
  SUCCEED();
}

// The list keeps duplicates and their order: adding c:3 twice stores it twice, removing a:1 drops
// both of its entries, and removing an unknown host changes nothing.
TEST(LoadBalancer, HostListEdits) {
  Fixture f({"a:1", "b:2", "a:1"});
  f.lb.AddHost("c:3");
  f.lb.AddHost("c:3");
  EXPECT_THAT(f.lb.Hosts(), ElementsAre("a:1", "b:2", "a:1", "c:3", "c:3"));
  f.lb.RemoveHost("a:1");
  f.lb.RemoveHost("zzz:1");
  EXPECT_THAT(f.lb.Hosts(), ElementsAre("b:2", "c:3", "c:3"));
}

// Six threads send requests while a seventh edits the list and the prober runs. Single results
// depend on timing and are not checked; what must hold is that all threads finish and the prober
// comes to rest.
TEST(LoadBalancer, ConcurrentRequestsEditsAndProbes) {
  std::atomic<bool> up{false};
  auto probe = [&](const base::Context&, const std::string&) -> base::Error {
    return up ? base::Error{} : base::Error::New("down");
  };
  auto fake = std::make_shared<FakeTransport>();
  fake->status["ok:1"] = 200;
  LoadBalancer lb(LoadBalancer::Options{.Transport = fake,
                                        .Hosts = {"ok:1", "bad:2", "bad:3"},
                                        .Probe = probe,
                                        .ProbeInterval = 1ms});
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&lb] {
      for (int i = 0; i < 300; ++i) {
        base::Result<std::string> host = lb.Host();
        if (!host) continue;
        Request req = Request::New({}, "POST", URL{.Scheme = "https", .Host = *host});
        base::Result<Response> r = lb.RoundTrip(req);
        if (r) closeResponseBody(*r);
      }
    });
  }
  threads.emplace_back([&lb] {
    for (int i = 0; i < 300; ++i) {
      lb.AddHost("bad:4");
      (void)lb.Hosts();
      lb.RemoveHost("bad:4");
    }
  });
  // Joining first means no request can suspend an endpoint afterwards, so once probes succeed the
  // prober runs out of work.
  for (auto& t : threads) t.join();
  up = true;
  EXPECT_TRUE(eventually([&] { return !lb.probing(); }));
}

// At most 2048 bytes are drained, also when the length is unknown (-1): 5000 bytes give 2048 read,
// 10 give 10. A declared 2049 is over the limit, so nothing is read. The body is closed in each
// case.
TEST(LoadBalancer, CloseResponseBodyDrainsSmallBodies) {
  struct Case {
    int64_t declared;
    size_t actual, expectRead;
  };
  for (Case c :
       {Case{-1, 5000, 2048}, Case{-1, 10, 10}, Case{2048, 2048, 2048}, Case{2049, 2049, 0}}) {
    Response r;
    r.ContentLength = c.declared;
    auto body = std::make_unique<CountingBody>(c.actual);
    // b is used after the call, so closeResponseBody must close the body but leave it owned by r.
    CountingBody* b = body.get();
    r.Body = std::move(body);
    closeResponseBody(r);
    EXPECT_EQ(b->read_, c.expectRead) << c.declared;
    EXPECT_TRUE(b->closed_);
  }
  Response empty;
  closeResponseBody(empty);  // no body: nothing happens
}

}  // namespace
}  // namespace ostrel::sdk::kms::internal::https
