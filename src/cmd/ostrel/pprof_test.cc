// The pprof command's archive unpacking with hostile entries, its status
// table, and the tool against a stand-in that fails or stalls.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/pprof.h"
#include "cmd/ostrel/run_test_util.h"
#include "internal/testkit/files.h"
#include "internal/testkit/net.h"
#include "internal/testkit/process.h"
#include "internal/testkit/stand_in.h"
#include "mtls/private_key.h"
#include "sdk/kms/upload.h"

namespace ostrel::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace testkit = internal::testkit;

// A PAX tar archive of the entries (name, content) in order.
std::string tarOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The whole archive has to fit into this 1 MiB buffer. libarchive counts the bytes written in
  // used, and the string is cut to that length at the end.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (auto& [name, data] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// lstat looks at the link itself, so a dangling symbolic link counts as existing too.
bool exists(const std::string& p) {
  struct stat sb {};
  return ::lstat(p.c_str(), &sb) == 0;
}

// Unpacks a good archive first, then archives with one bad entry each, then a truncated one. The
// link "planted" inside the target directory points at a file outside it, whose content must
// survive.
TEST(PprofArchive, WritesEntriesAndRefusesEscapes) {
  testkit::TempDir root;
  const std::string dir = root / "out/server";
  ::mkdir((root / "out").c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
  testkit::WriteFile(root / "secret", "keep");
  ASSERT_EQ(::symlink((root / "secret").c_str(), (dir + "/planted").c_str()), 0);

  {
    // 70000 bytes exceed the 65536-byte read buffer of extractProfiles, so this entry needs more
    // than one read.
    const std::string tar = tarOf({{"cpu.pprof", "c"}, {"heap.pprof", std::string(70000, 'h')}});
    sdk::kms::BytesReader r(base::AsBytes(tar));
    ASSERT_FALSE(extractProfiles(r, dir));
    EXPECT_EQ(testkit::ReadFile(dir + "/cpu.pprof"), "c");
    EXPECT_EQ(testkit::ReadFile(dir + "/heap.pprof"), std::string(70000, 'h'));
    struct stat sb {};
    ::stat((dir + "/cpu.pprof").c_str(), &sb);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
  }
  // outside is where the name would lead from out/server: "../x" to out/x, and "a/../../y" to
  // out/y as well, one level up. It is empty for "planted", whose target is checked after the
  // loop.
  struct {
    std::string name;
    std::string outside;  // must not appear
  } hostile[] = {
      {"../x", root / "out/x"},
      {"/abs", "/abs"},
      {"a/../../y", root / "out/y"},
      {"planted", ""},
  };
  for (auto& h : hostile) {
    // The bad entry sits between two good ones. The first must be written and kept, the last never
    // reached, which shows that extraction stops at the first error.
    const std::string tar = tarOf({{"first.pprof", "1"}, {h.name, "evil"}, {"after.pprof", "2"}});
    sdk::kms::BytesReader r(base::AsBytes(tar));
    base::Error err = extractProfiles(r, dir);
    ASSERT_TRUE(err) << h.name;
    EXPECT_EQ(testkit::ReadFile(dir + "/first.pprof"), "1") << h.name;
    EXPECT_FALSE(exists(dir + "/after.pprof")) << h.name;
    if (!h.outside.empty()) {
      EXPECT_FALSE(exists(h.outside)) << h.name;
    }
    if (h.name != "planted") {
      EXPECT_THAT(err.Message(), HasSubstr(h.name));
    }
  }
  EXPECT_EQ(testkit::ReadFile(root / "secret"), "keep");

  // A damaged archive is an error too.
  std::string cut = tarOf({{"big.pprof", std::string(5000, 'b')}});
  // The header block takes 512 bytes and the content 5000, so a cut at 1500 falls inside the
  // content.
  cut.resize(1500);
  sdk::kms::BytesReader r(base::AsBytes(cut));
  EXPECT_TRUE(extractProfiles(r, dir));
}

TEST(PprofStatus, Table) {
  // The expected text below holds bare cells, so styling has to be off.
  SetStyles(false, false);
  sdk::kms::ProfileStatusResponse on;
  on.CPU = true;
  on.Goroutine = true;
  on.MutexFraction = 5;
  // The table prints local time, hence the fixed time zone set below. The second row starts 3 *
  // 3600 + 7 * 60 = 11220 seconds later and so shows 03:07.
  on.Started = base::Time::Unix(1704067200);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  sdk::kms::ProfileStatusResponse off;
  off.Heap = true;
  off.Thread = true;
  off.BlockRate = 12345;
  off.Started = base::Time::Unix(1704067200 + 3 * 3600 + 7 * 60);
  EXPECT_EQ(profileStatusTable({{"10.0.0.1:7373", on}, {"10.0.0.2:7373", off}}),
            "CPU Heap Thread  Block Mutex Date Started Host\n"
            "  ✔    - runtime     -     5 01 Jan 00:00 10.0.0.1:7373\n"
            "  -    ✔     os  12345     - 01 Jan 03:07 10.0.0.2:7373\n");
}

// The tool against a stand-in with -k and some API key.
std::map<std::string, std::optional<std::string>> standInEnv(const testkit::StandIn& s,
                                                             const testkit::TempDir& home) {
  // HOME points to a temporary directory, which keeps the user's own files out of the test. The
  // key is a new one on each call.
  return {{"HOME", home.path()},
          {"VARROK_KMS_SERVER", s.Addr()},
          {"VARROK_KMS_API_KEY", mtls::GenerateKey()->String()}};
}

// The entry before the refused one stays on disk, while the exit status is 1 and stdout is empty,
// because the closing line needs every server to succeed. From d/<address> the name "../x" would
// lead to d/x.
TEST(PprofStandIn, HostileArchiveFailsThatServer) {
  testkit::StandIn s;
  testkit::TempDir home, out;
  s.Route("DELETE", "/v1/debug/pprof",
          testkit::Reply{200, tarOf({{"ok.pprof", "1"}, {"../x", "evil"}}), "application/octet-stream"});
  auto r = testing::RunTool({"pprof", "-k", "-o", out / "d", s.Addr()}, standInEnv(s, home));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: "));
  EXPECT_THAT(r.err, HasSubstr("../x"));
  EXPECT_EQ(testkit::ReadFile(out / ("d/" + s.Addr() + "/ok.pprof")), "1");
  EXPECT_FALSE(exists(out / "d/x"));
}

// The handler holds the reply back, so the signal arrives while the stop request is still open.
// The tool must then exit with 2 and print nothing on stdout.
TEST(PprofStandIn, InterruptDuringAStalledStop) {
  testing::Gate gate;  // outlives the stand-in, whose handler may wait on it
  testkit::StandIn s;
  testkit::TempDir home, out;
  s.Route("DELETE", "/v1/debug/pprof", [&](const testkit::RecordedRequest&) {
    gate.Pass();
    return testkit::Reply{200, "", "application/octet-stream"};
  });
  testkit::Ostrel tool;
  std::vector<std::pair<std::string, std::string>> env;
  for (auto& [k, v] : standInEnv(s, home)) env.emplace_back(k, *v);
  tool.Start({"pprof", "-k", "-o", out / "d", s.Addr()}, env);
  // Without this wait the signal could arrive before the request has been sent.
  ASSERT_TRUE(gate.WaitArrived());
  auto st = tool.Stop(SIGINT);
  // Opened only after the tool has ended, so that no reply can complete the request before the
  // interrupt does its work.
  gate.Open();
  EXPECT_TRUE(st.Exited);
  EXPECT_EQ(st.Code, 2) << tool.Stderr();
  EXPECT_EQ(tool.Stdout(), "");
  // The canceled request does leave an error in its slot, but errorLines skips it.
  EXPECT_THAT(tool.Stderr(), Not(HasSubstr("Error:")));
}

}  // namespace
}  // namespace ostrel::cmd
