#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/lines.h"
#include "common/sync.h"
#include "common/text.h"

namespace brimfetch::common {
namespace {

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

TEST(Text, TrimAndFields) {
  EXPECT_EQ(TrimSpace("  \t url \r\n"), "url");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(SplitFields("  --a   b\t\"c d\"  "), (std::vector<std::string>{"--a", "b", "\"c", "d\""}));
  EXPECT_EQ(SplitFields("x\xe2\x80\x83y"), (std::vector<std::string>{"x", "y"}));  // em space
  EXPECT_TRUE(SplitFields(" \t ").empty());
}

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
  EXPECT_EQ(SHAHash(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(SHAHash(std::string(56, 'a')), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(SHAHash(std::string(63, 'a')), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34");
  EXPECT_EQ(SHAHash(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
  EXPECT_EQ(SHAHash(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Error, WrapKeepsCause) {
  Error e = Error::Wrap("error processing u: ", Error::FromErrno(ENOENT, "chdir", "/x"));
  EXPECT_EQ(e.Text(), "error processing u: chdir /x: no such file or directory");
  EXPECT_TRUE(e.Is(ENOENT));
  EXPECT_EQ(e.Code(), ENOENT);
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "chdir /x: no such file or directory");
}

TEST(BoundedQueue, BlocksWhenFullAndDrainsAfterClose) {
  BoundedQueue<int> q(2);
  ASSERT_EQ(q.Push(1), BoundedQueue<int>::PushResult::kPushed);
  ASSERT_EQ(q.Push(2), BoundedQueue<int>::PushResult::kPushed);
  std::stop_source stop;
  std::thread blocked([&] { EXPECT_EQ(q.Push(3, stop.get_token()), BoundedQueue<int>::PushResult::kCancelled); });
  stop.request_stop();
  blocked.join();

  std::thread producer([&] { EXPECT_EQ(q.Push(4), BoundedQueue<int>::PushResult::kPushed); });
  EXPECT_EQ(q.Pop(), 1);  // makes room for the producer
  producer.join();
  q.Close();
  EXPECT_EQ(q.Push(5), BoundedQueue<int>::PushResult::kClosed);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 4);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(Cancellation, DerivedFiresWithParentAndWakesWaits) {
  Canceller parent;
  Canceller child(parent.Token());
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

}  // namespace
}  // namespace brimfetch::common
