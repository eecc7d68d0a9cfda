// The example file and a record with every field set, decoded, encoded and
// decoded again: the same record each time.
#include <gtest/gtest.h>

#include <string>

#include "config/encode.h"
#include "config/internal.h"

namespace brimfetch::config {
namespace {

// Uses EXPECT because ASSERT cannot return from a function that yields a value. After a failed
// decode the caller goes on with whatever cfg then holds.
Config decoded(const std::string& text) {
  Config cfg;
  const common::Status st = decodeYAML(text, cfg);
  // The message reads the error only when there is one.
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text()) << "\n" << text;
  return cfg;
}

TEST(ConfigRoundTrip, ExampleFileHoldsItsDocumentedValues) {
  const Config cfg = decoded(exampleConfigText("/run/brimfetch/brimfetch.sock"));
  EXPECT_EQ(cfg.Workers.Num, 3);
  EXPECT_EQ(cfg.Proxy.URL, "");
  EXPECT_FALSE(cfg.Logging.Output);
  EXPECT_FALSE(cfg.Logging.Error);
  EXPECT_EQ(cfg.Socket.Path, "/run/brimfetch/brimfetch.sock");
  EXPECT_EQ(cfg.Tools.Default, "yt-dlp");
  // Must stop the test on another count, since the loop below indexes the four entries of want by
  // the mapping's position.
  ASSERT_EQ(cfg.Tools.Map.size(), 4u);
  const struct {
    const char* domain;
    const char* tool;
    const char* args;
    int64_t max;
  } want[] = {{"spotify.com", "spot-dl", "", 0},
              {"open.spotify.com", "spot-dl", "", 0},
              {"youtube.com", "yt-dlp", "--format bestaudio", 2},
              {"music.youtube.com", "yt-dlp", "", 0}};
  for (size_t i = 0; i < cfg.Tools.Map.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cfg.Tools.Map[i].Domain, want[i].domain);
    EXPECT_EQ(cfg.Tools.Map[i].Tool, want[i].tool);
    EXPECT_EQ(cfg.Tools.Map[i].Args, want[i].args);
    EXPECT_EQ(cfg.Tools.Map[i].MaxConcurrent, want[i].max);
    EXPECT_TRUE(cfg.Tools.Map[i].ArgList.empty());
    EXPECT_EQ(cfg.Tools.Map[i].Proxy, "");
  }
  EXPECT_TRUE(cfg.Jobs.empty());  // the job is only shown, commented out

  const std::string encoded = EncodeYAML(cfg);
  // Compares two encodings rather than the encoding with the example's text, which also holds
  // comments.
  EXPECT_EQ(EncodeYAML(decoded(encoded)), encoded);
}

