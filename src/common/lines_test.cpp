/*
 * Feeds LineReader and TrimmedLines through pipes and compares the lines, errors and line numbers
 * that come out. The helper readAll does a whole run with a writer thread for the table and limit
 * tests; the stop and trimming tests set up their own pipe, because one needs it idle and the
 * other wants the number after each line.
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

// The content is written from a second thread because a pipe holds a limited amount: with a large
// input, writing it all before reading would block forever. The write end is closed after the last
// byte, which the reader sees as end of input.
std::vector<std::string> readAll(const std::string& content, std::optional<Error>* err = nullptr) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < content.size()) {
      ssize_t n = ::write(fds[1], content.data() + off, content.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  LineReader r(fds[0]);
  std::vector<std::string> lines;
  std::string_view line;
  while (r.Next(line)) lines.emplace_back(line);
  // Drain what the reader left so the writer can finish.
  char buf[4096];
  while (::read(fds[0], buf, sizeof buf) > 0) {
  }
  writer.join();
  ::close(fds[0]);
  if (err != nullptr) *err = r.Err();
  return lines;
}

TEST(LineReader, LineEnds) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nlast", {"a", "last"}},
      {"a\n\n\nb", {"a", "", "", "b"}},
      {"cr\r", {"cr"}},
      {"mid\rdle\n", {"mid\rdle"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.in), c.want) << c.in;
}

TEST(LineReader, Limit) {
  // With 65536 here, the long line is 65535 letters plus its line end, and "first" must be moved
  // out of the buffer before it fits.
  const size_t max = LineReader::kBufferSize;
  std::optional<Error> err;
  // A line and its "\n" fill the buffer exactly: fine.
  auto lines = readAll("first\n" + std::string(max - 1, 'x') + "\nafter\n", &err);
  EXPECT_FALSE(err.has_value());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size(), max - 1);

  // One byte more: reading stops after the lines before it.
  lines = readAll("first\n" + std::string(max, 'x') + "\nafter\n", &err);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "token too long");
  EXPECT_EQ(lines, std::vector<std::string>{"first"});

  // A last line without line end must be shorter than the buffer.
  lines = readAll(std::string(max - 1, 'y'), &err);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(lines.size(), 1u);
  // A full buffer is refused before another read could report the end of input; with 65535 letters
  // one free byte is left for that read.
  lines = readAll(std::string(max, 'y'), &err);
  EXPECT_TRUE(err.has_value());
  EXPECT_TRUE(lines.empty());
}

TEST(LineReader, StopEndsAWaitForInput) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "a\n", 2), 2);
  std::stop_source stop;
  LineReader reader(p[0], stop.get_token());
  std::string_view line;
  ASSERT_TRUE(reader.Next(line));
  EXPECT_EQ(line, "a");
  // The pipe stays open and idle: only the stop can end the next wait.
  std::thread stopper([&] { stop.request_stop(); });
  // The stop may come before or during the wait; either way Next() returns false.
  EXPECT_FALSE(reader.Next(line));
  stopper.join();
  ASSERT_TRUE(reader.Err().has_value());
  EXPECT_TRUE(reader.Err()->Is(ECANCELED));
  close(p[0]);
  close(p[1]);
}

TEST(TrimmedLines, SkipsBlankLinesAndKeepsLineNumbers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "  a \r\n\n \t \nb\n\xc2\xa0\n c";
  // The text is short enough for the pipe to take at once, so no writer thread is needed.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  TrimmedLines lines(fds[0]);
  std::vector<std::pair<std::string, size_t>> got;
  std::string_view line;
  while (lines.Next(line)) got.emplace_back(line, lines.LineNumber());
  ::close(fds[0]);
  EXPECT_FALSE(lines.Err().has_value());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, size_t>>{{"a", 1}, {"b", 4}, {"c", 6}}));
}

}  // namespace
}  // namespace brimfetch::common
