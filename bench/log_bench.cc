// The cost of a log call: a disabled level, an enabled one (into a ring of
// 10000 records and a terminal handler on /dev/null, beside a handler at a
// disabled level), and capturing and naming the frames of a record (beside
// the same capture by the C++ run time's unwinder).
//
// When spdlog is found at build time, a logger of it does the same work
// beside ours: a ring-buffer sink of 10000 records, a file sink on /dev/null
// at an enabled level and one at a disabled level. It flushes after every
// record, so that both make one write(2) per record; it captures no stack
// frames, which ours does for every record. The lines after the table give
// ns per record of both and the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal/log/log.h"
#include "internal/sys/unwind.h"

#if OSTREL_BENCH_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

using namespace ostrel::internal::log;

constexpr size_t kRing = 10000;

Logger nullLogger() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Logger l = New(NewTermHandler(std::make_shared<ostrel::base::FileWriter>(fd)));
  HandlerOptions quiet;
  quiet.Level = LevelError;
  l.Add(NewJSONHandler(std::make_shared<ostrel::base::FileWriter>(fd), quiet));
  l.SetRecords({}, kRing);
  return l;
}

// One logger for all threads of a run, as a server has one.
Logger& sharedLogger() {
  static Logger* l = new Logger(nullLogger());
  return *l;
}

void BM_DisabledLevel(benchmark::State& state) {
  Logger& l = sharedLogger();
  for (auto _ : state) l.Debug("cache miss");
}
BENCHMARK(BM_DisabledLevel)->ThreadRange(1, 8);

void BM_DisabledLevelFormatted(benchmark::State& state) {
  Logger& l = sharedLogger();
  int n = 0;
  for (auto _ : state) l.Debugf("cache miss for key {} of {}", n++, "enclave");
}
BENCHMARK(BM_DisabledLevelFormatted);

void BM_EnabledLevel(benchmark::State& state) {
  Logger& l = sharedLogger();
  for (auto _ : state) l.Info("node 1 joined the cluster");
}
BENCHMARK(BM_EnabledLevel)->ThreadRange(1, 8);

void BM_CaptureFrames(benchmark::State& state) {
  for (auto _ : state) {
    Record r = NewRecord(ostrel::base::Time(), LevelInfo, {}, 0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CaptureFrames);

// The same walk by the C++ run time's unwinder, which a record would pay
// without the rule cache.
void BM_CaptureFramesRunTimeUnwinder(benchmark::State& state) {
  uintptr_t pcs[Record::kMaxFrames + 4];
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::internal::sys::detail::unwindSlow(2, pcs));
}
BENCHMARK(BM_CaptureFramesRunTimeUnwinder);

void BM_NameFrames(benchmark::State& state) {
  Record r = NewRecord(ostrel::base::Time(), LevelInfo, {}, 0);
  for (auto _ : state) benchmark::DoNotOptimize(r.Frames());
}
BENCHMARK(BM_NameFrames);

#if OSTREL_BENCH_SPDLOG
spdlog::logger& peerLogger() {
  static spdlog::logger* l = [] {
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kRing);
    auto out = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
    auto quiet = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
    out->set_level(spdlog::level::info);
    quiet->set_level(spdlog::level::err);
    auto* l = new spdlog::logger("bench", {ring, out, quiet});
    l->set_pattern("%Y-%m-%d %H:%M:%S %-5l %v", spdlog::pattern_time_type::utc);
    // The logger's level plays the part of "some handler wants it": below
    // it a call returns before making a record.
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *l;
}

void BM_PeerDisabledLevel(benchmark::State& state) {
  spdlog::logger& l = peerLogger();
  for (auto _ : state) l.debug("cache miss");
}
BENCHMARK(BM_PeerDisabledLevel)->ThreadRange(1, 8);

void BM_PeerDisabledLevelFormatted(benchmark::State& state) {
  spdlog::logger& l = peerLogger();
  int n = 0;
  for (auto _ : state) l.debug("cache miss for key {} of {}", n++, "enclave");
}
BENCHMARK(BM_PeerDisabledLevelFormatted);

void BM_PeerEnabledLevel(benchmark::State& state) {
  spdlog::logger& l = peerLogger();
  for (auto _ : state) l.info("node 1 joined the cluster");
}
BENCHMARK(BM_PeerEnabledLevel)->ThreadRange(1, 8);
#endif

// Keeps the time per iteration of every run for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    bool header = false;
    for (const auto& [name, ns] : ns_) {
      if (!name.starts_with("BM_Peer")) continue;
      auto ours = ns_.find("BM_" + name.substr(7));
      if (ours == ns_.end()) continue;
      if (!header) std::printf("\nns per record, ours (with 6 frames) vs spdlog:\n");
      header = true;
      std::printf("  %-28s %8.1f ns vs %8.1f ns: %5.2fx\n", ours->first.c_str() + 3, ours->second,
                  ns, ours->second / ns);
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
