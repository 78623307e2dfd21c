// backup and restore: the default names, the gzip stream, the header probe,
// and the tool against a stand-in database endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "cmd/ostrel/backup.h"
#include "cmd/ostrel/run_test_util.h"
#include "kms/gzip_writer.h"
#include "internal/testkit/files.h"
#include "internal/testkit/process.h"
#include "internal/testkit/stand_in.h"
#include "mtls/private_key.h"
#include "sdk/kms/gzip_reader.h"
#include "sdk/kms/upload.h"

namespace ostrel::cmd {
namespace {

using ::testing::HasSubstr;
namespace testkit = internal::testkit;

// Collects the compressed bytes in memory and reports no errors, so a failure in gzipOf comes from
// the gzip writer.
struct memWriter final : base::Writer {
  std::string data;
  base::Error Write(std::span<const uint8_t> d) override {
    data.append(base::AsString(d));
    return {};
  }
};

struct memBody final : sdk::kms::internal::https::Body {
  explicit memBody(std::string d) : data(std::move(d)), r(base::AsBytes(data)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return r.Read(buf); }
  base::Error Close() override { return {}; }
  // Declared before r because members are initialised in that order and r is built over these
  // bytes.
  std::string data;
  sdk::kms::BytesReader r;
};

// Unzips with the reader that restore uses. A failure comes back as text starting with "error: ",
// so the caller's comparison fails and shows the reason.
std::string gunzip(std::string gz) {
  auto r = sdk::kms::gzipReadCloser::New(std::make_unique<memBody>(std::move(gz)));
  if (!r) return "error: " + r.error().Message();
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) return "error: " + n.error().Message();
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Write and Close return an error that is false when empty, hence EXPECT_FALSE. The data is taken
// after Close, as the stream is not complete before it.
std::string gzipOf(std::string_view data) {
  memWriter out;
  auto gz = kms::gzipWriter::New(out, Z_DEFAULT_COMPRESSION);
  EXPECT_TRUE(gz);
  EXPECT_FALSE((*gz)->Write(base::AsBytes(data)));
  EXPECT_FALSE((*gz)->Close());
  return out.data;
}

// Sets the time zone to UTC first, since defaultBackupName formats local time and the expected
// names would otherwise depend on the machine.
TEST(Backup, NamesAndGzip) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2024-01-24 17:17:16 UTC
  EXPECT_EQ(defaultBackupName(1706116636, true), "2024-01-24_171716_kms.db.gz");
  EXPECT_EQ(defaultBackupName(1706116636, false), "2024-01-24_171716_kms.db");

  std::string big;
  // A pattern that repeats after 251 bytes, and 300000 bytes of it, so gunzip with its 4096-byte
  // buffer needs many reads to get it back.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 7 % 251);
  for (std::string data : {std::string(), std::string("x"), big}) {
    const std::string gz = gzipOf(data);
    ASSERT_GE(gz.size(), 10u);
    EXPECT_TRUE(isGzipHeader(base::AsBytes(gz)));
    EXPECT_EQ(gunzip(gz), data);
  }
  std::string head = gzipOf("x").substr(0, 10);
  // The header is valid but one byte short of ten, so only the length can be the reason for the
  // refusal.
  EXPECT_FALSE(isGzipHeader(base::AsBytes(head.substr(0, 9))));
  head[3] = static_cast<char>(0x20);  // a reserved flag bit
  EXPECT_FALSE(isGzipHeader(base::AsBytes(head)));
  // Built afresh, so that the method byte is the only one that differs from a valid header.
  head = gzipOf("x").substr(0, 10);
  head[2] = 7;  // not deflate
  EXPECT_FALSE(isGzipHeader(base::AsBytes(head)));
}

// The tool in dir against the stand-in.
testing::Run inDir(const std::string& dir, std::vector<std::string> args,
                   const std::map<std::string, std::optional<std::string>>& env) {
  return testing::RunChild(
      [&] {
        // A relative file name in args is then resolved in dir. Status 126 sets a failed chdir
        // apart from the 1 that the tool gives for its own errors.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        testing::ExecTool(args);
      },
      env);
}

class DBStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.Route("GET", "/v1/db", testkit::Reply{200, "DATABASE", "application/octet-stream"});
    s_.Route("PUT", "/v1/db", testkit::Reply{200, "", "application/octet-stream"});
    env_ = {{"HOME", home_.path()},
            {"VARROK_KMS_SERVER", s_.Addr()},
            {"VARROK_KMS_API_KEY", mtls::GenerateKey()->String()}};
  }
  testkit::StandIn s_;
  testkit::TempDir home_, work_;
  std::map<std::string, std::optional<std::string>> env_;
};

