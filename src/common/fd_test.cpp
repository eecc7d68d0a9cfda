/*
 * Tests opening, reading and writing on real files in a temporary folder that the fixture makes
 * before a test and deletes after it. One test runs a table of paths through OpenRegularFile, with
 * ReadAll following where the open succeeds; the other writes a file, reads it back under two
 * bounds and follows the descriptor through a move and a close.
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

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "brimfetch-fd-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl must be writable and holds the real name only
    // after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Files, OpenRegularFileRefusesWhatCannotBeReadSafely) {
  const std::string file = dir_ + "/file", fifo = dir_ + "/fifo";
  // The unnamed stream is destroyed at the end of the statement, which flushes the ten bytes
  // before a case opens the file.
  std::ofstream(file) << "0123456789";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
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
    // The bound is inclusive: ten bytes pass with 10 and fail with 9.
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
  // Larger than the 16384-byte buffer in ReadAll, so reading it all back takes at least seven
  // reads.
  const std::string data(100000, 'z');
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.Valid());
    ASSERT_TRUE(WriteAll(fd.Get(), data, file));
  }
  auto fd = OpenForReading(file);
  ASSERT_TRUE(fd);
  auto bounded = ReadAll(fd->Get(), file, data.size() - 1);
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(bounded.error().Is(ErrorKind::kTooLarge));
  // The owner closes: a moved-from owner holds nothing, the new one the descriptor.
  const int raw = fd->Get();
  UniqueFd moved = std::move(*fd);
  EXPECT_FALSE(fd->Valid());
  EXPECT_EQ(moved.Get(), raw);
  moved.Reset();
  // Looks at the raw number, which is conclusive only while no descriptor opened since Reset() has
  // reused it.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  fd = OpenForReading(file);
  ASSERT_TRUE(fd);
  auto all = ReadAll(fd->Get(), file, data.size());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, data);
}

}  // namespace
}  // namespace brimfetch::common