TEST(ConfigRoundTrip, EveryFieldAndAwkwardTextsSurvive) {
  Config cfg;
  cfg.Version = "1.2.3";
  // Texts that YAML would read as something else unquoted, or that need escapes.
  const std::string awkward[] = {"~",  "null", "yes", "Off", "7",     "0x1F", "1.5",  "-",   "#x", "a: b",
                                 "'q", "\"",   "\\",  "\t",  "a\nb", "\x01", "\x7f", "é€😀", "",   " lead"};
  Job job;
  job.Name = "night: shows";
  job.Occurrence = "TZ=Europe/Berlin 0 */6 * * *";
  // The -5 is the delay, checked again after decoding: a negative number must pass through
  // unchanged.
  job.Input = {"/srv/urls.txt", "https://a.example/x?y=1&z", -5};
  job.Output.Folder = "/srv/down loads";
  job.Proxy.URL = "socks5://127.0.0.1:9050";
  job.Download.Tool = "yt-dlp";
  // The empty last argument must stay an element of the list and not vanish.
  job.Download.ArgList = {"-o", "%(title)s.%(ext)s", ""};
  // The smallest int64_t. It is written as a subtraction because 9223372036854775808 does not fit
  // a signed 64-bit literal.
  job.Priority = -9223372036854775807 - 1;
  job.Once = true;
  cfg.Jobs.push_back(job);
  // Uses an interval and an argument string where the first job has an occurrence and an argument
  // list, so both ways of writing a job are covered.
  Job second;
  second.Interval = "1h30m";
  second.Download.Args = "--quiet --no-progress";
  second.Priority = 12;
  cfg.Jobs.push_back(second);
  cfg.Jobs.emplace_back();  // an empty job stays an empty job
  cfg.Proxy.URL = "http://proxy:3128";
  cfg.Workers.Num = -9223372036854775807 - 1;
  cfg.Logging = {true, false};
  cfg.Tools.Default = "fallback";
  // Each text gets a mapping of its own and fills four fields of it, so one that is quoted wrongly
  // can be found by its index.
  for (const std::string& text : awkward) {
    ToolMapping m;
    m.Domain = text;
    m.Tool = text;
    m.Proxy = text;
    m.Args = text;
    m.MaxConcurrent = 9223372036854775807;
    cfg.Tools.Map.push_back(m);
  }
  // Runs after the loop so that it reaches the last mapping, which then carries the list form in
  // place of the argument string.
  cfg.Tools.Map.back().ArgList = {std::begin(awkward), std::end(awkward)};
  cfg.Tools.Map.back().Args.clear();
  cfg.Socket.Path = "/run/user/1000/b.sock";
  cfg.Socket.MaxURLs = 7;
  cfg.Socket.MaxQueued = 9223372036854775807;
  cfg.State.Dir = "/var/lib/brimfetch";
  cfg.Journal = false;
  // Filled by position, so the order of the members counts. awkward[9] is "a: b" and awkward[2] is
  // "yes".
  cfg.Queue = {"unix:///run/redis/redis.sock", "media:tasks", awkward[9], "host-1", "90s", {}, awkward[2]};
  cfg.Queue.AllowTools = {std::begin(awkward), std::end(awkward)};
  cfg.Output.Folder = "/srv/in box";
  // Keys need quoting as much as values: unquoted, "a: b" would read as a nested mapping and "7"
  // as a number.
  cfg.Folders = {{"music", "/srv/music"}, {"a: b", "~"}, {"7", "yes"}};
  cfg.Shutdown.drain = Drain::kRunning;
  cfg.Retry = {3, "30s", "1h", {2, -1, 9223372036854775807}, {std::begin(awkward), std::end(awkward)}, true};
  // Only the first mapping gets a retry block; the last one stays without, for the check on unset
  // blocks below.
  cfg.Tools.Map.front().Retry = {-4, "", awkward[3], {}, {}, true};
  cfg.Http = {{"[::1]:8484", "127.0.0.1:0"}, {"media.example.org:443"}, "/etc/c.pem", awkward[13], true};

  const std::string encoded = EncodeYAML(cfg);
  const Config back = decoded(encoded);
  // A field that the encoder left out would be missing from both texts and still compare equal, so
  // this alone does not prove that every field survives.
  EXPECT_EQ(EncodeYAML(back), encoded);
  // Spot checks that the comparison above compares what it should.
  ASSERT_EQ(back.Tools.Map.size(), std::size(awkward));
  for (size_t i = 0; i < std::size(awkward); ++i) EXPECT_EQ(back.Tools.Map[i].Tool, awkward[i]);
  EXPECT_EQ(back.Tools.Map.back().ArgList.size(), std::size(awkward));
  EXPECT_EQ(back.Jobs[0].Download.ArgList, job.Download.ArgList);
  EXPECT_EQ(back.Jobs[0].Input.Delay, -5);
  EXPECT_EQ(back.Workers.Num, cfg.Workers.Num);
  EXPECT_FALSE(back.Journal);
  EXPECT_EQ(back.Queue.Group, cfg.Queue.Group);
  EXPECT_EQ(back.Queue.ReclaimAfter, "90s");
  EXPECT_EQ(back.Queue.AllowTools, cfg.Queue.AllowTools);
  EXPECT_EQ(back.Queue.CaFile, cfg.Queue.CaFile);
  EXPECT_EQ(back.Socket.MaxURLs, 7);
  EXPECT_EQ(back.Socket.MaxQueued, cfg.Socket.MaxQueued);
  EXPECT_TRUE(back.Logging.Output);
  EXPECT_EQ(back.Jobs[0].Name, "night: shows");
  EXPECT_EQ(back.Jobs[0].Priority, job.Priority);
  EXPECT_TRUE(back.Jobs[0].Once);
  EXPECT_EQ(back.Jobs[1].Priority, 12);
  EXPECT_FALSE(back.Jobs[1].Once);
  // The empty third job must come back as an entry of its own, with priority 0.
  EXPECT_EQ(back.Jobs[2].Priority, 0);
  EXPECT_EQ(back.Output.Folder, "/srv/in box");
  EXPECT_EQ(back.Folders, cfg.Folders);
  EXPECT_EQ(back.Shutdown.drain, Drain::kRunning);
  EXPECT_EQ(back.Retry, cfg.Retry);
  // The block holds a negative number and empty members, which must come back as they were set.
  EXPECT_EQ(back.Tools.Map.front().Retry, cfg.Tools.Map.front().Retry);
  EXPECT_FALSE(back.Tools.Map.back().Retry.Set) << "an unwritten block stays unset";
  EXPECT_EQ(back.Http, cfg.Http);
}

}  // namespace
}  // namespace brimfetch::config
