/*
 * Checks ShellQuote in two ways: against the exact word expected, and by letting bash print that
 * word and comparing the output with the original text. One temporary script file is rewritten for
 * each case and removed at the end.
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

// Every quoted word, read back by a real shell, is the text it came from.
TEST(ShellQuote, RoundTripsThroughAShell) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://a.example/v/1", "https://a.example/v/1"},
      {"https://a.example/v?x=1", "'https://a.example/v?x=1'"},
      {"%(title)s - %(id)s.%(ext)s", "'%(title)s - %(id)s.%(ext)s'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"a&b;c|d$e`f*", "'a&b;c|d$e`f*'"},
      {"line\nbreak\x1b[31m'\\", "$'line\\x0abreak\\x1b[31m\\'\\\\'"},
      // C1 controls and stray bytes drive terminals too; whole UTF-8 characters stay.
      {"csi\xc2\x9b" "31m \xc3\xa9", "$'csi\\xc2\\x9b31m \xc3\xa9'"},
      {"\xca\x8a\x9b", "$'\xca\x8a\\x9b'"},
  };
  // An array, because mkstemp writes the chosen name over the X characters.
  char tmpl[] = "/tmp/shellquote-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(ShellQuote(text), want);
    // The temporary stream closes at the end of this statement, so the script is complete before
    // bash opens it. The '%s' format prints the word without interpreting its percent signs or
    // adding a line feed.
    std::ofstream(tmpl) << "printf '%s' " << ShellQuote(text) << "\n";
    // Bash is named because $'...' is not understood by every sh.
    FILE* sh = popen((std::string("bash ") + tmpl).c_str(), "r");
    ASSERT_NE(sh, nullptr);
    std::string got;
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, sh)) > 0;) got.append(buf, n);
    EXPECT_EQ(pclose(sh), 0);
    EXPECT_EQ(got, text);
  }
  unlink(tmpl);
}

}  // namespace
}  // namespace brimfetch::common
