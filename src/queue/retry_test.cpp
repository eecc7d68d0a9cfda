// The retry policy: the waits between runs, which failures are final, which
// block a task runs under, and the settings the checks refuse.
#include "queue/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace brimfetch::queue {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Each row runs through both overloads: fixed jitters pin the exact bounds, then random draws must
// stay within them. In the third row two doublings take 30s to 120s, and a tenth more makes 132s.
TEST(RetryWait, DoublesUpToTheCapWithAtMostATenthMore) {
  const struct {
    int64_t n;
    nanoseconds backoff, cap;
    nanoseconds least, most;  // with no jitter and with the most
  } cases[] = {
      {1, 30s, 1h, 30s, 33s},
      {2, 30s, 1h, 60s, 66s},
      {3, 30s, 1h, 120s, 132s},
      {8, 30s, 1h, 3600s, 3960s},    // 30s × 128 is past the hour
      {200, 30s, 1h, 3600s, 3960s},  // far past: no overflow
      {1, 200ms, 1s, 200ms, 220ms},
      {4, 200ms, 1s, 1s, 1100ms},
      {1, 2h, 1h, 1h, 66min},  // a backoff beyond the cap waits the cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " backoff=" << c.backoff.count() << " cap=" << c.cap.count());
    EXPECT_EQ(RetryWait(c.n, c.backoff, c.cap, 0.0), c.least);
    EXPECT_EQ(RetryWait(c.n, c.backoff, c.cap, 1.0), c.most);
    // Half the jitter adds a twentieth, 31.5s for the first row, so the result must lie strictly
    // between the bounds.
    const nanoseconds mid = RetryWait(c.n, c.backoff, c.cap, 0.5);
    EXPECT_GT(mid, c.least);
    EXPECT_LT(mid, c.most);
    RetryPolicy p;
    p.backoff = c.backoff;
    p.maxBackoff = c.cap;
    // The jitter is drawn inside this overload and cannot be set here, so repeated draws are held
    // to the range instead of one value.
    for (int i = 0; i < 50; ++i) {
      const nanoseconds random = RetryWait(c.n, p);
      EXPECT_GE(random, c.least);
      EXPECT_LE(random, c.most);
    }
  }
}

// Either list is enough by itself: 101 is final with an empty reason, and a listed text is final
// although exit status 1 is not listed.
TEST(RetryPolicy, PermanentByExitStatusOrReasonText) {
  RetryPolicy p;
  p.permanentExit = {2, 101};
  p.permanent = {"HTTP Error 404", "Unsupported URL"};
  const struct {
    int exit;
    const char* reason;
    bool permanent;
  } cases[] = {
      {2, "anything", true},
      {101, "", true},
      {1, "ERROR: HTTP Error 404: Not Found", true},
      {1, "ERROR: Unsupported URL: https://x", true},
      {1, "ERROR: HTTP Error 503", false},
      {-1, "killed by SIGKILL", false},  // no exit status matches a signal
      {1, "http error 404", false},      // texts match as written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.exit << " " << c.reason);
    EXPECT_EQ(IsPermanent(p, c.exit, c.reason), c.permanent);
  }
  EXPECT_FALSE(IsPermanent(RetryPolicy{}, 2, "HTTP Error 404")) << "nothing is permanent without a list";
}

TEST(RetryPolicy, WrittenBlockParsedWithDefaultsForWhatIsLeftOut) {
  config::RetryConfig block;
  // PolicyOf does not read Set; PolicyFor and CheckRetry do, before they use a block.
  block.Set = true;
  block.Attempts = 4;
  // MaxBackoff stays unwritten, so the default expected below shows that each key falls back on
  // its own.
  block.Backoff = "1m30s";
  block.Permanent = {"", "gone"};
  const RetryPolicy p = PolicyOf(block);
  EXPECT_EQ(p.attempts, 4);
  EXPECT_EQ(p.backoff, 90s);
  EXPECT_EQ(p.maxBackoff, kDefaultMaxBackoff);
  EXPECT_EQ(p.permanent, std::vector<std::string>{"gone"}) << "an empty text would match every reason";
  EXPECT_EQ(PolicyOf(config::RetryConfig{}).attempts, 1) << "no block: no retry";
}

