/*
 * Writes small lists into a temporary folder and reads them back, in turns through ForEachURLChunk
 * or whole through ReadJobInput. The cases cover trimming, early stops, missing input and a line
 * too long to read. AppendURLLines serves as the reference for the error that ForEachURLChunk must
 * give.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <thread>

#include "common/fd.h"
#include "common/log.h"
#include "process/execute.h"
#include "process/input.h"
#include "process/module.h"
#include "process/runner.h"
#include "process/task.h"
#include "support.h"

namespace brimfetch::process {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using V = std::vector<std::string>;

// The lines come in turns of the chunk's size, trimmed and without blanks,
// the last turn shorter; the reader stops when told to, and a bad line ends
// the reading with AppendURLLines' error after the turns before it.
TEST(ForEachURLChunk, TurnsStopsAndBounds) {
  testing::TempDir dir;
  auto chunks = [&](const std::string& text, size_t chunk, size_t stopAfter, std::optional<common::Error>* err) {
    testing::WriteFile(dir / "urls.txt", text);
    auto fd = common::OpenRegularFile(dir / "urls.txt");
    EXPECT_TRUE(fd.has_value());
    std::vector<V> seen;
    *err = ForEachURLChunk(fd->Get(), dir / "urls.txt", chunk, [&](std::vector<std::string>& lines) {
      // A copy is kept because the reader clears its vector after each turn.
      seen.push_back(lines);
      // False ends the reading once `stopAfter` turns have come; the 99 used below is never
      // reached.
      return seen.size() < stopAfter;
    });
    return seen;
  };
  std::optional<common::Error> err;
  // The last line has no newline and still counts, alone in a shorter turn.
  EXPECT_EQ(chunks(" a \n\n\tb\r\nc\nd\ne", 2, 99, &err), (std::vector<V>{{"a", "b"}, {"c", "d"}, {"e"}}));
  EXPECT_FALSE(err.has_value());
  // Four lines fill two turns exactly, and no empty third turn follows.
  EXPECT_EQ(chunks("a\nb\nc\nd\n", 2, 99, &err), (std::vector<V>{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(chunks("a\nb\nc\nd\ne\n", 2, 1, &err), (std::vector<V>{{"a", "b"}}));
  EXPECT_FALSE(err.has_value());
  EXPECT_TRUE(chunks("\n \n", 2, 99, &err).empty());

  // "c" was waiting for its turn to fill when the long line failed, so it is never handed over,
  // unlike the full turn before it.
  EXPECT_EQ(chunks("a\nb\nc\n" + std::string(70000, 'x') + "\nd\n", 2, 99, &err), (std::vector<V>{{"a", "b"}}));
  ASSERT_TRUE(err.has_value());
  std::vector<std::string> appended;
  // A newly opened descriptor starts at the beginning of the file, and the same path is passed so
  // that the texts can match.
  auto fd = common::OpenRegularFile(dir / "urls.txt");
  ASSERT_TRUE(fd.has_value());
  std::optional<common::Error> same = AppendURLLines(fd->Get(), dir / "urls.txt", appended);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(err->Text(), same->Text());
}

TEST(ReadJobInput, Sources) {
  testing::TempDir dir;
  // Lines are trimmed but not checked for being URLs, so "not a url" comes through.
  testing::WriteFile(dir / "urls.txt", "  https://a.example/1 \r\n\n\t\nhttps://a.example/2\nnot a url\n");
  config::Job job;
  job.Input.File = dir / "urls.txt";
  auto [urls, err] = ReadJobInput(job);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(urls, (V{"https://a.example/1", "https://a.example/2", "not a url"}));

  // Input.File is still set here, which shows that the URL wins.
  job.Input.URL = " https://single.example/ ";  // taken as stored, file not read
  auto [single, err2] = ReadJobInput(job);
  EXPECT_EQ(single, V{" https://single.example/ "});
  EXPECT_FALSE(err2.has_value());

  auto [none, err3] = ReadJobInput(config::Job{});
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(err3.has_value());

  config::Job missing;
  missing.Input.File = dir / "absent.txt";
  auto [nothing, openErr] = ReadJobInput(missing);
  EXPECT_TRUE(nothing.empty());
  ASSERT_TRUE(openErr.has_value());
  EXPECT_EQ(openErr->Text(), "open " + (dir / "absent.txt") + ": no such file or directory");

  // The line before the long one is kept; the one after it is never reached.
  testing::WriteFile(dir / "long.txt", "https://a.example/1\n" + std::string(70000, 'x') + "\nhttps://a.example/3\n");
  config::Job longJob;
  longJob.Input.File = dir / "long.txt";
  auto [partial, tooLong] = ReadJobInput(longJob);
  EXPECT_EQ(partial, V{"https://a.example/1"});
  ASSERT_TRUE(tooLong.has_value());
  // The reader's error is passed on as it is, without the path that open errors carry.
  EXPECT_EQ(tooLong->Text(), "token too long");
}

}  // namespace
}  // namespace brimfetch::process
