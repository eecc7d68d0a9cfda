// The daemon's window end to end: /status, /metrics and the status command
// against the real daemon, with tools that hold until the test releases them.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Runs a real daemon process and compares what it reports about itself with a known set of tasks.
// A test writes shell scripts as tools, starts the daemon, submits URLs over its Unix socket and
// waits for the marker file each script leaves before it reads the status or the metrics. Held
// scripts block until Release, so the counts stand still while they are compared. Metrics text
// passes through ParseExposition, which checks its form and returns the samples. The temporary
// directory is the state that test, daemon and tools share, and a test that holds a tool calls
// Release before Stop.
constexpr std::chrono::milliseconds kBound = 30s;

// The samples of a Prometheus text exposition (0.0.4), keyed by
// `name{labels}` as written. Fails the test on any line the format does not
// allow: a sample of an undeclared family, a bad name or label, a counter
// without "_total", histogram buckets that are not cumulative or whose +Inf
// bucket differs from the count.
std::map<std::string, double> ParseExposition(const std::string& text) {
  std::map<std::string, double> samples;
  // Filled while the lines are read, so a family declared further down still counts as undeclared
  // for a sample above it.
  std::map<std::string, std::string> types;
  const std::regex typeLine(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  const std::regex helpLine(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)");
  // Group 1 is the name, group 2 the whole label block with its braces, and the last group the
  // value. The groups between them belong to single labels. regex_match needs the whole line, so
  // trailing text after the value is refused too.
  const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})? (\S+))");
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << "the exposition must end with a line feed";
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, typeLine)) {
      EXPECT_EQ(types.count(m[1]), 0u) << "second TYPE for " << m[1];
      types[m[1]] = m[2];
      if (m[2] == "counter") {
        EXPECT_THAT(std::string(m[1]), ::testing::EndsWith("_total"));
      }
      continue;
    }
    if (std::regex_match(line, m, helpLine)) continue;
    // Blank lines, and TYPE lines with an unknown type, also end up here, because neither pattern
    // above took them.
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not an exposition line: " << line;
      continue;
    }
    std::string name = m[1];
    std::string family = name;
    // Histogram samples carry a suffix their TYPE line lacks: h_bucket, h_sum and h_count all
    // belong to h. The suffix is cut just when the shorter name is declared, so a gauge that
    // happens to end in _count keeps its full name. The size test comes first to keep the
    // subtraction from wrapping.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s = suffix;
      if (family.size() > s.size() && family.compare(family.size() - s.size(), s.size(), s) == 0 &&
          types.count(family.substr(0, family.size() - s.size())) != 0) {
        family = family.substr(0, family.size() - s.size());
      }
    }
    EXPECT_EQ(types.count(family), 1u) << "sample before its TYPE: " << line;
    // Taken from the end, so the number of nested label groups in the pattern does not matter
    // here.
    const std::string value = m[m.size() - 1];
    double v = value == "+Inf" ? INFINITY : value == "-Inf" ? -INFINITY : std::stod(value);
    // Without labels group 2 is unmatched and converts to an empty string, which leaves the bare
    // name as the key. Labels count as written: the same pair in another order would be another
    // series.
    EXPECT_EQ(samples.count(name + std::string(m[2])), 0u) << "duplicate series: " << line;
    samples[name + std::string(m[2])] = v;
  }
  // Histograms: cumulative buckets ending in +Inf, which equals _count.
  for (const auto& [family, type] : types) {
    if (type != "histogram") continue;
    // Below any count, so a first bucket of 0 passes the comparison.
    double previous = -1;
    bool sawInf = false;
    for (const auto& [key, v] : samples) {
      if (key.rfind(family + "_bucket{", 0) != 0) continue;
      if (key.find("le=\"+Inf\"") != std::string::npos) {
        sawInf = true;
        // The count is looked up by its bare name, which suits a histogram whose one label is le.
        // A missing count is inserted as 0; inserting into a std::map leaves the iterators of this
        // loop valid.
        EXPECT_EQ(v, samples[family + "_count"]) << family;
      }
    }
    EXPECT_TRUE(sawInf) << family;
    // Keys sort as text, not by bound: order the finite bounds numerically.
    std::vector<std::pair<double, double>> buckets;
    // As text, le="10" comes before le="2" and "+Inf" before any digit, so comparing neighbours in
    // map order would report false drops.
    for (const auto& [key, v] : samples) {
      std::smatch b;
      // The backslash before the last quote keeps the raw string open: a closing parenthesis
      // followed directly by a quote would end it there. To the regex it is still a plain quote.
      static const std::regex le(R"(le="([^"]+)\")");
      if (key.rfind(family + "_bucket{", 0) == 0 && std::regex_search(key, b, le)) {
        buckets.emplace_back(b[1] == "+Inf" ? INFINITY : std::stod(b[1]), v);
      }
    }
    // Pairs compare by bound first, and infinity sorts last, so the +Inf bucket is also held
    // against the largest finite one.
    std::sort(buckets.begin(), buckets.end());
    for (const auto& [bound, count] : buckets) {
      EXPECT_GE(count, previous) << family << " bucket le=" << bound;
      previous = count;
    }
  }
  return samples;
}

// EXPECT_NONFATAL_FAILURE wants exactly one failure with the given text, so each input breaks a
// single rule and is valid otherwise.
TEST(ExpositionParser, RejectsWhatTheFormatForbids) {
  EXPECT_NONFATAL_FAILURE(ParseExposition("a_total 1\n"), "sample before its TYPE");
  EXPECT_NONFATAL_FAILURE(ParseExposition("# TYPE a counter\na 1\n"), "_total");
  EXPECT_NONFATAL_FAILURE(ParseExposition("# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n"), "duplicate");
  EXPECT_NONFATAL_FAILURE(ParseExposition("# TYPE a gauge\na{x=1} 1\n"), "not an exposition line");
  // The +Inf bucket equals h_count (2 and 2), so that check passes. Sorted by bound the counts are
  // 3, then 2, and the second one falls below its predecessor.
  EXPECT_NONFATAL_FAILURE(ParseExposition("# TYPE h histogram\nh_bucket{le=\"1\"} 3\nh_bucket{le=\"+Inf\"} 2\n"
                                          "h_sum 1\nh_count 2\n"),
                          "bucket");
}

// Entries in `dir`.
size_t Count(const std::string& dir) {
  // Hidden files and subdirectories count as well; a missing directory throws.
  auto it = std::filesystem::directory_iterator(dir);
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// Gives each test its own directory: bin holds the tool scripts, started collects one marker per
// tool run, and the file release ends every hold. The daemon runs with this directory as its
// working folder, so a task folder of ./output lies inside it.
class StatusE2E : public ::testing::Test {
 protected:
  StatusE2E() : sock(dir / "d.sock") {
    for (const char* d : {"bin", "home", "output", "started"}) MakeDirs(dir / d);
    opts.env = BaseEnv(dir / "home", dir / "bin");
    opts.cwd = dir.path();
  }

  // A tool that notes its start, holds until the test releases it, writes
  // `err` to standard error and exits with `status`.
  void Tool(const std::string& name, int status, const std::string& err = "", bool hold = true) {
    // `$$` stands outside the single quotes, so the shell puts in its process ID and two runs of
    // one tool leave two markers, for example capped-101 and capped-102.
    std::string script = "#!/bin/sh\n: > '" + (dir / "started") + "/" + name + "-'$$\n";
    // One file serves every tool and nothing deletes it, so tools that start after the release do
    // not hold either.
    if (hold) script += "while [ ! -e '" + (dir / "release") + "' ]; do sleep 0.02; done\n";
    // The extra line comes first, so a reason taken from the start of the output would not match
    // `err`. The text sits in single quotes and must not contain one.
    if (!err.empty()) script += "echo 'noise before' >&2\necho '" + err + "' >&2\n";
    script += "exit " + std::to_string(status) + "\n";
    WriteFile(dir / ("bin/" + name), script, 0755);
  }

  // `socketExtra`: more lines of the socket section.
  std::unique_ptr<BackgroundRun> Start(const std::string& body, const std::string& socketExtra = "") {
    // `body` must end with a line feed and have no socket section of its own; `socketExtra` needs
    // the four-space indent of that section.
    WriteFile(dir / "config.yaml", body + "socket:\n    path: " + sock + "\n" + socketExtra);
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", dir / "config.yaml"}, opts);
    // Waiting for this line keeps the first request from racing the creation of the socket. It is
    // an EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket " + sock, kBound)) << d->Err();
    return d;
  }

  void Submit(const std::string& url) {
    // The URL is pasted in unescaped, so it must hold no quotes or backslashes. A failed ASSERT
    // below leaves just this helper; the test goes on.
    auto a = Get("POST", "/submit", "{\"url\":\"" + url + "\"}");
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->statusLine, "HTTP/1.1 200 OK") << a->body;
  }

  std::optional<Answer> Get(const std::string& method, const std::string& target, const std::string& body = "") {
    auto raw = Exchange(sock, Request(method, target, body), kBound);
    return raw ? ParseAnswer(*raw) : std::nullopt;
  }

  Json Status() {
    auto a = Get("GET", "/status");
    EXPECT_TRUE(a.has_value());
    // Without an answer the caller gets a null document, after the failure above has been
    // recorded.
    if (!a) return Json();
    EXPECT_EQ(a->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(a->headers["content-type"], "application/json");
    return Json::parse(a->body);
  }

  bool WaitStarted(size_t n) {
    // Markers stay after a tool exits, so `n` counts all starts since the test began, not the
    // tools running now.
    return WaitInDir(dir / "started", [&] { return Count(dir / "started") >= n; }, kBound);
  }

  void Release() { WriteFile(dir / "release", ""); }

  static void Stop(BackgroundRun& d) { StopCleanly(d, kBound); }

  // Must stay ahead of `sock`, whose initialiser uses it: members are built in the order they are
  // declared.
  TempDir dir;
  RunOptions opts;
  const std::string sock;
};

// Three workers against a cap of one: the second capped URL has to wait although a worker is free,
// which tells the cap apart from the worker count. The hourly job gives a schedule to look at
// without firing during the test.
const char* const kCappedConfig =
    "worker:\n    num: 3\n"
    "tools:\n    default: slow\n    map:\n"
    "        - domain: capped.example\n          tool: capped\n          max_concurrent: 1\n"
    "jobs:\n    - interval: 1h\n      input:\n          url: https://job.example/1\n";

TEST_F(StatusE2E, RunningWaitingJobsAndRecentTasks) {
  Tool("capped", 3, "ERROR: capped.example refused");
  Tool("slow", 4, "slow gave up");
  auto daemon = Start(kCappedConfig);
  const std::time_t before = std::time(nullptr);
  Submit("https://capped.example/1");
  Submit("https://capped.example/2");
  Submit("https://other.example/1");
  // Two starts are all there can be before the release: capped.example/1 and other.example/1 hold,
  // and capped.example/2 waits for the cap. That gives queue 1 and running 2 below.
  ASSERT_TRUE(WaitStarted(2)) << daemon->Err();

  Json s = Status();
  EXPECT_EQ(s["version"], "dev");
  EXPECT_EQ(s["workers"], 3);
  EXPECT_EQ(s["restricted"], false);
  EXPECT_EQ(s["config"]["digest"].get<std::string>().size(), 64u);
  EXPECT_EQ(s["queue"], 1);
  EXPECT_EQ(s["running_count"], 2);
  EXPECT_EQ(s["tools"], Json::parse(R"([{"tool":"capped","cap":1,"running":1,"waiting":1},
                                        {"tool":"slow","cap":null,"running":1,"waiting":0}])"));
  // The order of the running list is left open, and a multiset would still show a task listed
  // twice.
  std::multiset<std::string> running;
  for (const Json& r : s["running"]) {
    running.insert(r["url"].get<std::string>() + " " + r["tool"].get<std::string>());
    EXPECT_EQ(r["folder"], "./output");
    EXPECT_THAT(r["started"].get<std::string>(), ::testing::MatchesRegex("[0-9-]+T[0-9:]+Z"));
  }
  EXPECT_THAT(running, ::testing::UnorderedElementsAre("https://capped.example/1 capped", "https://other.example/1 slow"));
  ASSERT_EQ(s["jobs"].size(), 1u);
  EXPECT_EQ(s["jobs"][0]["index"], 0);
  EXPECT_EQ(s["jobs"][0]["schedule"], "@every 1h");
  EXPECT_TRUE(s["jobs"][0]["last"].is_null());
  EXPECT_TRUE(s["jobs"][0]["last_outcome"].is_null());
  // The next firing is an hour after the start, give or take the test's own time.
  std::tm tm{};
  // strptime sets just the fields it parses, so `tm` starts zeroed. timegm reads the fields as
  // UTC, as the Z says; mktime would apply the local time zone.
  ASSERT_NE(strptime(s["jobs"][0]["next"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
  const std::time_t next = timegm(&tm);
  // `before` was taken after the daemon had started, so the firing may fall slightly short of an
  // hour from it; a minute of slack covers that. The upper limit needs none, as the start cannot
  // lie after the present.
  EXPECT_GE(next, before + 3600 - 60);
  EXPECT_LE(next, std::time(nullptr) + 3600);
  EXPECT_TRUE(s["recent"].empty());

  Release();
  // A task is recorded as finished before its error line is written.
  ASSERT_TRUE(daemon->WaitErr("ERRO error processing https://", 3, kBound)) << daemon->Err();
  // The same pairs as a run's error line: the tool, the time taken, the reason.
  EXPECT_THAT(daemon->Err(), ContainsRegex("ERRO error processing https://capped\\.example/1: exit status 3 "
                                           "tool=[^ ]+ took=[0-9]+\\.[0-9]s "
                                           "reason=\"ERROR: capped\\.example refused\"\n"));
  Json done = Status();
  ASSERT_EQ(done["recent"].size(), 3u) << done.dump();
  int failures = 0;
  // Tasks of different tools may finish in any order, so each entry is recognised by its tool. Two
  // capped ones out of three leave exactly one for slow.
  for (const Json& t : done["recent"]) {
    EXPECT_EQ(t["outcome"], "failure");
    EXPECT_EQ(t["folder"], "./output");
    EXPECT_GE(t["duration_seconds"].get<double>(), 0);
    EXPECT_TRUE(t["signal"].is_null());
    if (t["tool"] == "capped") {
      ++failures;
      EXPECT_EQ(t["exit_status"], 3);
      EXPECT_EQ(t["reason"], "ERROR: capped.example refused");
      EXPECT_THAT(t["error"].get<std::string>(), HasSubstr("exit status 3"));
    } else {
      EXPECT_EQ(t["exit_status"], 4);
      EXPECT_EQ(t["reason"], "slow gave up");
    }
  }
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(done["queue"], 0);
  EXPECT_EQ(done["running_count"], 0);
  Stop(*daemon);
}

// A single worker makes tasks run strictly one after another. The job fires every second on a file
// that does not exist, so it yields input errors and adds no tasks.
const char* const kSequenceConfig =
    "worker:\n    num: 1\n"
    "tools:\n    default: ok\n    map:\n"
    "        - domain: bad.example\n          tool: bad\n"
    "        - domain: gate.example\n          tool: gate\n"
    "jobs:\n    - occurrence: \"@every 1s\"\n      input:\n          file: /nonexistent/urls.txt\n";

TEST_F(StatusE2E, MetricsAfterAKnownSequence) {
  Tool("ok", 0, "", false);
  Tool("bad", 3, "bad thing", false);
  Tool("gate", 0);
  auto daemon = Start(kSequenceConfig);
  // One worker: once the gate has started, everything before it has finished.
  for (const char* url : {"https://a.example/1", "https://a.example/2", "https://bad.example/1", "https://gate.example/1"}) {
    Submit(url);
  }
  // Neither a URL nor a file: this is the one submission counted under status 400.
  auto refused = Get("POST", "/submit", "{}");
  ASSERT_TRUE(refused.has_value());
  // Two runs of ok, one of bad and one of gate make four markers, and the gate is last in the
  // queue.
  ASSERT_TRUE(WaitStarted(4)) << daemon->Err();
  ASSERT_TRUE(daemon->WaitForErrLine("error reading job input", kBound)) << daemon->Err();
  // A broken file is refused by the reload.
  const std::string good = ReadFile(dir / "config.yaml");
  WriteFile(dir / "config.yaml", "tools: [\n");
  ASSERT_TRUE(daemon->WaitForErrLine("failed to reload config", kBound)) << daemon->Err();

  auto a = Get("GET", "/metrics");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  auto m = ParseExposition(a->body);
  // Values that cannot move while the gate holds: 2 ok and 1 bad finished make 3 durations, and
  // the gate is the 1 still running. Job firings keep growing, so they are checked apart with a
  // lower limit.
  struct Want {
    std::string series;
    double value;
  } wants[] = {
      {R"(brimfetch_tasks_started_total{tool="ok"})", 2},
      {R"(brimfetch_tasks_started_total{tool="bad"})", 1},
      {R"(brimfetch_tasks_started_total{tool="gate"})", 1},
      {R"(brimfetch_tasks_finished_total{tool="ok",outcome="success"})", 2},
      {R"(brimfetch_tasks_finished_total{tool="bad",outcome="failure"})", 1},
      {"brimfetch_tasks_running", 1},
      {"brimfetch_tasks_queued", 0},
      {"brimfetch_task_duration_seconds_count", 3},
      {R"(brimfetch_task_duration_seconds_bucket{le="+Inf"})", 3},
      {R"(brimfetch_task_duration_seconds_bucket{le="21600"})", 3},
      {R"(brimfetch_submissions_total{status="200"})", 4},
      {R"(brimfetch_submissions_total{status="400"})", 1},
      {R"(brimfetch_reloads_total{outcome="failure"})", 1},
  };
  for (const Want& w : wants) {
    // Presence comes first, because m[...] inserts 0 for a missing series and
    // brimfetch_tasks_queued, expected to be 0, would then pass unnoticed.
    ASSERT_EQ(m.count(w.series), 1u) << w.series << "\n" << a->body;
    EXPECT_EQ(m[w.series], w.value) << w.series;
  }
  // An outcome that has not happened yet has no series at all, rather than one at 0.
  EXPECT_EQ(m.count(R"(brimfetch_tasks_finished_total{tool="gate",outcome="success"})"), 0u);
  EXPECT_EQ(m.count(R"(brimfetch_task_duration_seconds_bucket{le="1"})"), 1u);
  EXPECT_GE((m[R"(brimfetch_job_firings_total{job="0",outcome="input_error"})"]), 1);
  EXPECT_GT(m["brimfetch_start_time_seconds"], 0);

  // The same sequence in the status document: oldest last, successes without a reason.
  Json s = Status();
  ASSERT_EQ(s["recent"].size(), 3u);
  // Newest first: bad.example ran after the two successes, and the held gate is not among the
  // finished.
  EXPECT_EQ(s["recent"][0]["url"], "https://bad.example/1");
  EXPECT_EQ(s["recent"][0]["reason"], "bad thing");
  EXPECT_EQ(s["recent"][1]["outcome"], "success");
  EXPECT_EQ(s["recent"][1]["exit_status"], 0);
  EXPECT_FALSE(s["recent"][1].contains("reason"));
  EXPECT_EQ(s["jobs"][0]["last_outcome"], "input_error");
  EXPECT_FALSE(s["jobs"][0]["last"].is_null());
  Release();
  WriteFile(dir / "config.yaml", good);
  Stop(*daemon);
}

TEST_F(StatusE2E, StatusCommandSummaryJsonAndNoDaemon) {
  Tool("ok", 0, "", false);
  Tool("gate", 0);
  auto daemon = Start(kSequenceConfig);
  Submit("https://gate.example/held");
  ASSERT_TRUE(WaitStarted(1)) << daemon->Err();
  const std::vector<std::string> base = {"status", "--config", dir / "config.yaml"};

  auto human = RunBrimfetch(base, opts);
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_THAT(human.out, HasSubstr("workers 1, running 1, waiting 0\n"));
  // The gate has no max_concurrent, hence the dash, followed by one running and none waiting.
  EXPECT_THAT(human.out, ::testing::ContainsRegex("\n  gate +- +1 +0\n"));
  EXPECT_THAT(human.out, ::testing::ContainsRegex("\n  [0-9T:Z-]+ +gate +https://gate.example/held +"));
  EXPECT_THAT(human.out, ::testing::ContainsRegex("\n  0 +@every 1s +[0-9T:Z-]+ +"));

  std::vector<std::string> args = base;
  args.push_back("--json");
  auto raw = RunBrimfetch(args, opts);
  EXPECT_EQ(raw.status, 0) << raw.err;
  Json doc = Json::parse(raw.out);
  EXPECT_EQ(doc["running"][0]["url"], "https://gate.example/held");
  Release();
  Stop(*daemon);

  // No daemon: the same words as submit.
  for (auto extra : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    auto none = RunBrimfetch(a, opts);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_THAT(none.err, HasSubstr("FATA cannot reach daemon at " + sock + " (is it running?): get http://unix/status: "));
  }
}

TEST_F(StatusE2E, AnotherAccountSeesCountsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
  // The other account must be able to enter the directory to read the configuration and reach the
  // socket.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  Tool("ok", 0, "", false);
  // The reason contains a path under the test directory, so a restricted answer that passed it on
  // would fail the path check below.
  Tool("bad", 3, "secret detail in " + (dir / "output"), false);
  Tool("gate", 0);
  // A user's daemon serves another account only when its allow list names it.
  auto daemon = Start(kSequenceConfig, "    allow:\n        users: [nobody]\n");
  Submit("https://bad.example/private-1");
  Submit("https://gate.example/private-2");
  // With one worker, the start of the gate means that bad has ended, which fixes recent_count at 1
  // and running_count at 1.
  ASSERT_TRUE(WaitStarted(2)) << daemon->Err();

  RunOptions nobody = opts;
  nobody.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto r = RunBrimfetch({"status", "--json", "--config", dir / "config.yaml"}, nobody);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("private")));
  EXPECT_THAT(r.out, Not(HasSubstr(dir.path())));
  Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["restricted"], true);
  EXPECT_EQ(doc["running_count"], 1);
  EXPECT_EQ(doc["recent_count"], 1);
  // The lists are left out entirely; an empty one would fail here as well.
  EXPECT_FALSE(doc.contains("running"));
  EXPECT_FALSE(doc.contains("recent"));
  EXPECT_EQ(doc["tools"][0]["tool"], "gate");
  // The owner still sees everything.
  EXPECT_EQ(Status()["running"][0]["url"], "https://gate.example/private-2");
  Release();
  Stop(*daemon);
}

}  // namespace
}  // namespace brimfetch::testing
