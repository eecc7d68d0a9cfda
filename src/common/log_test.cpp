/*
 * Checks the text the logger produces, mostly by calling the formatting functions with a fixed
 * time, so that whole entries can be compared exactly. One test instead lets several threads write
 * through Info into a capture and counts the lines that arrive. The last two cover the clock
 * behind the stamps and the Go-style quoting helper. The tests share only a small time builder;
 * the tables, threads and capture are local to the test that uses them.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include "common/quote.h"

#include <thread>
#include <vector>

namespace brimfetch::common::log {
namespace {

// std::tm counts years from 1900 and months from 0, so January 2025 is stored as year 125, month
// 0. Weekday and day of the year stay zero.
std::tm at(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

TEST(LogFormat, LayoutLabelsAndPairs) {
  struct Case {
    Level level;
    std::string msg;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  } cases[] = {
      {Level::kInfo, "loaded config.yaml", {}, "2025/01/31 08:15:42 INFO loaded config.yaml"},
      {Level::kWarn, "w", {}, "2025/01/31 08:15:42 WARN w"},
      {Level::kError,
       "open /home/u/.config/brimfetch/config.yaml: permission denied",
       {{"message", "Error opening config.yaml"}},
       "2025/01/31 08:15:42 ERRO open /home/u/.config/brimfetch/config.yaml: permission denied "
       "message=\"Error opening config.yaml\""},
      {Level::kFatal, "boom", {}, "2025/01/31 08:15:42 FATA boom"},
      {Level::kInfo, "", {{"k", "v"}}, "2025/01/31 08:15:42 INFO k=v"},
      {Level::kInfo, "", {}, "2025/01/31 08:15:42 INFO"},
  };
  for (const auto& c : cases) {
    std::vector<Field> fs;
    // A Field holds views into the strings of the case, so the pair is bound by reference; views
    // into a copy would dangle by the time the entry is formatted.
    for (const auto& [k, v] : c.fields) fs.push_back({k, v});
    // Build an initializer_list-compatible call through a small switch.
    std::string got = fs.empty()   ? FormatEntry(at(2025, 1, 31, 8, 15, 42), c.level, c.msg, {}, false)
                                   : FormatEntry(at(2025, 1, 31, 8, 15, 42), c.level, c.msg, {fs[0]}, false);
    EXPECT_EQ(got, c.want);
  }
  // The loop above passes one field at most, so the blank between two pairs is checked here,
  // together with the zero-padding of single-digit days, minutes and seconds.
  EXPECT_EQ(FormatEntry(at(2026, 12, 5, 23, 1, 9), Level::kInfo, "m", {{"a", "1"}, {"b", "x y"}}, false),
            "2026/12/05 23:01:09 INFO m a=1 b=\"x y\"");
}

// A backslash alone does not call for quotes and stays single. U+00A0 is valid UTF-8 and is
// escaped as a rune, while the byte ff, which is not, is escaped as a byte.
TEST(LogFormat, ValueQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"k=v", "\"k=v\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"bell\x07", "\"bell\\a\""},
      {"nul\x01", "\"nul\\x01\""},
      {"back\\slash", "back\\slash"},
      {"ünïcödé", "ünïcödé"},
      {"nbsp\xc2\xa0x", "\"nbsp\\u00a0x\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.want) << c.in;
}

TEST(LogFormat, StyledOnlyWhenAsked) {
  std::string plain = FormatEntry(at(2025, 1, 1, 0, 0, 0), Level::kError, "m", {{"k", "v"}}, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  std::string styled = FormatEntry(at(2025, 1, 1, 0, 0, 0), Level::kError, "m", {{"k", "v"}}, true);
  EXPECT_NE(styled.find("\x1b[1;38;5;204mERRO\x1b[0m"), std::string::npos) << styled;
  EXPECT_NE(styled.find("\x1b[2mk=\x1b[0mv"), std::string::npos) << styled;
  // With an empty message and no fields, the label is the only part left that can carry the
  // colour.
  for (auto [level, colour] : {std::pair{Level::kInfo, "86"}, {Level::kWarn, "192"}, {Level::kFatal, "134"}}) {
    EXPECT_NE(FormatEntry(at(2025, 1, 1, 0, 0, 0), level, "", {}, true).find(std::string("38;5;") + colour + "m"),
              std::string::npos);
  }
}

TEST(LogCapture, WholeLinesFromManyThreads) {
  Capture cap;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("entry", {{"thread", std::to_string(t)}});
    });
  }
  // Joining first means every entry has been written before the text is read, so the count below
  // can be exact.
  for (auto& t : ts) t.join();
  std::string text = cap.Text();
  size_t lines = 0;
  size_t pos = 0;
  while ((pos = text.find('\n', pos)) != std::string::npos) {
    ++lines;
    ++pos;
  }
  // 4 threads times 200 entries, with one line feed each.
  EXPECT_EQ(lines, 800u);
  EXPECT_EQ(text.find("entry thread=0 "), std::string::npos) << "two entries on one line";
}

// A message, unlike a field value, gets no quotes around it, so blanks, quotes and equals signs
// stay bare. The literal with \x9b is split because the hex escape would otherwise take in the 2
// that follows.
TEST(LogFormat, MessagesCannotDriveTheTerminalOrForgeLines) {
  struct Case {
    std::string msg, want;
  } cases[] = {
      {"invalid URL provided: https://a.example/\x1b[31mred\a",
       "invalid URL provided: https://a.example/\\x1b[31mred\\a"},
      {"value x\n2025/01/31 08:15:42 FATA forged", "value x\\n2025/01/31 08:15:42 FATA forged"},
      {"cr\rtab\tdel\x7f", "cr\\rtab\tdel\\x7f"},  // a tab is mere spacing
      {"c1 \xc2\x9b" "2J and a lone \x9b byte", "c1 \\u009b2J and a lone \\x9b byte"},
      // Everything else stays as written.
      {"ünïcödé \"quoted\" C:\\path k=v", "ünïcödé \"quoted\" C:\\path k=v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatEntry(at(2025, 1, 31, 8, 15, 42), Level::kError, c.msg, {}, false),
              "2025/01/31 08:15:42 ERRO " + c.want);
  }
}

TEST(LogClock, StampsWithThePreciseClock) {
  std::timespec before{};
  // Read before Now(), so that a precise stamp cannot be the earlier of the two unless the clock
  // is set back in between.
  clock_gettime(CLOCK_REALTIME, &before);
  std::timespec stamp = Now();
  // A whole-second clock would read earlier than `before` but for one
  // nanosecond in a billion.
  EXPECT_TRUE(stamp.tv_sec > before.tv_sec || (stamp.tv_sec == before.tv_sec && stamp.tv_nsec >= before.tv_nsec));
}

// Quote adds its quotes even to plain text and doubles backslashes.
TEST(Quote, GoStyleEscapes) {
  EXPECT_EQ(Quote("0 */6 * * *"), "\"0 */6 * * *\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("\x7f"), "\"\\x7f\"");
  EXPECT_EQ(Quote("日本"), "\"日本\"");
}

}  // namespace
}  // namespace brimfetch::common::log