// The steps build on each other in one directory: default names in both forms, then a given name,
// then that same file refused without --force and overwritten with it.
TEST_F(DBStandIn, BackupNamesModesAndExclusiveCreate) {
  auto gz = inDir(work_.path(), {"backup", "-k"}, env_);
  ASSERT_EQ(gz.status, 0) << gz.err;
  std::smatch m;
  // The name depends on the clock, so the pattern checks its shape, and the captured part says
  // which file to read back.
  ASSERT_TRUE(std::regex_match(gz.out, m, std::regex(
      "Successfully created database backup: '(\\d{4}-\\d\\d-\\d\\d_\\d{6}_kms\\.db\\.gz)'\n")))
      << gz.out;
  EXPECT_EQ(gunzip(testkit::ReadFile(work_ / m[1].str())), "DATABASE");
  struct stat sb {};
  ::stat((work_ / m[1].str()).c_str(), &sb);
  // The tool asks for 0644 and the umask can only take bits away, so this holds under a umask such
  // as 022 but not under 077.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  auto plain = inDir(work_.path(), {"backup", "-k", "--compress", "off"}, env_);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_TRUE(std::regex_match(plain.out, m, std::regex(
      "Successfully created database backup: '(\\d{4}-\\d\\d-\\d\\d_\\d{6}_kms\\.db)'\n")));
  EXPECT_EQ(testkit::ReadFile(work_ / m[1].str()), "DATABASE");

  // A given name is kept and an existing file is left alone without --force.
  auto named = inDir(work_.path(), {"backup", "-k", "out.db"}, env_);
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(gunzip(testkit::ReadFile(work_ / "out.db")), "DATABASE");
  // These bytes differ from anything the tool would write, so a truncation or an overwrite by the
  // refused run would show.
  testkit::WriteFile(work_ / "out.db", "FIRST", 0644);
  auto again = inDir(work_.path(), {"backup", "-k", "out.db"}, env_);
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("Error: failed to create database backup: "));
  EXPECT_EQ(testkit::ReadFile(work_ / "out.db"), "FIRST");
  auto forced = inDir(work_.path(), {"backup", "-k", "--force", "--compress", "off", "out.db"}, env_);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(testkit::ReadFile(work_ / "out.db"), "DATABASE");

  // An equal request count before and after shows that the type is refused before the server is
  // asked.
  const size_t before = s_.Count();
  auto zstd = inDir(work_.path(), {"backup", "-k", "--compress", "zstd"}, env_);
  EXPECT_EQ(zstd.status, 1);
  EXPECT_THAT(zstd.err, HasSubstr("Error: compression type 'zstd' is not supported"));
  EXPECT_EQ(s_.Count(), before);
  auto two = inDir(work_.path(), {"backup", "a", "b"}, env_);
  EXPECT_THAT(two.err, HasSubstr("Error: too many arguments"));

  // The download fails before the tool opens its output, so no file of that name may appear.
  s_.Route("GET", "/v1/db", testkit::Reply{500, "{\"message\":\"nope\"}", "application/json"});
  auto failed = inDir(work_.path(), {"backup", "-k", "never.db"}, env_);
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("Error: failed to download database backup: "));
  EXPECT_FALSE(::access((work_ / "never.db").c_str(), F_OK) == 0);
}

// A failed backup removes what it wrote, but never a device that --force
// named: here a link to /dev/full, where the copy fails.
TEST_F(DBStandIn, FailedBackupToADeviceKeepsIt) {
  // Opening follows the link, so the tool sees the device, while unlink would remove the link
  // itself. That makes a wrong removal visible without putting /dev/full at stake.
  const std::string link = work_ / "full";
  ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
  // Without compression the write fails in the copy loop, where the error gets the prefix expected
  // below. With gzip so small a snapshot could stay buffered until the writer is closed, and an
  // error from there has no prefix.
  auto r = inDir(work_.path(), {"backup", "-k", "--force", "--compress", "off", "full"}, env_);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: failed to create database backup: "));
  EXPECT_THAT(r.err, HasSubstr("No space left on device"));
  // The success line is printed only after the file has been closed without error.
  EXPECT_EQ(r.out, "");
  struct stat sb {};
  EXPECT_EQ(::lstat(link.c_str(), &sb), 0) << "the link to the device was removed";
}

