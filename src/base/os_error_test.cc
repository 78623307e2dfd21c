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

}  // namespace
}  // namespace ostrel::base