// A mapping's own block wins for the tasks it gives its tool; every other
// task takes the global block.
TEST(RetryPolicy, MappingBlockElseGlobal) {
  // The global block and the video mapping differ in their attempts, 2 against 5, so the count
  // alone shows which block was chosen.
  config::Config cfg;
  cfg.Tools.Default = "plain";
  cfg.Retry.Set = true;
  cfg.Retry.Attempts = 2;
  config::ToolMapping video;
  video.Domain = "video.example";
  video.Tool = "vid";
  video.Retry.Set = true;
  video.Retry.Attempts = 5;
  config::ToolMapping music;
  music.Domain = "music.example";
  music.Tool = "mus";  // no block of its own
  cfg.Tools.Map = {video, music};
  // PolicyFor reads only the URL and the tool of a task, so the other fields can keep their
  // defaults.
  auto task = [](std::string url, std::string tool) {
    process::Task t;
    t.URL = std::move(url);
    t.Tool = std::move(tool);
    return t;
  };
  // The www host still resolves to the mapping written for video.example.
  EXPECT_EQ(PolicyFor(cfg, task("https://www.video.example/a", "vid")).attempts, 5);
  EXPECT_EQ(PolicyFor(cfg, task("https://music.example/a", "mus")).attempts, 2);
  // No mapping covers this host, so the global block applies.
  EXPECT_EQ(PolicyFor(cfg, task("https://elsewhere.example/a", "plain")).attempts, 2);
  // A submission that named another tool for the mapping's domain.
  EXPECT_EQ(PolicyFor(cfg, task("https://video.example/a", "other")).attempts, 2);
}

// Every row puts its values in one block, either the global one or that of the second mapping, and
// expects the full path of the first wrong key. Zero attempts and empty durations pass, as
// settings left out.
TEST(RetryPolicy, ChecksNameTheWrongKey) {
  const struct {
    const char* key;
    int64_t attempts;
    const char* backoff;
    const char* max;
    const char* want;  // the key refused; "" for none
  } cases[] = {
      {"retry", 3, "30s", "1h", ""},
      {"retry", 0, "", "", ""},
      {"retry", -1, "", "", "retry.attempts"},
      {"retry", 3, "soon", "", "retry.backoff"},
      {"retry", 3, "-5s", "", "retry.backoff"},
      {"retry", 3, "", "0s", "retry.max_backoff"},
      {"map", 3, "1x", "", "tools.map[1].retry.backoff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " " << c.attempts << " " << c.backoff << " " << c.max);
    config::Config cfg;
    // Two mappings, with the values in the second, prove that the reported index is the block's
    // own position; the first stays unset and is skipped.
    cfg.Tools.Map.resize(2);
    config::RetryConfig& r = std::string(c.key) == "retry" ? cfg.Retry : cfg.Tools.Map[1].Retry;
    // Without this CheckRetry would skip the block and the bad values would pass.
    r.Set = true;
    r.Attempts = c.attempts;
    r.Backoff = c.backoff;
    r.MaxBackoff = c.max;
    const auto bad = CheckRetry(cfg);
    if (std::string(c.want).empty()) {
      // The streamed text is evaluated only when the expectation fails, that is when bad holds a
      // value.
      EXPECT_FALSE(bad.has_value()) << bad->error.Text();
    } else {
      // ASSERT leaves the test here when nothing was refused, before the lines below read the
      // empty optional.
      ASSERT_TRUE(bad.has_value());
      EXPECT_EQ(bad->key, c.want);
      EXPECT_NE(bad->error.Text().find(c.want), std::string::npos) << bad->error.Text();
    }
  }
}

// The 31400ms row stands for a wait with jitter: from a second up the fraction is dropped, while
// 200ms keeps its milliseconds. 3725s splits into 3600 + 2 × 60 + 5, hence 1h2m5s.
TEST(RetryPolicy, WaitTextReadsLikeAWrittenDuration) {
  const struct {
    nanoseconds wait;
    const char* text;
  } cases[] = {{200ms, "200ms"}, {30s, "30s"}, {31400ms, "31s"}, {90s, "1m30s"}, {1h, "1h0m0s"}, {3725s, "1h2m5s"}};
  for (const auto& c : cases) EXPECT_EQ(WaitText(c.wait), c.text);
}

}  // namespace
}  // namespace brimfetch::queue
