/*
 * Checks how YAML text becomes a Config: which field receives a value, what absent and null keys
 * leave behind, and how errors are worded and placed. The tests go through the local decode()
 * helper, which hands the text to decodeYAML with a new Config, so no settings carry over from one
 * case to the next. Tests that expect success assert the result before reading fields from it.
 * Many failure tests compare message text, so a reworded error or a shifted column breaks them.
 * One test also runs InspectConfig on the same input, to show that keys skipped by the decoder are
 * still named there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/internal.h"

namespace brimfetch::config {
namespace {

using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;

// Joins decodeYAML's status and output parameter into one Result, so a test can check and read a
// single value. The error is passed on unaltered, which lets tests compare its text exactly.
common::Result<Config> decode(const std::string& text) {
  Config cfg;
  // On failure the partly filled cfg is dropped; callers see either a whole Config or an error.
  if (auto st = decodeYAML(text, cfg); !st) return common::Fail(st.error());
  return cfg;
}

TEST(ConfigDecode, EveryFieldInFileOrder) {
  auto cfg = decode(R"(
version: 1.2.3-abc
shared: &noproxy
    url: "off"
jobs:
    - occurrence: "0 */6 * * *"
      input:
          file: /srv/urls.txt
          delay: 5
      output:
          folder: /srv/out
      proxy: *noproxy
      download:
          tool: yt-dlp
          args: -x
    - interval: 1h30m
      input:
          url: https://example.com/a
proxy:
    url: http://proxy:3128
worker:
    num: 4
logging:
    output: true
    error: false
tools:
    default: gallery-dl
    map:
        - domain: a.example
          tool: t1
          args: --fast
          proxy: "off"
          max_concurrent: 2
        - domain: b.example
          tool: t2
socket:
    path: /tmp/b.sock
)");
  // ASSERT rather than EXPECT: it leaves the test on failure, so the field reads below don't run
  // on a Result that holds an error.
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Version, "1.2.3-abc");
  ASSERT_EQ(cfg->Jobs.size(), 2u);
  const Job& j0 = cfg->Jobs[0];
  EXPECT_EQ(j0.Occurrence, "0 */6 * * *");
  EXPECT_EQ(j0.Interval, "");
  EXPECT_EQ(j0.Input.File, "/srv/urls.txt");
  EXPECT_EQ(j0.Input.Delay, 5);
  EXPECT_EQ(j0.Output.Folder, "/srv/out");
  EXPECT_EQ(j0.Proxy.URL, "off");  // through the alias
  EXPECT_EQ(j0.Download.Tool, "yt-dlp");
  EXPECT_EQ(j0.Download.Args, "-x");
  EXPECT_EQ(cfg->Jobs[1].Interval, "1h30m");
  EXPECT_EQ(cfg->Jobs[1].Input.URL, "https://example.com/a");
  EXPECT_EQ(cfg->Proxy.URL, "http://proxy:3128");
  EXPECT_EQ(cfg->Workers.Num, 4);
  EXPECT_TRUE(cfg->Logging.Output);
  EXPECT_FALSE(cfg->Logging.Error);
  EXPECT_EQ(cfg->Tools.Default, "gallery-dl");
  // The size must be asserted before indexing, because operator[] on a vector does no bounds
  // check.
  ASSERT_EQ(cfg->Tools.Map.size(), 2u);
  EXPECT_EQ(cfg->Tools.Map[0].Domain, "a.example");
  EXPECT_EQ(cfg->Tools.Map[0].Tool, "t1");
  EXPECT_EQ(cfg->Tools.Map[0].Args, "--fast");
  // A mapping's proxy is plain text, whereas a job's proxy is a record with a url key, reached as
  // j0.Proxy.URL.
  EXPECT_EQ(cfg->Tools.Map[0].Proxy, "off");
  EXPECT_EQ(cfg->Tools.Map[0].MaxConcurrent, 2);
  EXPECT_EQ(cfg->Tools.Map[1].Domain, "b.example");
  // An absent max_concurrent reads as 0, so this field alone can't tell a missing key from a
  // written 0.
  EXPECT_EQ(cfg->Tools.Map[1].MaxConcurrent, 0);
  EXPECT_EQ(cfg->Socket.Path, "/tmp/b.sock");
}

