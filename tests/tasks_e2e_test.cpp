// The queue as users manage it, end to end through the real daemon and its
// socket: task ids and their history, the listing and its pages, cancel
// (the tool and what it started both end), retry, the pause across a
// restart, and another account's narrower view.
#include <algorithm>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// A ceiling rather than a delay: the waits return as soon as their condition holds, so the long
// value costs time only in a run that fails.
constexpr std::chrono::milliseconds kBound = 60s;

// A default Reply, status 0 with a null body, stands for an exchange that gave no readable answer.
// Since 0 is no HTTP status, the caller's own status check then fails too.
struct Reply {
  int status = 0;
  Json body;
};

// Waits (bounded) until the process `pid` has ended, zombie or reaped.
bool WaitGone(pid_t pid) {
  // The processes waited for are started by the daemon or its tool, so they are not this process's
  // children and waitpid cannot be used. A pidfd works for unrelated processes.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process has already ended and been reaped. Any other failure, such as a kernel
  // without this call, counts as not gone, so the test fails instead of passing by mistake.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // A pidfd turns readable when its process terminates, even before it is reaped. A timeout gives
  // 0 and an error gives -1, and both are reported as still running.
  const bool gone = ::poll(&p, 1, static_cast<int>(kBound.count())) > 0;
  ::close(fd);
  return gone;
}

class TasksE2E : public ::testing::Test {
 protected:
  TasksE2E() : tools(dir.path()), sock(dir / "d.sock"), cfgFile(dir / "config.yaml") {
    tools.Add("fake");
    MakeDirs(dir / "home");
    MakeDirs(dir / "output");
    // The holder script writes its pid files here and HolderPids watches the directory, so it has
    // to exist before a daemon starts.
    MakeDirs(dir / "started");
    // Fails with a reason on standard error for URLs holding "bad".
    WriteFile(tools.bin() + "/picky",
              "#!/bin/sh\nfor a in \"$@\"; do url=$a; done\n"
              "case \"$url\" in *bad*) echo \"ERROR: $url is bad\" >&2; exit 3;; esac\nexit 0\n",
              0755);
    // Starts a child of its own, says both pids, and holds until released
    // (a line written to its FIFO) or ended.
    WriteFile(tools.bin() + "/holder",
              "#!/bin/sh\nfor a in \"$@\"; do url=$a; done\n"
              "name=$(echo \"$url\" | tr -c 'a-z0-9\\n' '_')\n"
              "sleep 600 &\n"
              "echo \"$$ $!\" > '" + (dir / "started") + "/'$name.tmp\n"
              "mv '" + (dir / "started") + "/'$name.tmp '" + (dir / "started") + "/'$name\n"
              "read line < '" + (dir / "release") + "'\n"
              "kill $! 2>/dev/null\nexit 0\n",
              0755);
    ::mkfifo((dir / "release").c_str(), 0666);
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
  }

  // One worker makes the order of runs predictable: while one task blocks, the next stays queued.
  // `extra` follows the socket block, so unindented text opens a new top-level key, while text
  // indented by four spaces continues `socket:`.
  std::string Config(const std::string& tool, const std::string& extra = "") const {
    return "worker:\n    num: 1\ntools:\n    default: " + tool + "\nstate:\n    dir: " + (dir / "state") +
           "\nsocket:\n    path: " + sock + "\n" + extra;
  }

