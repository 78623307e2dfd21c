/*
 * Checks WriteFile on a real file system: content and mode after a replacement, leftovers of an
 * earlier run, failures before the move, and a reader running alongside. Each test gets its own
 * directory, so entries() can also prove that no temporary file remains.
 */
#include "internal/aio/write_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.h"

namespace ostrel::internal::aio {
namespace {

namespace fs = std::filesystem;

class WriteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/aio_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as "", the same as an empty one.
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(WriteFileTest, ReplacesWholeFileWithMode) {
  const std::string path = dir_ / "cluster.json";
  // Longer than the new content, so a write in place without truncation would leave a tail behind.
  std::ofstream(path) << "an older and much longer content than the new one";
  ASSERT_FALSE(WriteFile(path, base::AsBytes("new"), 0600));
  EXPECT_EQ(read(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"cluster.json"});

  // An empty span skips the write loop and must still replace the file.
  ASSERT_FALSE(WriteFile(path, {}, 0640));
  EXPECT_EQ(read(path), "");
}

TEST_F(WriteFileTest, StaleTemporaryFileIsReplaced) {
  const std::string path = dir_ / "f";
  std::ofstream(path + ".tmp") << "left by a crash";
  // Read-only, so an ordinary user could not open it for writing. Removing it needs only write
  // permission on the directory.
  fs::permissions(path + ".tmp", fs::perms::owner_read);
  ASSERT_FALSE(WriteFile(path, base::AsBytes("data"), 0644));
  EXPECT_EQ(read(path), "data");
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});
}

TEST_F(WriteFileTest, FailuresLeaveTargetUnchanged) {
  const std::string path = dir_ / "f";
  std::ofstream(path) << "old";
  // A temporary path that cannot be removed stops the write before it starts.
  fs::create_directories(path + ".tmp/x");
  base::Error err = WriteFile(path, base::AsBytes("new"), 0644);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("remove " + path + ".tmp"), std::string::npos) << err.Message();
  EXPECT_EQ(read(path), "old");

  // With no directory, unlink reports ENOENT, which WriteFile accepts, so the first error comes
  // from open.
  err = WriteFile((dir_ / "missing" / "f").string(), base::AsBytes("x"), 0644);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("open " + (dir_ / "missing" / "f.tmp").string()), std::string::npos)
      << err.Message();
}

TEST_F(WriteFileTest, ReadersNeverSeeAPartialFile) {
  const std::string path = dir_ / "state";
  // Different letters and lengths, so a mixed or cut-off file equals neither.
  const std::string a(1 << 16, 'a'), b(1 << 15, 'b');
  ASSERT_FALSE(WriteFile(path, base::AsBytes(a), 0644));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      std::string got = read(path);
      ASSERT_TRUE(got == a || got == b) << got.size();
    }
  });
  // Even rounds write b and odd ones a. The file exists before the reader starts, so an empty read
  // would be a failure.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(WriteFile(path, base::AsBytes(i % 2 ? a : b), 0644));
  done = true;
  reader.join();
  EXPECT_EQ(entries(), std::vector<std::string>{"state"});
}

}  // namespace
}  // namespace ostrel::internal::aio
