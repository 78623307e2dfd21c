// The open fuzzer's seeds are sound databases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "lodestack/test_peer.h"

namespace ostrel::lodestack {
namespace {

TEST(FuzzSeeds, OpenReadOnlyAndPassTheScan) {
  const char* testdata = std::getenv("OSTREL_TESTDATA");
  // The environment variable takes precedence over the directory compiled in.
  if (testdata == nullptr) testdata = OSTREL_TESTDATA_DIR;
  int seeds = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(testdata) + "/open_fuzz_corpus")) {
    SCOPED_TRACE(e.path().string());
    Options o;
    // Opened read-only, so the check does not write to the seed files.
    o.ReadOnly = true;
    auto db = DB::Open(e.path().string(), 0640, &o);
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_TRUE(CheckPages(**db));
    seeds++;
  }
  // An empty directory would otherwise pass without a single seed having been checked.
  EXPECT_GE(seeds, 3);
}

}  // namespace
}  // namespace ostrel::lodestack