  // Waits for the listening line so that the next Call finds a socket to connect to. The state
  // directory is the same on each call, so a second Start within a test is a restart over the same
  // journal.
  std::unique_ptr<BackgroundRun> Start(const std::string& yaml) {
    WriteFile(cfgFile, yaml);
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", cfgFile}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket ", kBound)) << d->Err();
    return d;
  }

  // Failures are recorded with EXPECT and answered with an empty Reply, because ASSERT cannot be
  // used in a function that returns a value.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto raw = Exchange(sock, Request(method, target, body), kBound);
    EXPECT_TRUE(raw.has_value()) << method << " " << target;
    if (!raw) return {};
    auto a = ParseAnswer(*raw);
    EXPECT_TRUE(a.has_value()) << *raw;
    if (!a) return {};
    Reply r;
    // In "HTTP/1.1 200 OK" the first nine characters are "HTTP/1.1 ", so the three from index 9
    // are the code, here 200.
    r.status = std::stoi(a->statusLine.substr(9, 3));
    // With exceptions turned off, a body that is not JSON becomes a discarded value, and the check
    // below can print the raw text.
    r.body = Json::parse(a->body, nullptr, false);
    EXPECT_FALSE(r.body.is_discarded()) << a->body;
    // This holds for refusals as well: the 400, 404 and 409 answers the tests ask for must also be
    // JSON.
    EXPECT_EQ(a->headers["content-type"], "application/json") << target;
    return r;
  }

  // Goes through the command line with a file of one URL per line. The ASSERT at the end leaves
  // only this helper, so after a failed submission the calling test still runs on.
  void Submit(const std::vector<std::string>& urls) {
    std::string text;
    for (const std::string& u : urls) text += u + "\n";
    // The counter gives each list its own file, urls-1.txt and then urls-2.txt, so a later
    // submission does not overwrite an earlier one.
    const std::string file = dir / ("urls-" + std::to_string(++lists_) + ".txt");
    WriteFile(file, text);
    auto r = RunBrimfetch({"submit", "--config", cfgFile, "--file", file}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The task's object, once the daemon has logged `line` `n` times.
  Json TaskAfter(BackgroundRun& d, const std::string& id, const std::string& line, size_t n = 1) {
    // The log is waited for before the task is asked for, since an earlier GET could still show it
    // queued or running. The count covers the daemon's whole log, so a second run of the same tool
    // needs n = 2.
    EXPECT_TRUE(d.WaitErr(line, n, kBound)) << d.Err();
    Reply r = Call("GET", "/v1/tasks/" + id);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body;
  }

  // The pids the holder wrote for `url`'s run, once it runs.
  std::pair<pid_t, pid_t> HolderPids(const std::string& name) {
    const std::string file = dir / ("started/" + name);
    EXPECT_TRUE(WaitInDir(dir / "started", [&] { return FileExists(file); }, kBound)) << name;
    std::ifstream in(file);
    // Both stay 0 if the file cannot be read, which is why callers check for values above 0 before
    // using them as pids.
    pid_t tool = 0, child = 0;
    in >> tool >> child;
    return {tool, child};
  }

  // Members are built in the order declared here, and the tools, the socket path and the config
  // path are all derived from `dir`, so it has to stay first.
  TempDir dir;
  FakeTools tools;
  RunOptions opts;
  const std::string sock;
  const std::string cfgFile;
  int lists_ = 0;
};

// Ids, the history of every outcome, the listing's filters and pages, and a
// history that survives kill -9.
TEST_F(TasksE2E, HistoryKeepsEveryOutcomeAndPagesNewestFirst) {
  auto d = Start(Config("picky"));
  Submit({"https://h.example/good-1", "https://h.example/bad-2", "https://h.example/good-3"});
  // The line is logged for failed runs as well as good ones, so three of them mean that bad-2 has
  // ended too.
  ASSERT_TRUE(d->WaitErr("tool=picky took=", 3, kBound)) << d->Err();

  // Kept until the end of the test: the references below point into this body, and the list read
  // after the crash is compared with it.
  Reply all = Call("GET", "/v1/tasks");
  ASSERT_EQ(all.status, 200) << all.body.dump();
  ASSERT_EQ(all.body["tasks"].size(), 3u) << all.body.dump();
  EXPECT_TRUE(all.body["next"].is_null());
  const Json& newest = all.body["tasks"][0];
  const Json& failed = all.body["tasks"][1];
  const Json& oldest = all.body["tasks"][2];
  EXPECT_EQ(newest["url"], "https://h.example/good-3");
  EXPECT_EQ(oldest["url"], "https://h.example/good-1");
  ASSERT_TRUE(newest["id"].is_string());
  // Ids travel as strings but are compared as numbers, because as text "10" would sort before "9".
  EXPECT_GT(std::stoll(newest["id"].get<std::string>()), std::stoll(failed["id"].get<std::string>()));
  EXPECT_EQ(newest["state"], "done");
  EXPECT_EQ(newest["attempts"], 1);
  EXPECT_EQ(newest["exit"], 0);
  EXPECT_EQ(newest["tool"], "picky");
  EXPECT_TRUE(newest["started"].is_string());
  EXPECT_TRUE(newest["ended"].is_string());
  EXPECT_EQ(failed["state"], "failed");
  // The code is the script's `exit 3`, and the reason checked next is the line it wrote to
  // standard error.
  EXPECT_EQ(failed["exit"], 3);
  EXPECT_EQ(failed["reason"], "ERROR: https://h.example/bad-2 is bad");
  // Each task's run is named by its id in the log.
  const std::string failedId = failed["id"];
  // The newline after the id makes it match whole: without it, task=2 would also be found in
  // task=21.
  EXPECT_THAT(d->Err(), HasSubstr("Processing https://h.example/bad-2 task=" + failedId + "\n"));

  // Pages of one, following the cursor, give the same tasks in the same order.
  std::vector<std::string> paged;
  std::string target = "/v1/tasks?limit=1";
  // Three pages are enough for three tasks. The limit of five rounds stops a cursor that never
  // becomes null, and a page repeated by such a cursor would show up in the comparison below.
  for (int i = 0; i < 5; ++i) {
    Reply page = Call("GET", target);
    ASSERT_EQ(page.status, 200);
    for (const Json& t : page.body["tasks"]) paged.push_back(t["url"]);
    if (page.body["next"].is_null()) break;
    target = "/v1/tasks?limit=1&before=" + page.body["next"].get<std::string>();
  }
  EXPECT_THAT(paged, ElementsAre("https://h.example/good-3", "https://h.example/bad-2", "https://h.example/good-1"));

  struct Case {
    std::string query;
    std::vector<std::string> urls;
  };
  // The last row combines filters: both good URLs match h.example and done, and limit=1 keeps the
  // newer, good-3. A state that no task is in gives an empty list, not an error.
  for (const Case& c : std::vector<Case>{
           {"state=failed", {"https://h.example/bad-2"}},
           {"state=done", {"https://h.example/good-3", "https://h.example/good-1"}},
           {"state=queued", {}},
           {"q=good-1", {"https://h.example/good-1"}},
           {"q=h.example&state=done&limit=1", {"https://h.example/good-3"}},
       }) {
    Reply r = Call("GET", "/v1/tasks?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    std::vector<std::string> urls;
    for (const Json& t : r.body["tasks"]) urls.push_back(t["url"]);
    EXPECT_EQ(urls, c.urls) << c.query;
  }
  // An unknown state, a zero limit and a cursor that is not a number are refused instead of being
  // ignored or replaced by a default.
  for (const std::string bad : {"/v1/tasks?state=finished", "/v1/tasks?limit=0", "/v1/tasks?before=x"}) {
    Reply r = Call("GET", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body["error"].is_string()) << bad;
  }
  EXPECT_EQ(Call("GET", "/v1/tasks/999999").status, 404);
  EXPECT_EQ(Call("GET", "/v1/nothing").status, 404);

  // The command line's view of the same.
  auto listed = RunBrimfetch({"tasks", "--config", cfgFile, "--state", "failed"}, opts);
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The group at the front ties the id to the start of a line, so the digits cannot match inside a
  // longer id or a URL.
  EXPECT_THAT(listed.out, ::testing::ContainsRegex("(^|\n)" + failedId + " +failed "));
  EXPECT_THAT(listed.out, HasSubstr("ERROR: https://h.example/bad-2 is bad"));
  EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("good-1")));
  auto json = RunBrimfetch({"tasks", "--config", cfgFile, "--json", "--limit", "2"}, opts);
  ASSERT_EQ(json.status, 0) << json.err;
  Json doc = Json::parse(json.out);
  // Two of the three tasks fit the limit, so one is left over and `next` has to carry a cursor.
  EXPECT_EQ(doc["tasks"].size(), 2u);
  EXPECT_TRUE(doc["next"].is_string());

  // The history is in the journal: a crash keeps it.
  d->Signal(SIGKILL);
  // SIGKILL cannot be caught, so no shutdown code gets to save anything. The old process must be
  // gone before a new one takes over its socket and state.
  ASSERT_TRUE(d->Wait(kBound).has_value());
  d = Start(Config("picky"));
  Reply after = Call("GET", "/v1/tasks");
  ASSERT_EQ(after.status, 200);
  // Whole objects are compared, so ids, times, exit codes and reasons must survive, and a finished
  // task that was run again would show here.
  EXPECT_EQ(after.body["tasks"], all.body["tasks"]);
  StopCleanly(*d, kBound);
}

