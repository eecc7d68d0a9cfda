/*
 * Checks that trimming and splitting recognise multi-byte Unicode spaces as well as ASCII ones,
 * and what blank input yields.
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

TEST(Text, TrimAndFields) {
  EXPECT_EQ(TrimSpace("  \t url \r\n"), "url");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(TrimSpace("   "), "");
  // Quotes have no special meaning: the space between c and d still splits, leaving a quote mark
  // on each half.
  EXPECT_EQ(SplitFields("  --a   b\t\"c d\"  "), (std::vector<std::string>{"--a", "b", "\"c", "d\""}));
  // The separator's three bytes must be skipped whole, or its tail would stick to y.
  EXPECT_EQ(SplitFields("x\xe2\x80\x83y"), (std::vector<std::string>{"x", "y"}));  // em space
  EXPECT_TRUE(SplitFields(" \t ").empty());
}

}  // namespace
}  // namespace brimfetch::common
