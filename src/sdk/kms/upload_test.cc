// Upload lengths: declared for bytes in memory and regular files, unknown for
// pipes and other streams.
#include "sdk/kms/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/base64.h"

namespace ostrel::sdk::kms {
namespace {

// Matches neither cast in uploadLength, so its length is unknown although it ends at once.
class OtherReader final : public base::Reader {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return 0; }
};

TEST(UploadLengthTest, KnownForBytesAndRegularFiles) {
  const std::string data = "database bytes";
  BytesReader bytes(base::AsBytes(data));
  EXPECT_EQ(uploadLength(&bytes), 14);
  // Four of the 14 bytes are consumed, which leaves 10.
  uint8_t buf[4];
  ASSERT_TRUE(bytes.Read(buf));
  EXPECT_EQ(uploadLength(&bytes), 10);

  char path[] = "/tmp/ostrel-upload-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the file usable without its name, so nothing stays in /tmp even if a
  // later assertion returns early.
  unlink(path);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  FileReader file(fd);
  EXPECT_EQ(uploadLength(&file), 0);  // at the end of what was written
  lseek(fd, 0, SEEK_SET);
  EXPECT_EQ(uploadLength(&file), 14);
  // Read moves the descriptor's own offset, which Size queries: 14 - 4 = 10.
  auto n = file.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(uploadLength(&file), 10);
  close(fd);
}

TEST(UploadLengthTest, UnknownForPipesAndOtherStreams) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  FileReader pipeReader(p[0]);
  EXPECT_EQ(uploadLength(&pipeReader), -1);
  close(p[0]);
  close(p[1]);
  // The number no longer names an open descriptor, so fstat fails; this relies on nothing
  // reopening it in between.
  FileReader closed(p[0]);
  EXPECT_EQ(uploadLength(&closed), -1);
  OtherReader other;
  EXPECT_EQ(uploadLength(&other), -1);
  EXPECT_EQ(uploadLength(nullptr), -1);
}

}  // namespace
}  // namespace ostrel::sdk::kms