// A queued task is removed and never runs; a running one's tool and the
// child it started both end, and it ends as cancelled, not failed.
TEST_F(TasksE2E, CancelEndsWaitingAndRunningTasks) {
  const std::string notified = dir / "notified";
  auto d = Start(Config("holder", "notify:\n    - on: [cancelled]\n      command: [/bin/sh, -c, 'echo \"$BRIMFETCH_TASK "
                                  "$BRIMFETCH_STATE\" >> " + notified + "']\n"));
  // From the first event the daemon holds, whenever the stream opens.
  BackgroundRun watch({"watch", "--json", "--after", "0", "--config", cfgFile}, opts);
  // The holder blocks the only worker on the first URL, which keeps the second one queued.
  Submit({"https://c.example/running", "https://c.example/waiting"});
  // The pid file proves that the first tool is running, so the states listed next do not depend on
  // timing.
  const auto [tool, child] = HolderPids("https___c_example_running");
  ASSERT_GT(tool, 0);
  ASSERT_GT(child, 0);
  Reply list = Call("GET", "/v1/tasks");
  ASSERT_EQ(list.body["tasks"].size(), 2u);
  // The list is newest first, so index 0 is the URL submitted second.
  const std::string waiting = list.body["tasks"][0]["id"];
  const std::string running = list.body["tasks"][1]["id"];
  EXPECT_EQ(list.body["tasks"][0]["state"], "queued");
  EXPECT_EQ(list.body["tasks"][1]["state"], "running");

  // The waiting task is cancelled over HTTP and the running one through the command line, which
  // covers both routes. With no process to end, the answer already shows the final state.
  Reply w = Call("DELETE", "/v1/tasks/" + waiting);
  ASSERT_EQ(w.status, 200) << w.body.dump();
  EXPECT_EQ(w.body["state"], "cancelled");

  auto cancel = RunBrimfetch({"cancel", "--config", cfgFile, running}, opts);
  ASSERT_EQ(cancel.status, 0) << cancel.err;
  // The command's success is not taken as the end of the tool. The log line is waited for before
  // the final state is read.
  Json ended = TaskAfter(*d, running, "INFO cancelled https://c.example/running task=" + running);
  EXPECT_EQ(ended["state"], "cancelled");
  // The script sets no trap, so SIGTERM ends it directly and is recorded as the signal.
  EXPECT_EQ(ended["signal"], SIGTERM);
  EXPECT_TRUE(WaitGone(tool)) << "the tool " << tool << " still runs";
  // The child is the script's background `sleep 600`. Signalling the shell alone would leave it
  // running far beyond the bound.
  EXPECT_TRUE(WaitGone(child)) << "the tool's child " << child << " still runs";

  // Both ends are told as cancelled, the running one's once its tool ended.
  auto cancelledIds = [](const std::string& out) {
    std::vector<std::string> ids;
    // Only lines closed by a newline are parsed. An event that has arrived in part stays out until
    // a later call sees it whole.
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      Json e = Json::parse(out.substr(at, nl - at), nullptr, false);
      if (e.is_object() && e["type"] == "cancelled") {
        EXPECT_EQ(e["task"]["state"], "cancelled") << e.dump();
        ids.push_back(e["task"]["id"]);
      }
      EXPECT_FALSE(e.is_object() && e["type"] == "finished") << "a cancelled task told as finished: " << e.dump();
    }
    return ids;
  };
  std::string told;
  // The condition runs again as output arrives, and `told` keeps the text it last saw so that the
  // order can be checked afterwards.
  EXPECT_TRUE(watch.WaitOut(
      [&](const std::string& out) {
        told = out;
        return cancelledIds(out).size() >= 2;
      },
      kBound));
  EXPECT_THAT(cancelledIds(told), ::testing::ElementsAre(waiting, running)) << told;
  // And so are the notify targets that asked for it.
  EXPECT_TRUE(WaitInDir(dir.path(), [&] {
    const std::string lines = FileExists(notified) ? ReadFile(notified) : "";
    // Counting newlines instead of testing for the file avoids reading it after the first
    // notification or in the middle of a line.
    return std::count(lines.begin(), lines.end(), '\n') >= 2;
  }, kBound));
  EXPECT_EQ(ReadFile(notified), waiting + " cancelled\n" + running + " cancelled\n");

  // Finished: nothing to cancel.
  Reply again = Call("DELETE", "/v1/tasks/" + waiting);
  // A task that is known but has ended gives 409, while an id that was never given out gives 404.
  EXPECT_EQ(again.status, 409);
  EXPECT_THAT(again.body["error"].get<std::string>(), HasSubstr("ended"));
  EXPECT_EQ(Call("DELETE", "/v1/tasks/424242").status, 404);

  // The cancelled waiting task never started: the only tool run was the first.
  StopCleanly(*d, kBound);
  // Checked after the stop, when the daemon can no longer start anything, so a late start would
  // not be missed.
  EXPECT_FALSE(FileExists(dir / "started/https___c_example_waiting"));
  EXPECT_THAT(d->Err(), ::testing::Not(HasSubstr("Processing https://c.example/waiting")));
}