TEST(ConfigDecode, QueueKeys) {
  auto cfg = decode(R"(
queue:
    redis: unix:///run/redis/redis.sock
    stream: dl:tasks
    group: dl
    consumer: host-a
    reclaim_after: 90s
    allow_tools: [aria2c, curl]
    ca_file: /etc/redis/ca.pem
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Queue.Redis, "unix:///run/redis/redis.sock");
  EXPECT_EQ(cfg->Queue.Stream, "dl:tasks");
  EXPECT_EQ(cfg->Queue.Group, "dl");
  EXPECT_EQ(cfg->Queue.Consumer, "host-a");
  // Durations stay as text at this stage: 90s is stored as written, not turned into a number of
  // seconds.
  EXPECT_EQ(cfg->Queue.ReclaimAfter, "90s");
  EXPECT_EQ(cfg->Queue.AllowTools, (std::vector<std::string>{"aria2c", "curl"}));
  EXPECT_EQ(cfg->Queue.CaFile, "/etc/redis/ca.pem");

  // Without the key the queue stays on this machine.
  auto local = decode("worker:\n    num: 2\n");
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->Queue.Redis, "");
}

TEST(ConfigDecode, ScalarsAreTakenAsWrittenForText) {
  auto cfg = decode(R"(
version: 1.50
tools:
    default: 7
    map:
        - domain: true
          tool: 0x10
          args: "null"
          proxy: ~
socket:
    path: null
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Going through a floating-point number would lose the trailing zero and give 1.5, so a text
  // field has to take the scalar's source spelling.
  EXPECT_EQ(cfg->Version, "1.50");
  EXPECT_EQ(cfg->Tools.Default, "7");
  ASSERT_EQ(cfg->Tools.Map.size(), 1u);
  EXPECT_EQ(cfg->Tools.Map[0].Domain, "true");
  // The same rule for integers: 0x10 is kept as four characters and not rewritten as 16.
  EXPECT_EQ(cfg->Tools.Map[0].Tool, "0x10");
  EXPECT_EQ(cfg->Tools.Map[0].Args, "null");  // quoted: text, not null
  // An unquoted ~ is a null, which leaves the text empty instead of storing the tilde. The
  // unquoted null under socket behaves the same way.
  EXPECT_EQ(cfg->Tools.Map[0].Proxy, "");
  EXPECT_EQ(cfg->Socket.Path, "");
}

TEST(ConfigDecode, NullsLeaveFieldsEmpty) {
  // The last two lines are comments, so jobs has no value and counts as null. A user who comments
  // out the whole list therefore gets no jobs rather than an error.
  auto cfg = decode(
      "version:\n"
      "proxy: ~\n"
      "worker:\n"
      "    num: null\n"
      "tools:\n"
      "    map:\n"
      "jobs:\n"
      "    # - occurrence: \"@daily\"\n"
      "    #   input:\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Version, "");
  EXPECT_EQ(cfg->Proxy.URL, "");
  EXPECT_EQ(cfg->Workers.Num, 0);
  EXPECT_TRUE(cfg->Tools.Map.empty());
  EXPECT_TRUE(cfg->Jobs.empty());

  // A null list item is still an item.
  auto withItem = decode("jobs:\n    - ~\n");
  // Dropping null items would shift the index of later jobs, and error messages name jobs by
  // index, as in jobs[2].
  ASSERT_TRUE(withItem) << withItem.error().Text();
  EXPECT_EQ(withItem->Jobs.size(), 1u);
}

TEST(ConfigDecode, Booleans) {
  // Three casings are accepted for the words: lower case, capitalised and upper case. The single
  // letter y works in both cases.
  for (const char* word : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"}) {
    auto cfg = decode(std::string("logging:\n    output: ") + word + "\n    error: " + word + "\n");
    ASSERT_TRUE(cfg) << word << ": " << cfg.error().Text();
    EXPECT_TRUE(cfg->Logging.Output) << word;
    EXPECT_TRUE(cfg->Logging.Error) << word;
  }
  for (const char* word : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"}) {
    auto cfg = decode(std::string("logging:\n    error: ") + word + "\n");
    ASSERT_TRUE(cfg) << word << ": " << cfg.error().Text();
    EXPECT_FALSE(cfg->Logging.Error) << word;
  }
  // Mixed casing such as yEs is refused, as is the number 1. The last entry shows that a list
  // holding one valid boolean is not unwrapped.
  for (const char* word : {"maybe", "1", "yEs", "tRUE", "[true]"}) {
    auto cfg = decode(std::string("logging:\n    output: ") + word + "\n");
    ASSERT_FALSE(cfg) << word;
    EXPECT_THAT(cfg.error().Text(), HasSubstr("into bool")) << word;
  }
}

TEST(ConfigDecode, Integers) {
  // The prefixed forms are read in their own base: 0x1f is 16 + 15 = 31, 0o17 is 8 + 7 = 15 and
  // 0b101 is 4 + 1 = 5. Underscores only group digits. The last two entries are the exact limits
  // of int64_t.
  struct Case {
    const char* text;
    int64_t want;
  } good[] = {
      {"7", 7},
      {"+7", 7},
      {"-2", -2},
      {"0", 0},
      {"0x1f", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : good) {
    auto cfg = decode(std::string("worker:\n    num: ") + c.text + "\n");
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Workers.Num, c.want) << c.text;
  }
  // 1.5 is refused rather than truncated, and 9223372036854775808, one past INT64_MAX, is refused
  // rather than wrapped. A quoted 5 is text, so it fails although its characters are digits; 0x
  // fails because no digit follows the prefix.
  for (const char* bad : {"1.5", "abc", "three", "9223372036854775808", "\"5\"", "true", "0x", "[1]",
                          "{a: 1}"}) {
    auto cfg = decode(std::string("worker:\n    num: ") + bad + "\n");
    ASSERT_FALSE(cfg) << bad;
    // Columns count from 1 and point at the value: four spaces plus "num: " take up nine
    // characters, so the value starts at column 10.
    EXPECT_THAT(cfg.error().Text(), HasSubstr("line 2, column 10: cannot unmarshal")) << bad;
    EXPECT_THAT(cfg.error().Text(), HasSubstr("into int64")) << bad;
  }
}

TEST(ConfigDecode, WrongShapesFail) {
  // want is matched as a substring. It names the YAML kind that was found and the type that was
  // needed; for a plain scalar the offending text is quoted as well.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"version: [a, b]\n", "cannot unmarshal !!seq into string"},
      {"jobs:\n    a: 1\n", "cannot unmarshal !!map into []Job"},
      {"jobs: nightly\n", "cannot unmarshal !!str `nightly` into []Job"},
      {"proxy: http://p\n", "cannot unmarshal !!str `http://p` into ProxyConfig"},
      {"tools:\n    map: spot-dl\n", "into []ToolMapping"},
      {"tools:\n    map:\n        - {domain: {a: 1}}\n", "cannot unmarshal !!map into string"},
      {"- a\n- b\n", "cannot unmarshal !!seq into Config"},
      {"jobs:\n    - input: [x]\n", "cannot unmarshal !!seq into InputConfig"},
      {"queue: redis://h:6379/0\n", "into QueueConfig"},
  };
  for (const Case& c : cases) {
    auto cfg = decode(c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_THAT(cfg.error().Text(), StartsWith("yaml: unmarshal errors:\n  line ")) << c.text;
    EXPECT_THAT(cfg.error().Text(), HasSubstr(c.want)) << c.text;
  }
}

// A conversion error doesn't stop decoding: the bad value is recorded and the walk goes on, so one
// run shows three mistakes in three sections. The full text is compared, which also fixes the
// order of the lines and the absence of a trailing newline.
TEST(ConfigDecode, AllConversionErrorsReportedTogether) {
  auto cfg = decode(
      "worker:\n"
      "    num: lots\n"
      "logging:\n"
      "    output: maybe\n"
      "jobs:\n"
      "    - input:\n"
      "          delay: soon\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(),
            "yaml: unmarshal errors:\n"
            "  line 2, column 10: cannot unmarshal !!str `lots` into int64\n"
            "  line 4, column 13: cannot unmarshal !!str `maybe` into bool\n"
            "  line 7, column 18: cannot unmarshal !!str `soon` into int64");
}

// A repeated key is an error rather than last-one-wins. The message gives the position of the
// second key first, then that of the earlier one.
TEST(ConfigDecode, DuplicateKeysFail) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"worker:\n    num: 1\n    num: 2\n",
       "line 3, column 5: mapping key \"num\" already defined at line 2, column 5"},
      {"version: a\nversion: b\n", "line 2, column 1: mapping key \"version\" already defined at line 1"},
      // Unknown keys count too: the mapping itself is malformed.
      {"tools:\n    default: x\nextra: 1\nextra: 2\n", "mapping key \"extra\" already defined"},
      {"jobs:\n    - interval: 1h\n      input: {url: a, url: b}\n", "mapping key \"url\" already defined"},
  };
  for (const Case& c : cases) {
    auto cfg = decode(c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_THAT(cfg.error().Text(), HasSubstr(c.want)) << c.text;
  }
}

