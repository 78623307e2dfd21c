#include "base/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ostrel::base {
namespace {

TEST(PathError, NotExistThroughWrapping) {
  Error missing = NewPathError("open", "/x/y", ENOENT);
  EXPECT_EQ(missing.Message(), "open /x/y: No such file or directory");
  EXPECT_TRUE(IsNotExist(missing));
  EXPECT_TRUE(IsNotExist(Wrapf(missing, "reading: {}", missing)));

  Error dir = NewPathError("stat", "/x", "certificate file is a directory");
  EXPECT_EQ(dir.Message(), "stat /x: certificate file is a directory");
  EXPECT_FALSE(IsNotExist(dir));
  EXPECT_FALSE(IsNotExist(Error::New("open /x: No such file or directory")));
}

// A path from outside cannot drive a terminal through the message; the
// payload still names the file as given.
TEST(PathError, MessageEscapesThePath) {
  Error e = NewPathError("open", "/x\x1b[2J\n", ENOENT);
  EXPECT_EQ(e.Message(), "open /x\\x1b[2J\\n: No such file or directory");
  ASSERT_NE(e.As<PathError>(), nullptr);
  EXPECT_EQ(e.As<PathError>()->Path, "/x\x1b[2J\n");
  EXPECT_EQ(NewPathError("stat", "/x\xff", "bad").Message(), "stat /x\\xff: bad");
}

}  // namespace
}  // namespace ostrel::base
