/*
 * Runs a table of valid and malformed sequences through the decoder, and sends each accepted one
 * back through the encoder.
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

TEST(UTF8, DecodeIsStrict) {
  // A len of 0 marks input that must be refused. The bad rows fail at different steps: C0 at the
  // lead byte, E2 80 at the length check, and ED A0 80 only once assembled to 0xD800.
  struct Case {
    std::string in;
    size_t len;
    char32_t cp;
  } cases[] = {
      {"a", 1, 'a'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x80\x83", 3, 0x2003},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xc0\x80", 0, 0},          // overlong NUL
      {"\xe0\x80\xaf", 0, 0},      // overlong "/"
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x80", 0, 0},          // cut short
      {"\x80", 0, 0},              // stray continuation byte
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeUTF8(c.in, 0, cp), c.len) << c.in;
    // Refused rows have no code point to compare, so their cp column goes unused.
    if (c.len > 0) {
      EXPECT_EQ(cp, c.cp) << c.in;
      std::string back;
      AppendUTF8(back, cp);
      // Equality holds because the decoder accepts only the shortest form, which is the one the
      // encoder writes.
      EXPECT_EQ(back, c.in);
    }
  }
}

}  // namespace
}  // namespace brimfetch::common