// The shape of args picks the field: a scalar goes to Args and a list goes to ArgList. Code that
// reads a tool's arguments has to consider both.
TEST(ConfigDecode, ArgsAsTextOrList) {
  auto cfg = decode(R"(
jobs:
    - download:
          tool: yt-dlp
          args: ["-o", "%(title)s - %(id)s.%(ext)s", 7, ""]
tools:
    map:
        - domain: a
          args: "-f  best"
        - domain: b
          args:
              - --format
              - best audio
        - domain: c
          args: []
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ(cfg->Jobs.size(), 1u);
  EXPECT_EQ(cfg->Jobs[0].Download.Args, "");
  // List items are kept as separate arguments: inner spaces don't split them, the number 7 becomes
  // text, and the empty string keeps its place.
  EXPECT_EQ(cfg->Jobs[0].Download.ArgList,
            (std::vector<std::string>{"-o", "%(title)s - %(id)s.%(ext)s", "7", ""}));
  ASSERT_EQ(cfg->Tools.Map.size(), 3u);
  // The two spaces survive, so no splitting or trimming has happened to the text form yet.
  EXPECT_EQ(cfg->Tools.Map[0].Args, "-f  best");
  EXPECT_TRUE(cfg->Tools.Map[0].ArgList.empty());
  EXPECT_EQ(cfg->Tools.Map[1].ArgList, (std::vector<std::string>{"--format", "best audio"}));
  // An empty list leaves ArgList just as empty as the text form does, so emptiness here doesn't
  // reveal which form was written.
  EXPECT_TRUE(cfg->Tools.Map[2].ArgList.empty());

  auto bad = decode("tools:\n    map:\n        - args: [a, {b: c}]\n");
  ASSERT_FALSE(bad);
  // The position is that of the bad item, not of the list: the bracket opens at column 17, a is at
  // 18 and the inner brace at 21.
  EXPECT_THAT(bad.error().Text(), HasSubstr("line 3, column 21: cannot unmarshal !!map into string"));
}

TEST(ConfigDecode, UnknownKeysIgnoredAtEveryLevel) {
  const std::string text = R"(
input:
    file: /nope.txt
download:
    tool: nope
colour: blue
jobs:
    - interval: 5m
      retries: 3
      input:
          url: https://x
          priority: [1, 2]
worker:
    num: 2
    spare: {a: b}
tools:
    default: yt-dlp
    map:
        - domain: x
          weight: 9
)";
  auto cfg = decode(text);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // The root's input and download belong to no record: the check names them.
  std::vector<std::string> unknown;
  // InspectConfig reads the raw text, not the decoded Config, since ignored keys leave no trace in
  // the latter.
  for (const UnknownKey& u : InspectConfig(text).unknown) unknown.push_back(u.path);
  // A superset match, because the text holds further unknown keys such as colour; the test pins
  // only these two.
  EXPECT_THAT(unknown, IsSupersetOf({"input", "download"}));
  ASSERT_EQ(cfg->Jobs.size(), 1u);
  EXPECT_EQ(cfg->Jobs[0].Input.URL, "https://x");
  EXPECT_EQ(cfg->Workers.Num, 2);
  ASSERT_EQ(cfg->Tools.Map.size(), 1u);
  EXPECT_EQ(cfg->Tools.Map[0].Domain, "x");
}