// backup -k FILE against a stand-in whose database download waits at gate;
// an interrupt once it has arrived there (and FILE exists, when madeFile).
testkit::ExitStatus interruptedBackup(testing::Gate& gate, testkit::StandIn::Answer reply,
                                      const std::string& file, bool madeFile,
                                      std::string& stderrText) {
  testkit::StandIn s;
  testkit::TempDir home;
  s.Route("GET", "/v1/db", std::move(reply));
  testkit::Ostrel tool;
  tool.Start({"backup", "-k", file},
             {{"HOME", home.path()}, {"VARROK_KMS_SERVER", s.Addr()},
              {"VARROK_KMS_API_KEY", mtls::GenerateKey()->String()}});
  EXPECT_TRUE(gate.WaitArrived());
  // Waits up to 200 times 20 ms, about 4 seconds, since the tool creates the file some time after
  // the answer has begun.
  for (int i = 0; madeFile && i < 200 && ::access(file.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(::access(file.c_str(), F_OK) == 0, madeFile);
  auto st = tool.Stop(SIGINT);
  gate.Open();
  stderrText = tool.Stderr();
  return st;
}

// An interrupt before the answer comes fails the download; one after the file
// was made, with half the snapshot copied, removes the file.
TEST(BackupInterrupt, StalledDownloadLeavesNoFile) {
  testkit::TempDir work;
  {
    testing::Gate gate;
    std::string err;
    const std::string file = work / "slow.db";
    // The gate is passed before the reply is returned, so the tool is still waiting in ReadDB and
    // has not opened its output.
    auto st = interruptedBackup(gate, [&](const testkit::RecordedRequest&) {
      gate.Pass();
      return testkit::Reply{200, "LATE", "application/octet-stream"};
    }, file, false, err);
    EXPECT_TRUE(st.Exited);
    EXPECT_EQ(st.Code, 1);
    EXPECT_THAT(err, HasSubstr("Error: failed to download database backup: "));
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
  }
  {
    testing::Gate gate;
    std::string err;
    const std::string file = work / "half.db";
    // The gate now sits in a callback carried by the reply, so the handler returns and the tool
    // gets far enough to create the file. The body of 1 MiB is four times the tool's copy buffer.
    auto st = interruptedBackup(
        gate,
        [&](const testkit::RecordedRequest&) {
          return testkit::Reply{200, std::string(1 << 20, 'D'), "application/octet-stream", {},
                                false, [&] { gate.Pass(); }};
        },
        file, true, err);
    EXPECT_TRUE(st.Exited);
    EXPECT_EQ(st.Code, 1);
    // The prefix differs from the first case because the failure comes from the copy loop, after
    // ReadDB has succeeded.
    EXPECT_THAT(err, HasSubstr("Error: failed to create database backup: "));
    EXPECT_NE(::access(file.c_str(), F_OK), 0);
  }
}

// The zipped and the plain file must reach the server as the same bytes. The empty file has no
// header to probe and goes out as an empty body.
TEST_F(DBStandIn, RestoreSendsTheDatabaseOfEitherForm) {
  const std::string gz = work_.Write("b.db.gz", gzipOf("PLAIN DB"));
  const std::string plain = work_.Write("b.db", "PLAIN DB");
  const std::string empty = work_.Write("e.db", "");
  for (const std::string& f : {gz, plain, empty}) {
    // Drops the requests of the round before, so that exactly one is expected below.
    s_.Clear();
    auto r = inDir(work_.path(), {"restore", "-k", s_.Addr(), f}, env_);
    ASSERT_EQ(r.status, 0) << f << r.err;
    EXPECT_EQ(r.out, "");
    auto reqs = s_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, "PUT");
    EXPECT_EQ(reqs[0].Body, f == empty ? "" : "PLAIN DB") << f;
  }
  // Each of these fails on its arguments or on opening the file, before a client is made, so the
  // host h is not contacted.
  struct {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"restore"}, "no host provided"},
      {{"restore", "h"}, "no snapshot provided"},
      {{"restore", "h", "f", "x"}, "too many arguments"},
      {{"restore", "h", "/nonexistent/file"}, "open /nonexistent/file: "},
  };
  for (auto& c : bad) {
    auto r = inDir(work_.path(), c.args, env_);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.err));
  }
  // The file is plain and readable, so this failure can only be the server's and gets the general
  // message.
  s_.Route("PUT", "/v1/db", testkit::Reply{500, "{\"message\":\"failed to restore state\"}", "application/json"});
  auto r = inDir(work_.path(), {"restore", "-k", s_.Addr(), plain}, env_);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: failed to restore database backup: "));
}

// A backup file that fails to decompress is the file's fault, not the
// server's: the message names the file and not the address.
TEST_F(DBStandIn, RestoreOfABrokenGzipFileNamesTheFile) {
  const std::string gz = gzipOf(std::string(100000, 'D'));
  std::string corrupt = gz;
  // Damages the middle of the compressed data and leaves the header whole, so restore still takes
  // the file for gzip.
  corrupt[corrupt.size() / 2] ^= 0x55;
  // A gzip member ends with a four-byte CRC-32 and a four-byte length, so the sixth byte from the
  // end belongs to the CRC.
  corrupt[corrupt.size() - 6] ^= 0x55;  // the checksum, should the body still inflate
  const std::string files[] = {
      work_.Write("truncated.db.gz", gz.substr(0, gz.size() / 2)),
      work_.Write("corrupt.db.gz", corrupt),
  };
  // Both files pass the header probe, so the damage is met only while the upload is reading the
  // body.
  for (const std::string& f : files) {
    auto r = inDir(work_.path(), {"restore", "-k", s_.Addr(), f}, env_);
    EXPECT_EQ(r.status, 1) << f;
    EXPECT_THAT(r.err, HasSubstr("Error: failed to restore database backup: " + f + ": ")) << f;
    // The address must be absent, which shows that the error kept by the local reader was chosen
    // over the one from the upload.
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr(s_.Addr()))) << f;
  }
}

}  // namespace
}  // namespace ostrel::cmd