// A finished task runs again as a new task; the earlier run stays in the history.
TEST_F(TasksE2E, RetryQueuesAFinishedTaskAgain) {
  auto d = Start(Config("picky"));
  Submit({"https://r.example/bad"});
  ASSERT_TRUE(d->WaitErr("tool=picky took=", 1, kBound)) << d->Err();
  Reply first = Call("GET", "/v1/tasks?state=failed");
  ASSERT_EQ(first.body["tasks"].size(), 1u);
  const std::string id = first.body["tasks"][0]["id"];

  Reply again = Call("POST", "/v1/tasks/" + id + "/retry");
  ASSERT_EQ(again.status, 201) << again.body.dump();
  const std::string second = again.body["id"];
  EXPECT_NE(second, id);
  EXPECT_EQ(again.body["url"], "https://r.example/bad");
  // The first run has already logged one such line, so the second marks the end of the retry.
  Json ended = TaskAfter(*d, second, "tool=picky took=", 2);
  EXPECT_EQ(ended["state"], "failed");
  // The retry is a task of its own and counts from one; it does not carry on the count of the task
  // it repeats.
  EXPECT_EQ(ended["attempts"], 1);

  auto cli = RunBrimfetch({"retry", "--config", cfgFile, "--failed", "--since", "1h"}, opts);
  ASSERT_EQ(cli.status, 0) << cli.err;
  EXPECT_THAT(cli.out, HasSubstr("retry of task=" + id));
  EXPECT_THAT(cli.out, HasSubstr("retry of task=" + second));
  // Both failed tasks are picked, the original and its retry, so two earlier runs and two new ones
  // make four.
  ASSERT_TRUE(d->WaitErr("tool=picky took=", 4, kBound)) << d->Err();
  Reply history = Call("GET", "/v1/tasks?q=r.example");
  EXPECT_EQ(history.body["tasks"].size(), 4u) << history.body.dump();
  StopCleanly(*d, kBound);
}