TEST(ConfigDecode, DestinationsNamesAndShutdown) {
  auto cfg = decode(R"(
output:
    folder: /srv/inbox
folders:
    music: /srv/music
    "7": ./seven
shutdown:
    drain: running
jobs:
    - name: nightly
      interval: 1h
    - interval: 2h
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Output.Folder, "/srv/inbox");
  // Folders is a sorted map, so the file's order is not kept and the comparison doesn't depend on
  // it.
  EXPECT_EQ(cfg->Folders, (std::map<std::string, std::string>{{"music", "/srv/music"}, {"7", "./seven"}}));
  // drain becomes an enum during decoding, so an unknown word fails here, with its position,
  // rather than later.
  EXPECT_EQ(cfg->Shutdown.drain, Drain::kRunning);
  ASSERT_EQ(cfg->Jobs.size(), 2u);
  EXPECT_EQ(cfg->Jobs[0].Name, "nightly");
  EXPECT_EQ(cfg->Jobs[1].Name, "");

  auto absent = decode("tools:\n    default: x\n");
  ASSERT_TRUE(absent);
  // Without a shutdown section the value is kAll, the same as writing "all".
  EXPECT_EQ(absent->Shutdown.drain, Drain::kAll);
  EXPECT_TRUE(absent->Folders.empty());
  EXPECT_EQ(absent->Output.Folder, "");  // the loader fills in ./output
}

