/*
 * Runs a table of paths and bounds through ReadFileAtMost and compares content or exact error
 * text. An 8-byte file is read with bounds of 8, 100 and 7 to test both sides of the limit.
 */
#include "base/read_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace ostrel::base {
namespace {

// mkstemp creates the file and fills in the X's in place, so the path must be a writable array.
// The caller removes the file.
std::string tempFile(const std::string& content) {
  char path[] = "/tmp/ostrel-read-file-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  return path;
}

TEST(ReadFileAtMost, BoundsWhatIsRead) {
  const std::string exact = tempFile("12345678");
  struct Case {
    std::string path;
    size_t max;
    bool wipe;
    std::string want, err;
  } cases[] = {
      {exact, 8, false, "12345678", ""},
      {exact, 100, true, "12345678", ""},
      {exact, 7, false, "", "read " + exact + ": file is larger than 7 bytes"},
      // Devices that never end.
      {"/dev/zero", 1 << 20, true, "", "read /dev/zero: file is larger than 1048576 bytes"},
      {"/dev/urandom", 100, false, "", "read /dev/urandom: file is larger than 100 bytes"},
      {"/dev/null", 0, false, "", ""},
      {"/nonexistent/file", 10, false, "", "open /nonexistent/file: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = ReadFileAtMost(c.path, c.max, c.wipe);
    // An empty err marks a case that must succeed, even when the expected content is empty too.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Message(), c.err) << c.path;
    }
  }
  std::remove(exact.c_str());
}

}  // namespace
}  // namespace ostrel::base