// A pause holds new starts, survives a restart with the held task still in
// the journal, and shows in /status and /metrics; a resume runs it.
TEST_F(TasksE2E, PauseHoldsStartsAcrossARestart) {
  auto d = Start(Config("fake"));
  // The pause comes before the submission; the other way round, the idle worker could start the
  // task first.
  auto paused = RunBrimfetch({"pause", "--config", cfgFile}, opts);
  ASSERT_EQ(paused.status, 0) << paused.err;
  Submit({"https://p.example/held"});
  Reply status = Call("GET", "/status");
  EXPECT_EQ(status.body["paused"], true);
  // Exchange is used directly because Call insists on a JSON body and content type, and the
  // metrics are plain text.
  auto metrics = Exchange(sock, Request("GET", "/metrics"), kBound);
  ASSERT_TRUE(metrics.has_value());
  // The newline in front makes this the sample's own line, not a mention of the name within a
  // comment line of the metrics.
  EXPECT_THAT(*metrics, HasSubstr("\nbrimfetch_queue_paused 1\n"));
  StopCleanly(*d, kBound);
  EXPECT_THAT(d->Err(), HasSubstr("kept 1 paused task(s) in the journal"));
  EXPECT_TRUE(tools.Calls().empty());

  d = Start(Config("fake"));
  // Nothing paused this second daemon, so the state must come from what the first one saved.
  EXPECT_EQ(Call("GET", "/status").body["paused"], true);
  Reply held = Call("GET", "/v1/tasks?state=queued");
  ASSERT_EQ(held.body["tasks"].size(), 1u) << held.body.dump();
  const std::string id = held.body["tasks"][0]["id"];
  // Asking for events after 0 includes those the daemon already holds, so it does not matter
  // whether the watcher connects before or after the resume.
  BackgroundRun watch({"watch", "--after", "0", "--config", cfgFile}, opts);
  auto resumed = RunBrimfetch({"resume", "--config", cfgFile}, opts);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(TaskAfter(*d, id, "Finished https://p.example/held")["state"], "done");
  EXPECT_TRUE(watch.WaitOut([](const std::string& out) { return out.find(" resume\n") != std::string::npos; }, kBound))
      << "no resume event";
  EXPECT_EQ(Call("GET", "/status").body["paused"], false);
  StopCleanly(*d, kBound);
  // Exactly one call over both daemons: the held task was neither lost nor run twice.
  EXPECT_EQ(tools.Calls().size(), 1u);
}