TEST(ConfigDecode, RetryBlocksGlobalAndPerMapping) {
  auto cfg = decode(
      "retry:\n"
      "    attempts: 3\n"
      "    backoff: 30s\n"
      "    max_backoff: 1h\n"
      "    permanent_exit: [2, 101]\n"
      "    permanent: [\"HTTP Error 404\", \"Unsupported URL\"]\n"
      "tools:\n"
      "    map:\n"
      "        - domain: a.example\n"
      "          tool: t\n"
      "          retry: {attempts: 5}\n"
      "        - domain: b.example\n"
      "          tool: t\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Set records that a retry block was present, which zero or empty fields alone could not show.
  EXPECT_TRUE(cfg->Retry.Set);
  EXPECT_EQ(cfg->Retry.Attempts, 3);
  EXPECT_EQ(cfg->Retry.Backoff, "30s");
  EXPECT_EQ(cfg->Retry.MaxBackoff, "1h");
  EXPECT_EQ(cfg->Retry.PermanentExit, (std::vector<int64_t>{2, 101}));
  EXPECT_EQ(cfg->Retry.Permanent, (std::vector<std::string>{"HTTP Error 404", "Unsupported URL"}));
  ASSERT_EQ(cfg->Tools.Map.size(), 2u);
  EXPECT_TRUE(cfg->Tools.Map[0].Retry.Set);
  EXPECT_EQ(cfg->Tools.Map[0].Retry.Attempts, 5);
  // The mapping's block gives only attempts, and its Backoff stays empty despite the global 30s.
  // Decoding doesn't merge the two levels, so whoever uses them has to combine them.
  EXPECT_TRUE(cfg->Tools.Map[0].Retry.Backoff.empty());
  EXPECT_FALSE(cfg->Tools.Map[1].Retry.Set);

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"retry:\n    attempts: three\n", "line 2, column 15: cannot unmarshal !!str `three` into int64"},
      {"retry:\n    permanent_exit: 2\n", "line 2, column 21: cannot unmarshal"},
      {"retry:\n    permanent_exit: [x]\n", "line 2, column 22: cannot unmarshal !!str `x` into int64"},
      {"retry: 3\n", "line 1, column 8: cannot unmarshal !!int `3` into RetryConfig"},
  };
  for (const auto& c : bad) {
    auto got = decode(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error)) << c.text;
  }
}

TEST(ConfigDecode, BadDestinationsNamesAndShutdownFailWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"jobs:\n    - name: a\n    - name: b\n    - name: a\n", "line 4, column 7: jobs[2]: job name \"a\" is already used by jobs[0]"},
      {"shutdown:\n    drain: some\n", "line 2, column 12: shutdown.drain \"some\" is neither \"all\" nor \"running\""},
      {"folders:\n    music: /a\n    music: /b\n", "line 3, column 5: mapping key \"music\" already defined at line 2"},
      {"folders:\n    music:\n", "line 2, column 5: folders: \"music\" names no path"},
      {"folders: [/a]\n", "cannot unmarshal !!seq into map[string]string"},
      {"output: /srv\n", "cannot unmarshal !!str `/srv` into OutputConfig"},
  };
  for (const Case& c : cases) {
    auto cfg = decode(c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_THAT(cfg.error().Text(), HasSubstr(c.error)) << c.text;
  }
}

