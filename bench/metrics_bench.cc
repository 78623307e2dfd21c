// A counter increment and a histogram observation, alone and under contention
// from 8 threads, beside the simple forms they replace: one shared atomic word
// for the counter, one mutex around the histogram. Time is wall time per
// operation over all threads, CPU the time each operation costs the thread
// that makes it; the ratio lines at the end compare the two forms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/metrics/metrics.h"

namespace {

using ostrel::internal::metrics::Counter;
using ostrel::internal::metrics::Histogram;
using ostrel::internal::metrics::Metrics;

Metrics& metrics() {
  static Metrics* m = Metrics::New()->release();
  return *m;
}

// Request durations spread over the buckets of http_request_duration.
const std::vector<double>& durations() {
  static const std::vector<double> v = [] {
    std::vector<double> v;
    for (int i = 0; i < 64; i++) v.push_back(0.0005 * (1 << (i % 14)));
    return v;
  }();
  return v;
}

void BM_CounterInc(benchmark::State& state) {
  Counter& c = metrics().ReqTotal->With({"/v1/kms", "200"});
  for (auto _ : state) c.Inc();
  state.SetItemsProcessed(state.iterations());
}

void BM_CounterAddBytes(benchmark::State& state) {
  Counter& c = metrics().ConnBytes->With({"recv"});
  for (auto _ : state) c.Add(1500);
  state.SetItemsProcessed(state.iterations());
}

void BM_HistogramObserve(benchmark::State& state) {
  Histogram& h = metrics().ReqDuration->With({"/v1/kms"});
  const std::vector<double>& v = durations();
  size_t i = state.thread_index();
  for (auto _ : state) h.Observe(v[i++ & 63]);
  state.SetItemsProcessed(state.iterations());
}

// The peer of the counter: one atomic word shared by every thread.
void BM_SharedAtomicInc(benchmark::State& state) {
  static std::atomic<uint64_t> n{0};
  for (auto _ : state) n.fetch_add(1, std::memory_order_relaxed);
  state.SetItemsProcessed(state.iterations());
}

// The peer of the histogram: buckets, count and sum under one mutex.
void BM_MutexHistogram(benchmark::State& state) {
  static std::mutex mu;
  static const std::vector<double> bounds = {0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 3, 10};
  static uint64_t buckets[10], count;
  static double sum;
  const std::vector<double>& v = durations();
  size_t i = state.thread_index();
  for (auto _ : state) {
    double x = v[i++ & 63];
    size_t b = std::lower_bound(bounds.begin(), bounds.end(), x) - bounds.begin();
    std::lock_guard lk(mu);
    buckets[b]++;
    count++;
    sum += x;
  }
  benchmark::DoNotOptimize(count);
  state.SetItemsProcessed(state.iterations());
}

// Exposition of the node's families with some series in them.
void BM_Exposition(benchmark::State& state) {
  Metrics& m = metrics();
  for (int s : {200, 400, 403, 404, 500}) m.ReqTotal->With({"/v1/kms", std::to_string(s)}).Inc();
  for (auto _ : state) benchmark::DoNotOptimize(m.Exposition());
}

BENCHMARK(BM_CounterInc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SharedAtomicInc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CounterAddBytes)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MutexHistogram)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Exposition);

// Keeps the CPU time per operation of every run for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nCPU ns per operation on each thread, ours against the simple form:\n");
    for (auto [ours, peer] : {std::pair{"BM_CounterInc", "BM_SharedAtomicInc"},
                              std::pair{"BM_HistogramObserve", "BM_MutexHistogram"}}) {
      for (const char* threads : {"/real_time/threads:1", "/real_time/threads:8"}) {
        auto a = ns_.find(std::string(ours) + threads);
        auto b = ns_.find(std::string(peer) + threads);
        if (a == ns_.end() || b == ns_.end()) continue;
        std::printf("  %-20s %-22s %7.2f ns vs %7.2f ns: %5.2fx\n", ours, threads + 11, a->second,
                    b->second, b->second / a->second);
      }
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