// A pause of one tool holds only its tasks.
TEST_F(TasksE2E, PauseOfOneToolLetsOthersRun) {
  WriteFile(tools.bin() + "/other", "#!/bin/sh\nexit 0\n", 0755);
  // The default tool is fake; the owner's submission may name another.
  auto d = Start(Config("fake"));
  ASSERT_EQ(Call("POST", "/v1/pause?tool=fake").status, 200);
  Submit({"https://t.example/fake"});
  auto r = RunBrimfetch({"submit", "--config", cfgFile, "--tool", "other", "https://t.example/other"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The paused task was submitted first and there is one worker, so this passes only if a held
  // task at the head of the queue does not block those behind it.
  ASSERT_TRUE(d->WaitErr("Finished https://t.example/other", 1, kBound)) << d->Err();
  Reply fake = Call("GET", "/v1/tasks?q=t.example/fake");
  ASSERT_EQ(fake.body["tasks"].size(), 1u);
  EXPECT_EQ(fake.body["tasks"][0]["state"], "queued");
  Reply st = Call("GET", "/status");
  // `paused` tells of the pause of the whole queue; a pause of single tools shows in
  // `paused_tools` alone.
  EXPECT_EQ(st.body["paused"], false);
  EXPECT_EQ(st.body["paused_tools"], Json::array({"fake"}));
  ASSERT_EQ(Call("POST", "/v1/resume?tool=fake").status, 200);
  EXPECT_EQ(TaskAfter(*d, fake.body["tasks"][0]["id"], "Finished https://t.example/fake")["state"], "done");
  StopCleanly(*d, kBound);
}

// A submission through the API answers with the tasks it created, in the
// order of its URLs.
TEST_F(TasksE2E, PostedTasksComeBackWithTheirIds) {
  auto d = Start(Config("picky"));
  Reply created = Call("POST", "/v1/tasks", R"({"urls":["https://n.example/good","https://n.example/bad"]})");
  ASSERT_EQ(created.status, 201) << created.body.dump();
  ASSERT_EQ(created.body["tasks"].size(), 2u);
  EXPECT_EQ(created.body["tasks"][0]["url"], "https://n.example/good");
  EXPECT_EQ(created.body["tasks"][1]["url"], "https://n.example/bad");
  const std::string bad = created.body["tasks"][1]["id"];
  // The single worker takes the good URL first, so the second such line belongs to the bad one.
  EXPECT_EQ(TaskAfter(*d, bad, "tool=picky took=", 2)["state"], "failed");

  struct Case {
    std::string body;
    int status;
  };
  // The refused priorities are a string, a fraction and 18446744073709551615, which is 2^64 - 1
  // and too large for a signed 64-bit integer.
  for (const Case& c : std::vector<Case>{
           {"", 400},
           {R"({"urls":"https://n.example/x"})", 400},
           {R"({"urls":[]})", 400},
           {R"({"urls":["https://n.example/x"],"priority":"high"})", 400},
           {R"({"urls":["https://n.example/x"],"priority":1.5})", 400},
           {R"({"urls":["https://n.example/x"],"priority":18446744073709551615})", 400},
           {R"({"urls":["https://n.example/x"],"once":"yes"})", 400},
       }) {
    Reply r = Call("POST", "/v1/tasks", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body.dump();
    EXPECT_TRUE(r.body["error"].is_string()) << c.body;
  }
  StopCleanly(*d, kBound);
  // The refused bodies name this URL, so its absence from the complete log shows that none of them
  // left a task behind.
  EXPECT_THAT(d->Err(), ::testing::Not(HasSubstr("https://n.example/x")));
}

// Without a journal the ids and the history live in memory.
TEST_F(TasksE2E, MemoryKeepsIdsAndHistoryWithoutAJournal) {
  auto d = Start(Config("picky", "journal: false\n"));
  Submit({"https://m.example/good", "https://m.example/bad"});
  ASSERT_TRUE(d->WaitErr("tool=picky took=", 2, kBound)) << d->Err();
  Reply all = Call("GET", "/v1/tasks");
  ASSERT_EQ(all.body["tasks"].size(), 2u) << all.body.dump();
  EXPECT_EQ(all.body["tasks"][0]["state"], "failed");
  EXPECT_EQ(all.body["tasks"][1]["state"], "done");
  // Ids start from 1 when there is no journal to continue from, and the older task is last in the
  // list.
  EXPECT_EQ(all.body["tasks"][1]["id"], "1");
  Reply again = Call("POST", "/v1/tasks/" + all.body["tasks"][0]["id"].get<std::string>() + "/retry");
  EXPECT_EQ(again.status, 201) << again.body.dump();
  StopCleanly(*d, kBound);
  // The state directory is still configured, so a missing database shows that the journal setting
  // was followed.
  EXPECT_FALSE(FileExists(dir / "state/queue.db"));
}

// Another account sees and acts on its own submissions only, and may not pause.
TEST_F(TasksE2E, AnotherAccountSeesOnlyItsOwnTasks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another account";
  // The other account has to pass through this directory to reach the config file and the socket.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  RunOptions nobody = opts;
  // The ids are those of the `nobody` account that the config allows. Clearing the groups keeps
  // root's supplementary groups from giving it further access.
  nobody.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // The four leading spaces place `allow` inside the socket block that Config has just written.
  auto d = Start(Config("picky", "    allow:\n        users: [nobody]\n"));
  Submit({"https://o.example/owner-bad"});
  ASSERT_TRUE(d->WaitErr("tool=picky took=", 1, kBound)) << d->Err();
  auto mine = RunBrimfetch({"submit", "--config", cfgFile, "https://o.example/nobody-bad"}, nobody);
  ASSERT_EQ(mine.status, 0) << mine.err;
  ASSERT_TRUE(d->WaitErr("tool=picky took=", 2, kBound)) << d->Err();
  Reply all = Call("GET", "/v1/tasks");
  ASSERT_EQ(all.body["tasks"].size(), 2u);
  const std::string nobodys = all.body["tasks"][0]["id"];
  const std::string owners = all.body["tasks"][1]["id"];

  auto listed = RunBrimfetch({"tasks", "--config", cfgFile, "--json"}, nobody);
  ASSERT_EQ(listed.status, 0) << listed.err;
  Json doc = Json::parse(listed.out);
  ASSERT_EQ(doc["tasks"].size(), 1u) << listed.out;
  EXPECT_EQ(doc["tasks"][0]["id"], nobodys);

  auto other = RunBrimfetch({"retry", "--config", cfgFile, owners}, nobody);
  EXPECT_NE(other.status, 0);
  // Another account's task is answered like one that does not exist, so the answer does not reveal
  // that the id is in use.
  EXPECT_THAT(other.err, HasSubstr("404"));
  auto own = RunBrimfetch({"retry", "--config", cfgFile, nobodys}, nobody);
  EXPECT_EQ(own.status, 0) << own.err;
  auto pause = RunBrimfetch({"pause", "--config", cfgFile}, nobody);
  EXPECT_NE(pause.status, 0);
  // The pause affects everybody's tasks, so it is refused openly with 403, and the status read
  // next confirms that nothing changed.
  EXPECT_THAT(pause.err, HasSubstr("403"));
  EXPECT_EQ(Call("GET", "/status").body["paused"], false);
  StopCleanly(*d, kBound);
}

}  // namespace
}  // namespace brimfetch::testing