// Blank lines and comments don't make a document, so these streams give the bare text EOF, without
// the "yaml:" prefix of other errors.
TEST(ConfigDecode, StreamWithoutDocumentIsEOF) {
  for (const char* text : {"", "\n\n", "# only a comment\n", "\n  # indented comment\n\n# another\n"}) {
    auto cfg = decode(text);
    ASSERT_FALSE(cfg) << '"' << text << '"';
    EXPECT_EQ(cfg.error().Text(), "EOF");
  }
  // An explicit empty document is a document: it decodes to nothing.
  for (const char* text : {"---\n", "~\n", "# c\n---\n# c\n"}) {
    auto cfg = decode(text);
    ASSERT_TRUE(cfg) << text << ": " << cfg.error().Text();
    EXPECT_TRUE(isEmptyConfig(*cfg));
  }
}

TEST(ConfigDecode, OnlyTheFirstDocumentCounts) {
  // The second document is valid but doesn't override the first, and the third is malformed yet
  // causes no error, so reading has to stop before it gets there.
  auto cfg = decode("tools:\n    default: first\n---\ntools:\n    default: second\n---\n: [ {\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Tools.Default, "first");
}

TEST(ConfigDecode, SyntaxErrorsNamePosition) {
  auto cfg = decode("tools:\n    default: x\n    map: [a, b\n");
  ASSERT_FALSE(cfg);
  // Syntax errors have their own form, with the position straight after "yaml:" and no "unmarshal
  // errors" heading.
  EXPECT_THAT(cfg.error().Text(), StartsWith("yaml: line "));
  EXPECT_THAT(cfg.error().Text(), HasSubstr("column"));

  auto bad = decode("worker:\n  num: 1\n bad: 2\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("yaml: line 3, column"));
}

}  // namespace
}  // namespace brimfetch::config

namespace brimfetch::config {
namespace {

// notify: targets with their lists, and headers kept as written, in order.
TEST(ConfigDecode, NotifyTargets) {
  // The key on is also one of the boolean words, but as a key it must be read as text for the
  // lists below to reach On.
  auto cfg = decode(R"(
notify:
    - name: phone
      on: [failed, started]
      webhook: https://push.example.net/message
      headers:
          X-Token: "0123"
          Accept: text/plain
      format: text
      batch: 1h
      ca_file: /etc/ca.pem
    - on: [done]
      command: [/usr/local/bin/hook, "two words"]
)");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ(cfg->Notify.size(), 2u);
  const NotifyTarget& t = cfg->Notify[0];
  EXPECT_EQ(t.Name, "phone");
  EXPECT_EQ(t.On, (std::vector<std::string>{"failed", "started"}));
  EXPECT_EQ(t.Webhook, "https://push.example.net/message");
  // Headers are a vector of pairs because order matters: a sorted map would put Accept before
  // X-Token. The quoted 0123 keeps its leading zero.
  EXPECT_EQ(t.Headers, (std::vector<std::pair<std::string, std::string>>{{"X-Token", "0123"}, {"Accept", "text/plain"}}));
  EXPECT_EQ(t.Format, "text");
  EXPECT_EQ(t.Batch, "1h");
  EXPECT_EQ(t.CaFile, "/etc/ca.pem");
  EXPECT_EQ(cfg->Notify[1].Command, (std::vector<std::string>{"/usr/local/bin/hook", "two words"}));

  // Header names must be unique even though they are stored as a list. command takes only a list,
  // unlike args, which may also be text. Just the failure is checked here, not the message.
  for (const char* bad : {"notify:\n    - headers:\n          A: x\n          A: y\n",
                          "notify:\n    - headers: [a, b]\n", "notify:\n    - command: /bin/true\n",
                          "notify: {on: done}\n"}) {
    // The assertion below prints no input, so the trace adds the failing text to its output for
    // this iteration.
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode(bad));
  }
}

}  // namespace
}  // namespace brimfetch::config
