/*
 * Checks the shared helpers, largely against real system objects: pipes, temporary files, a FIFO,
 * threads and a bash process. Tables pair an input with its expected result, and a loop runs the
 * cases in turn. Tests of blocking calls use a second thread either to block or to release the
 * other side, so a lost wake-up shows as a hang rather than a failed check. Those threads are
 * joined before the objects they use go away.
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

// Feeds `content` through a pipe and collects the lines LineReader gives. The writing has its own
// thread because a pipe holds a limited number of bytes: a longer text written before the first
// read would block forever. `err`, when given, is overwritten by each call, with nullopt if no
// error occurred.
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
  // Ends once the writer has closed its side; joining before this loop could deadlock on a full
  // pipe.
  while (::read(fds[0], buf, sizeof buf) > 0) {
  }
  writer.join();
  ::close(fds[0]);
  if (err != nullptr) *err = r.Err();
  return lines;
}

TEST(LineReader, LineEnds) {
  using V = std::vector<std::string>;
  // One "\r" before the line end, or at the end of the input, belongs to the line end; inside a
  // line it stays. Empty lines count, but a final "\n" does not start another line.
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
  EXPECT_FALSE(reader.Next(line));
  stopper.join();
  ASSERT_TRUE(reader.Err().has_value());
  // A stop shows as an ECANCELED error, which tells it from the end of input, where Err stays
  // empty.
  EXPECT_TRUE(reader.Err()->Is(ECANCELED));
  close(p[0]);
  close(p[1]);
}

TEST(Text, TrimAndFields) {
  EXPECT_EQ(TrimSpace("  \t url \r\n"), "url");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(TrimSpace("   "), "");
  // Quotes mean nothing here: the quoted "c d" splits at its blank into two fields that keep their
  // quote marks.
  EXPECT_EQ(SplitFields("  --a   b\t\"c d\"  "), (std::vector<std::string>{"--a", "b", "\"c", "d\""}));
  EXPECT_EQ(SplitFields("x\xe2\x80\x83y"), (std::vector<std::string>{"x", "y"}));  // em space
  EXPECT_TRUE(SplitFields(" \t ").empty());
}

// Every quoted word, read back by a real shell, is the text it came from.
TEST(ShellQuote, RoundTripsThroughAShell) {
  // Each pair is a text and its quoted form. Plain characters stay bare, other printable text goes
  // in single quotes, and control or stray bytes switch the whole word to $'...'. In the last case
  // ca 8a is one whole character and stays, so only the 9b after it is escaped.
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
  char tmpl[] = "/tmp/shellquote-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(ShellQuote(text), want);
    // The temporary stream is destroyed at the end of this statement, which writes the file out
    // before bash opens it. printf '%s' adds no line end that would upset the comparison.
    std::ofstream(tmpl) << "printf '%s' " << ShellQuote(text) << "\n";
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

TEST(Paths, CleanDirJoin) {
  // In "/a/./b/../c" the "." goes and ".." cancels "b", giving "/a/c". A ".." with nothing left to
  // cancel stays in a relative path ("a/../.." becomes "..") but is dropped at the root ("/../x"
  // becomes "/x").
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
  EXPECT_EQ(DirPath("/x"), "/");
  EXPECT_EQ(JoinPath("./", "config.yaml"), "config.yaml");
  EXPECT_EQ(JoinPath("/home/u/.config", "brimfetch"), "/home/u/.config/brimfetch");
}

TEST(Exists, MissingVersusPresent) {
  EXPECT_TRUE(Exists("/"));
  EXPECT_FALSE(Exists("/no/such/path/here"));
  // Only "missing" means missing: a file used as a folder counts as there.
  EXPECT_TRUE(Exists("/etc/passwd/child"));
}

TEST(SHAHash, KnownDigest) {
  EXPECT_EQ(SHAHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHAHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Lengths around the padding boundaries (55, 56, 63, 64 bytes) and several blocks.
  EXPECT_EQ(SHAHash("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // SHA-256 pads with at least one marker byte and an 8-byte length: 55 + 1 + 8 fills one 64-byte
  // block exactly, while 56 bytes already need a second block.
  EXPECT_EQ(SHAHash(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(SHAHash(std::string(56, 'a')), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(SHAHash(std::string(63, 'a')), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34");
  EXPECT_EQ(SHAHash(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
  EXPECT_EQ(SHAHash(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Error, WrapKeepsCause) {
  // The wrapper has no errno of its own; Is, Code and Kind find ENOENT by following the cause.
  Error e = Error::Wrap("error processing u: ", Error::FromErrno(ENOENT, "chdir", "/x"));
  EXPECT_EQ(e.Text(), "error processing u: chdir /x: no such file or directory");
  EXPECT_TRUE(e.Is(ENOENT));
  EXPECT_EQ(e.Code(), ENOENT);
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "chdir /x: no such file or directory");
  // The kind comes from the wrapped errno, so callers need not read texts.
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
  EXPECT_EQ(Error::FromErrno(EACCES, "open").Kind(), ErrorKind::kIO);
  EXPECT_EQ(Error("plain").Kind(), ErrorKind::kOther);
  EXPECT_EQ(Error::Wrap("x: ", Error("EOF", ErrorKind::kEndOfInput)).Kind(), ErrorKind::kEndOfInput);
}

TEST(UTF8, DecodeIsStrict) {
  // A `len` of 0 means the decoder refuses the bytes. For c3 a9 the payload bits 0x03 and 0x29
  // join as 0x03 * 64 + 0x29 = 0xE9.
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
    if (c.len > 0) {
      EXPECT_EQ(cp, c.cp) << c.in;
      std::string back;
      AppendUTF8(back, cp);
      EXPECT_EQ(back, c.in);
    }
  }
}

TEST(TrimmedLines, SkipsBlankLinesAndKeepsLineNumbers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "  a \r\n\n \t \nb\n\xc2\xa0\n c";
  // The text is short enough to fit in the pipe, so no writer thread is needed; closing the write
  // end then gives the reader its end of input.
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

// Gives each test a fresh folder of its own and deletes it with its contents afterwards.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so `tmpl` must be writable and holds the real name
    // afterwards.
    std::string tmpl = ::testing::TempDir() + "brimfetch-fd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Files, OpenRegularFileRefusesWhatCannotBeReadSafely) {
  const std::string file = dir_ + "/file", fifo = dir_ + "/fifo";
  std::ofstream(file) << "0123456789";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The file holds 10 bytes, so a bound of 10 passes and 9 fails: the bound is inclusive. A folder
  // counts as a system error (kIO), the FIFO and the device as wrong input (kInvalidArgument).
  struct Case {
    std::string path;
    size_t max;
    std::string error;  // "" for success
    ErrorKind kind;
  } cases[] = {
      {file, 10, "", ErrorKind::kOther},
      {file, 9, "open " + file + ": file too large (more than 9 bytes)", ErrorKind::kTooLarge},
      // A FIFO without a writer would block a plain open forever.
      {fifo, kNoLimit, "open " + fifo + ": not a regular file", ErrorKind::kInvalidArgument},
      {"/dev/zero", kNoLimit, "open /dev/zero: not a regular file", ErrorKind::kInvalidArgument},
      {dir_, kNoLimit, "open " + dir_ + ": is a directory", ErrorKind::kIO},
      {dir_ + "/missing", kNoLimit, "open " + dir_ + "/missing: no such file or directory", ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    auto fd = OpenRegularFile(c.path, c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << fd.error().Text();
      auto text = ReadAll(fd->Get(), c.path, c.max);
      ASSERT_TRUE(text) << text.error().Text();
      EXPECT_EQ(*text, "0123456789");
      continue;
    }
    ASSERT_FALSE(fd) << c.path;
    EXPECT_EQ(fd.error().Text(), c.error);
    EXPECT_EQ(fd.error().Kind(), c.kind) << c.path;
  }
}

TEST_F(Files, ReadAllStopsAtItsBoundAndWriteAllWritesEverything) {
  const std::string file = dir_ + "/out";
  const std::string data(100000, 'z');
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.Valid());
    ASSERT_TRUE(WriteAll(fd.Get(), data, file));
  }
  auto fd = OpenForReading(file);
  ASSERT_TRUE(fd);
  // One byte under the size must fail rather than return a shortened text; the exact size passes
  // below.
  auto bounded = ReadAll(fd->Get(), file, data.size() - 1);
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(bounded.error().Is(ErrorKind::kTooLarge));
  // The owner closes: a moved-from owner holds nothing, the new one the descriptor.
  const int raw = fd->Get();
  UniqueFd moved = std::move(*fd);
  EXPECT_FALSE(fd->Valid());
  EXPECT_EQ(moved.Get(), raw);
  moved.Reset();
  // EBADF from the kernel proves that Reset closed the descriptor. Opening another file before
  // this line could reuse the number and hide that.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  fd = OpenForReading(file);
  ASSERT_TRUE(fd);
  auto all = ReadAll(fd->Get(), file, data.size());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, data);
}

TEST(BoundedQueue, BlocksWhenFullAndDrainsAfterClose) {
  BoundedQueue<int> q(2);
  ASSERT_EQ(q.Push(1), BoundedQueue<int>::PushResult::kPushed);
  ASSERT_EQ(q.Push(2), BoundedQueue<int>::PushResult::kPushed);
  std::stop_source stop;
  // The queue is full, so only the stop can end this push. Its 3 is never stored, as the pops
  // below show: 1, 2, 4.
  std::thread blocked([&] { EXPECT_EQ(q.Push(3, stop.get_token()), BoundedQueue<int>::PushResult::kCancelled); });
  stop.request_stop();
  blocked.join();

  // Either thread may go first: the push waits for the room the pop makes, or finds it already
  // there, and 4 lands behind 2.
  std::thread producer([&] { EXPECT_EQ(q.Push(4), BoundedQueue<int>::PushResult::kPushed); });
  EXPECT_EQ(q.Pop(), 1);  // makes room for the producer
  producer.join();
  // Closing refuses new items but keeps the stored ones; Pop gives nullopt once the closed queue
  // is empty.
  q.Close();
  EXPECT_EQ(q.Push(5), BoundedQueue<int>::PushResult::kClosed);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 4);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(Cancellation, DerivedFiresWithParentAndWakesWaits) {
  Canceller parent;
  Canceller child(parent.Token());
  // Neither wait can succeed in the test's time: the semaphore has no permits and the sleep lasts
  // an hour. Both return false when cancelled.
  Semaphore sem(0);
  std::thread waiter([&] { EXPECT_FALSE(sem.Acquire(child.Token())); });
  std::thread sleeper([&] { EXPECT_FALSE(SleepFor(std::chrono::hours(1), child.Token())); });
  parent.Cancel();
  waiter.join();
  sleeper.join();
  EXPECT_TRUE(child.Cancelled());

  Canceller other;
  Canceller otherChild(other.Token());
  otherChild.Cancel();
  EXPECT_FALSE(other.Cancelled());  // cancelling a child leaves the parent alone
  EXPECT_TRUE(SleepFor(std::chrono::milliseconds(1), other.Token()));
}

TEST(Cancellation, DeadlinesNeverOverflow) {
  using std::chrono::nanoseconds;
  using Clock = std::chrono::steady_clock;
  // A fixed start one hour after the clock's zero makes the limit exact: the maximum minus 1 h,
  // added to `now`, is the last time the clock can hold, and one nanosecond more gives nullopt.
  // From a positive start even the smallest negative span stays in range.
  const Clock::time_point now{std::chrono::hours(1)};
  struct Case {
    nanoseconds d;
    std::optional<Clock::time_point> want;
  } cases[] = {
      {std::chrono::seconds(2), now + std::chrono::seconds(2)},
      {nanoseconds::zero(), now},
      {std::chrono::seconds(-2), now - std::chrono::seconds(2)},
      {nanoseconds::max() - std::chrono::hours(1), Clock::time_point::max()},
      {nanoseconds::max() - std::chrono::hours(1) + nanoseconds(1), std::nullopt},
      {nanoseconds::max(), std::nullopt},
      {nanoseconds::min(), now + nanoseconds::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeadlineAfter(now, c.d), c.want) << c.d.count();
  }
  // A span beyond the clock still waits, until the stop.
  Canceller stop;
  std::thread sleeper([&] { EXPECT_FALSE(SleepFor(nanoseconds::max(), stop.Token())); });
  stop.Cancel();
  sleeper.join();
}

}  // namespace
}  // namespace brimfetch::common
