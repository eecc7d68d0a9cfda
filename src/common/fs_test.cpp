/*
 * Runs the lexical path functions over fixed inputs and checks Exists against paths of the running
 * system, creating no files.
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

TEST(Paths, CleanDirJoin) {
  struct Case {
    std::string in, clean;
  } cases[] = {
      {"", "."},        {"a//b", "a/b"},      {"/a/./b/../c", "/a/c"}, {"../x", "../x"},
      {"a/../..", ".."}, {"/../x", "/x"},     {"./", "."},             {"x/", "x"},
      {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
  EXPECT_EQ(DirPath("/etc/brimfetch/config.yaml"), "/etc/brimfetch");
  EXPECT_EQ(DirPath("config.yaml"), ".");
  // The only separator is the root itself, so it must survive the cut.
  EXPECT_EQ(DirPath("/x"), "/");
  // The joined text is ".//config.yaml"; cleaning drops the "." and the doubled slash.
  EXPECT_EQ(JoinPath("./", "config.yaml"), "config.yaml");
  EXPECT_EQ(JoinPath("/home/u/.config", "brimfetch"), "/home/u/.config/brimfetch");
}

TEST(Exists, MissingVersusPresent) {
  EXPECT_TRUE(Exists("/"));
  EXPECT_FALSE(Exists("/no/such/path/here"));
  // Only "missing" means missing: a file used as a folder counts as there.
  EXPECT_TRUE(Exists("/etc/passwd/child"));
}

}  // namespace
}  // namespace brimfetch::common
