// Automatic retry end to end through the real daemon: a task that fails
// runs again after its backoff under the same id, a permanent failure does
// not, a waiting task survives kill -9 of the daemon, and a cancel ends it.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds kBound = 60s;

class RetryE2E : public ::testing::Test {
 protected:
  RetryE2E() : tools(dir.path()), sock(dir / "d.sock"), cfgFile(dir / "config.yaml") {
    MakeDirs(dir / "home");
    MakeDirs(dir / "output");
    MakeDirs(dir / "runs");
    // Notes the start of every run per URL (ns since the epoch), then fails
    // as the URL says: "gone" with a 404 text, "fatal" with exit status 2,
    // "twice" on its first two runs, "once" on its first, "always" always;
    // "hangs" hangs on its first run.
    WriteFile(tools.bin() + "/flaky",
              "#!/bin/sh\nfor a in \"$@\"; do url=$a; done\n"
              "name=$(echo \"$url\" | tr -c 'a-z0-9\\n' '_')\n"
              "date +%s%N >> '" + (dir / "runs") + "/'$name\n"
              "n=$(wc -l < '" + (dir / "runs") + "/'$name)\n"
              "case \"$url\" in\n"
              "  *gone*) echo 'ERROR: HTTP Error 404: Not Found' >&2; exit 1;;\n"
              "  *fatal*) echo 'ERROR: broken beyond repair' >&2; exit 2;;\n"
              "  *twice*) [ \"$n\" -le 2 ] && { echo \"ERROR: try later ($n)\" >&2; exit 1; };;\n"
              "  *once*) [ \"$n\" -le 1 ] && { echo 'ERROR: try later' >&2; exit 1; };;\n"
              "  *always*) echo 'ERROR: try later' >&2; exit 1;;\n"
              "  *hangs*) [ \"$n\" -le 1 ] && { sleep 300 & wait; };;\n"
              "esac\nexit 0\n",
              0755);
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  // `map` goes under tools:, `extra` at the top level.
  std::string Config(const std::string& extra, const std::string& map = "") const {
    return "worker:\n    num: 2\ntools:\n    default: flaky\n" + map + "state:\n    dir: " + (dir / "state") +
           "\nsocket:\n    path: " + sock + "\n" + extra;
  }

  std::unique_ptr<BackgroundRun> Start(const std::string& yaml) {
    WriteFile(cfgFile, yaml);
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", cfgFile}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket ", kBound)) << d->Err();
    return d;
  }

  Json Get(const std::string& target) {
    auto raw = Exchange(sock, Request("GET", target), kBound);
    EXPECT_TRUE(raw.has_value()) << target;
    if (!raw) return {};
    auto a = ParseAnswer(*raw);
    EXPECT_TRUE(a.has_value()) << *raw;
    if (!a) return {};
    return Json::parse(a->body, nullptr, false);
  }

  std::string Metrics() {
    auto raw = Exchange(sock, Request("GET", "/metrics"), kBound);
    EXPECT_TRUE(raw.has_value());
    return raw.value_or("");
  }

  // The id of the only task whose URL holds `part`.
  std::string IdOf(const std::string& part) {
    Json list = Get("/v1/tasks?q=" + part);
    EXPECT_EQ(list["tasks"].size(), 1u) << list.dump();
    return list["tasks"].empty() ? std::string() : list["tasks"][0]["id"].get<std::string>();
  }

  void Submit(const std::vector<std::string>& urls) {
    std::string text;
    for (const std::string& u : urls) text += u + "\n";
    const std::string file = dir / ("urls-" + std::to_string(++lists_) + ".txt");
    WriteFile(file, text);
    auto r = RunBrimfetch({"submit", "--config", cfgFile, "--file", file}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The start times of the runs of `url`, oldest first.
  std::vector<int64_t> Runs(const std::string& url) {
    std::string name;
    for (char c : url) name += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
    std::vector<int64_t> out;
    std::ifstream in(dir / ("runs/" + name));
    for (int64_t t = 0; in >> t;) out.push_back(t);
    return out;
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts;
  const std::string sock;
  const std::string cfgFile;
  int lists_ = 0;
};

constexpr const char* kRetry200ms =
    "retry:\n    attempts: 3\n    backoff: 200ms\n    max_backoff: 1h\n";

// Two failures, then a success: three runs of the one task, each after at
// least its doubled backoff, and the attempts and retries counted.
TEST_F(RetryE2E, FailingTaskRunsAgainAfterItsBackoffUntilItSucceeds) {
  auto d = Start(Config(kRetry200ms));
  const std::string url = "https://r.example/twice";
  Submit({url});
  ASSERT_TRUE(d->WaitErr("Finished " + url, 1, kBound)) << d->Err();
  const std::vector<int64_t> runs = Runs(url);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_GE(runs[1] - runs[0], 200'000'000) << "the first wait is the backoff";
  EXPECT_GE(runs[2] - runs[1], 400'000'000) << "the second wait is twice the backoff";

  const std::string id = IdOf("r.example");
  Json task = Get("/v1/tasks/" + id);
  EXPECT_EQ(task["state"], "done") << task.dump();
  EXPECT_EQ(task["attempts"], 3);
  const std::string err = d->Err();
  EXPECT_EQ(LinesWith(err, "WARN retrying " + url + " in ").size(), 2u) << err;
  EXPECT_THAT(err, HasSubstr("attempt=2/3 reason=\"ERROR: try later (1)\""));
  EXPECT_THAT(err, HasSubstr("attempt=3/3 reason=\"ERROR: try later (2)\""));
  EXPECT_EQ(LinesWith(err, "Processing " + url).size(), 3u);
  EXPECT_EQ(LinesWith(err, "Processing " + url + " task=" + id).size(), 3u) << "every run is the same task";
  const std::string metrics = Metrics();
  EXPECT_THAT(metrics, HasSubstr("\nbrimfetch_task_retries_total 2\n"));
  EXPECT_THAT(metrics, HasSubstr("\nbrimfetch_tasks_waiting 0\n"));
  StopCleanly(*d, kBound);
}

// A run that its time limit ended is a failure like any other: the task
// runs again after its backoff, under the same id.
TEST_F(RetryE2E, RunEndedByItsTimeLimitIsRetried) {
  auto d = Start(Config(std::string(kRetry200ms) + "timeout: 1s\n"));
  const std::string url = "https://t.example/hangs";
  Submit({url});
  ASSERT_TRUE(d->WaitErr("Finished " + url, 1, kBound)) << d->Err();
  EXPECT_EQ(Runs(url).size(), 2u);
  const std::string err = d->Err();
  EXPECT_THAT(err, HasSubstr("error processing " + url + ": timed out after 1s tool=flaky"));
  EXPECT_THAT(err, HasSubstr("attempt=2/3 reason=\"timed out after 1s\""));
  Json task = Get("/v1/tasks/" + IdOf("t.example"));
  EXPECT_EQ(task["state"], "done") << task.dump();
  EXPECT_EQ(task["attempts"], 2);
  StopCleanly(*d, kBound);
}

// A failure the policy calls permanent (by exit status or by text) ends the
// task at once; a mapping's block applies to its own domain only, and the
// default is a single run.
TEST_F(RetryE2E, PermanentFailuresAndTasksWithoutRetryRunOnce) {
  auto d = Start(Config(
      "", "    map:\n"
      "        - domain: p.example\n"
      "          tool: flaky\n"
      "          retry:\n"
      "              attempts: 3\n"
      "              backoff: 200ms\n"
      "              permanent_exit: [2]\n"
      "              permanent: [\"HTTP Error 404\"]\n"));
  const std::vector<std::string> urls = {"https://p.example/gone", "https://p.example/fatal",
                                         "https://other.example/always"};
  Submit(urls);
  ASSERT_TRUE(d->WaitErr("tool=flaky took=", 3, kBound)) << d->Err();
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const std::string id = IdOf(url.substr(8));
    Json task = Get("/v1/tasks/" + id);
    EXPECT_EQ(task["state"], "failed") << task.dump();
    EXPECT_EQ(task["attempts"], 1);
    EXPECT_EQ(Runs(url).size(), 1u);
  }
  const std::string err = d->Err();
  EXPECT_THAT(err, HasSubstr("not retrying https://p.example/gone: the failure is permanent"));
  EXPECT_THAT(err, HasSubstr("not retrying https://p.example/fatal: the failure is permanent"));
  EXPECT_THAT(err, Not(HasSubstr("retrying https://other.example")));
  EXPECT_THAT(Metrics(), HasSubstr("\nbrimfetch_task_retries_total 0\n"));
  StopCleanly(*d, kBound);
  for (const std::string& url : urls) EXPECT_EQ(Runs(url).size(), 1u) << url;
}

// kill -9 while a task waits: the next daemon finds it waiting, with its
// due time, and runs it then.
TEST_F(RetryE2E, WaitingTaskSurvivesKillAndRunsAfterTheRestart) {
  const std::string cfg = Config("retry:\n    attempts: 2\n    backoff: 2s\n");
  auto d = Start(cfg);
  const std::string url = "https://k.example/once";
  Submit({url});
  ASSERT_TRUE(d->WaitErr("WARN retrying " + url + " in 2s attempt=2/2", 1, kBound)) << d->Err();
  const std::string id = IdOf("k.example");
  Json waiting = Get("/v1/tasks/" + id);
  EXPECT_EQ(waiting["state"], "waiting") << waiting.dump();
  EXPECT_TRUE(waiting["due"].is_string()) << waiting.dump();
  d->Signal(SIGKILL);
  ASSERT_TRUE(d->Wait(kBound).has_value());
  ASSERT_EQ(Runs(url).size(), 1u) << "killed before the retry was due";

  d = Start(cfg);
  ASSERT_TRUE(d->WaitErr("Finished " + url, 1, kBound)) << d->Err();
  EXPECT_THAT(d->Err(), HasSubstr("1 task(s) wait for their retry"));
  Json done = Get("/v1/tasks/" + id);
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["attempts"], 2);
  const std::vector<int64_t> runs = Runs(url);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_GE(runs[1] - runs[0], 2'000'000'000) << "the restart kept the due time";
  StopCleanly(*d, kBound);
}

// A waiting task is shown with its due time; a cancel ends it for good, and
// a stop keeps the other waiting one in the journal.
TEST_F(RetryE2E, CancelOfAWaitingTaskAndAStopThatKeepsOne) {
  auto d = Start(Config("retry:\n    attempts: 3\n    backoff: 1h\n"));
  Submit({"https://c.example/always/1", "https://c.example/always/2"});
  ASSERT_TRUE(d->WaitErr("WARN retrying https://c.example/always/", 2, kBound)) << d->Err();
  EXPECT_THAT(d->Err(), HasSubstr(" in 1h"));
  const std::string first = IdOf("always/1");
  Json status = Get("/status");
  EXPECT_EQ(status["retry_waiting"], 2) << status.dump();
  ASSERT_EQ(status["retry_due"].size(), 2u) << status.dump();
  EXPECT_TRUE(status["retry_due"][0]["due"].is_string());
  EXPECT_THAT(Metrics(), HasSubstr("\nbrimfetch_tasks_waiting 2\n"));
  auto listed = RunBrimfetch({"tasks", "--config", cfgFile, "--state", "waiting"}, opts);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr(" DUE "));
  EXPECT_THAT(listed.out, HasSubstr(status["retry_due"][0]["due"].get<std::string>())) << listed.out;

  auto cancel = RunBrimfetch({"cancel", "--config", cfgFile, first}, opts);
  ASSERT_EQ(cancel.status, 0) << cancel.err;
  Json ended = Get("/v1/tasks/" + first);
  EXPECT_EQ(ended["state"], "cancelled") << ended.dump();
  EXPECT_THAT(Metrics(), HasSubstr("\nbrimfetch_tasks_waiting 1\n"));
  StopCleanly(*d, kBound);
  EXPECT_THAT(d->Err(), HasSubstr("kept 1 task(s) waiting for their retry in the journal"));

  d = Start(Config("retry:\n    attempts: 3\n    backoff: 1h\n"));
  Json after = Get("/v1/tasks?state=waiting");
  ASSERT_EQ(after["tasks"].size(), 1u) << after.dump();
  EXPECT_EQ(after["tasks"][0]["url"], "https://c.example/always/2");
  EXPECT_EQ(Get("/v1/tasks/" + first)["state"], "cancelled");
  StopCleanly(*d, kBound);
  EXPECT_EQ(Runs("https://c.example/always/1").size(), 1u);
  EXPECT_EQ(Runs("https://c.example/always/2").size(), 1u);
}

}  // namespace
}  // namespace brimfetch::testing
