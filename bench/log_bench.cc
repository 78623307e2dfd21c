// The cost of a log call: a disabled level, an enabled one (into the ring and
// a terminal handler on /dev/null, beside a disabled handler), and capturing
// the frames of a record.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "internal/log/log.h"

namespace {

using namespace ostrel::internal::log;

Logger nullLogger() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Logger l = New(NewTermHandler(std::make_shared<ostrel::base::FileWriter>(fd)));
  HandlerOptions quiet;
  quiet.Level = LevelError;
  l.Add(NewJSONHandler(std::make_shared<ostrel::base::FileWriter>(fd), quiet));
  l.SetRecords({}, 10000);
  return l;
}

void BM_DisabledLevel(benchmark::State& state) {
  Logger l = nullLogger();
  for (auto _ : state) l.Debug("cache miss");
}
BENCHMARK(BM_DisabledLevel)->ThreadRange(1, 8);

void BM_DisabledLevelFormatted(benchmark::State& state) {
  Logger l = nullLogger();
  int n = 0;
  for (auto _ : state) l.Debugf("cache miss for key {} of {}", n++, "enclave");
}
BENCHMARK(BM_DisabledLevelFormatted);

void BM_EnabledLevel(benchmark::State& state) {
  Logger l = nullLogger();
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

void BM_NameFrames(benchmark::State& state) {
  Record r = NewRecord(ostrel::base::Time(), LevelInfo, {}, 0);
  for (auto _ : state) benchmark::DoNotOptimize(r.Frames());
}
BENCHMARK(BM_NameFrames);

}  // namespace
