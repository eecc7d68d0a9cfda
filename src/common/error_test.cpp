/*
 * Checks what an error takes over from the one it wraps: the new text goes in front, while errno
 * and kind still come from the inner error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/fs.h"
#include "common/lines.h"
#include "common/quote.h"
#include "common/sync.h"
#include "common/text.h"
#include "common/utf8.h"

namespace brimfetch::common {
namespace {

TEST(Error, WrapKeepsCause) {
  Error e = Error::Wrap("error processing u: ", Error::FromErrno(ENOENT, "chdir", "/x"));
  EXPECT_EQ(e.Text(), "error processing u: chdir /x: no such file or directory");
  EXPECT_TRUE(e.Is(ENOENT));
  EXPECT_EQ(e.Code(), ENOENT);
  ASSERT_NE(e.Cause(), nullptr);
  // The cause keeps its own text without the prefix, so the inner failure can still be reported
  // alone.
  EXPECT_EQ(e.Cause()->Text(), "chdir /x: no such file or directory");
  // The kind comes from the wrapped errno, so callers need not read texts.
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
  // A refused open counts as kIO, unlike the missing folder above, and an error made from text
  // alone defaults to kOther.
  EXPECT_EQ(Error::FromErrno(EACCES, "open").Kind(), ErrorKind::kIO);
  EXPECT_EQ(Error("plain").Kind(), ErrorKind::kOther);
  EXPECT_EQ(Error::Wrap("x: ", Error("EOF", ErrorKind::kEndOfInput)).Kind(), ErrorKind::kEndOfInput);
}

}  // namespace
}  // namespace brimfetch::common
