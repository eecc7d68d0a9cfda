// `submit` through the task API: where the tools run (-o, --folder), what
// they are given besides the URL (--arg), lists read by the caller (-i),
// the created tasks as JSON, and the rows such submissions leave in the
// journal across a restart.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Checks how submitted tasks get from the command line through the daemon to the tool. A test
// starts a one-worker daemon, runs submit from a caller folder that differs from the daemon's,
// stops the daemon and then reads the working folder and arguments the fake tool recorded for each
// call. With a single worker the recorded order is also the queue order, which the list tests
// depend on. The state folder outlives a daemon, so a test can stop it, edit the journal and start
// another on the same rows.
constexpr std::chrono::milliseconds kBound = 60s;

// Keeps two sets of run options: `opts` works in the root of the temporary directory, like the
// daemon, and `caller` in a subfolder. A relative path resolved on the wrong side therefore leads
// to a different folder and shows up in the checks.
class SubmitTasks : public ::testing::Test {
 protected:
  SubmitTasks() : tools(dir.path()), sock(dir / "d.sock"), cfgFile(dir / "config.yaml") {
    tools.Add("fake");
    // caller/dl has no twin at the root, so -o dl can succeed only when it is resolved from the
    // caller's folder.
    for (const char* d : {"home", "output", "music", "elsewhere", "caller/dl"}) MakeDirs(dir / d);
    opts.env = BaseEnv(dir / "home", tools.bin());
    opts.cwd = dir.path();
    // Copied after the environment is set, so the two differ in nothing but the working folder.
    caller = opts;
    caller.cwd = dir / "caller";
  }

  std::unique_ptr<BackgroundRun> Start(const std::string& extra = "") {
    // `extra` follows the socket path directly and so still belongs to that section: its lines
    // need four spaces of indent and a final line feed. Repeated calls write the same state
    // folder, which is what lets a second daemon find the first one's journal.
    WriteFile(cfgFile, "worker:\n    num: 1\ntools:\n    default: fake\nstate:\n    dir: " + (dir / "state") +
                           "\nsocket:\n    path: " + sock + "\n" + extra + "folders:\n    music: " + (dir / "music") +
                           "\n");
    auto d = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon", "--config", cfgFile}, opts);
    EXPECT_TRUE(d->WaitForErrLine("listening on unix socket " + sock, kBound)) << d->Err();
    return d;
  }

  // `as` decides the working folder, the standard input and the account the command runs with.
  RunResult Submit(const RunOptions& as, std::vector<std::string> args) {
    args.insert(args.begin(), {"submit", "--config", cfgFile});
    return RunBrimfetch(args, as);
  }

  // The URL each call of the fake tool got, in the order they ran.
  std::vector<std::string> URLs() const {
    std::vector<std::string> out;
    // The URL is the tool's first argument. A call without arguments yields an empty string, so it
    // still shows up in a comparison instead of vanishing.
    for (const Call& c : tools.Calls()) out.push_back(c.args.empty() ? "" : c.args.front());
    return out;
  }

  // Returns a pointer into `calls`, so that vector has to outlive it; null if no call got the URL,
  // and the first one if several did.
  const Call* CallFor(const std::vector<Call>& calls, const std::string& url) const {
    for (const Call& c : calls) {
      if (!c.args.empty() && c.args.front() == url) return &c;
    }
    return nullptr;
  }

  TempDir dir;
  FakeTools tools;
  RunOptions opts, caller;
  const std::string sock;
  const std::string cfgFile;
};

TEST_F(SubmitTasks, FoldersAndArgumentsReachTheToolAsGiven) {
  auto d = Start();
  // -o counts from the caller's working folder, not the daemon's.
  auto r = Submit(caller, {"-o", "dl", "--arg", "best video", "--arg", "", "--json", "https://a.example/1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With exceptions turned off, bad JSON gives a discarded value, and the next check can print the
  // raw output.
  const Json answer = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(answer.is_discarded()) << r.out;
  ASSERT_EQ(answer["tasks"].size(), 1u) << r.out;
  const Json& task = answer["tasks"][0];
  EXPECT_FALSE(task["id"].get<std::string>().empty());
  EXPECT_EQ(task["url"], "https://a.example/1");
  // The answer carries the absolute path, already resolved against the caller's folder.
  EXPECT_EQ(task["folder"], dir / "caller/dl");

  r = Submit(caller, {"--folder", "music", "https://a.example/2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "queued 1 url(s)\n");
  // Without the new flags, the same daemon default as ever.
  r = Submit(caller, {"https://a.example/3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "queued 1 url(s)\n");
  // The calls are read after the daemon has stopped, when no tool can still be adding to them.
  StopCleanly(*d, kBound);

  const std::vector<Call> calls = tools.Calls();
  ASSERT_EQ(calls.size(), 3u) << d->Err();
  struct Want {
    std::string url, cwd;
    std::vector<std::string> args;
  };
  // Extra arguments follow the URL one by one: "best video" stays a single argument despite its
  // space, and the empty one is kept. Without a folder flag the tool runs in the daemon's own
  // output folder.
  const Want wants[] = {
      {"https://a.example/1", dir / "caller/dl", {"https://a.example/1", "best video", ""}},
      {"https://a.example/2", dir / "music", {"https://a.example/2"}},
      {"https://a.example/3", dir / "output", {"https://a.example/3"}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.url);
    const Call* c = CallFor(calls, w.url);
    // Must be an ASSERT, since the pointer is dereferenced below.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cwd, w.cwd);
    EXPECT_EQ(c->args, w.args);
  }
}

TEST_F(SubmitTasks, RefusalsComeBackAsErrorsAndQueueNothing) {
  auto d = Start();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // The first two are turned down by the daemon, as the 400 in their text shows, and the missing
  // folder is already named by its full path under the caller. The other three messages carry no
  // daemon status: an unreadable list, or flags that do not go together.
  const std::vector<Case> cases = {
      {"a missing folder", {"-o", "gone", "https://r.example/1"},
       "daemon returned 400 Bad Request: folder \"" + (dir / "caller/gone") + "\" does not exist; create it first"},
      {"an unknown folder name", {"--folder", "films", "https://r.example/2"},
       "daemon returned 400 Bad Request: folder \"films\" is neither an absolute path nor a name under folders:"},
      {"a list that is not there", {"-i", "missing.txt", "--json"}, "open \"missing.txt\""},
      {"a path to the daemon with a client-side flag", {"-f", "list.txt", "--json"}, "use --input FILE"},
      {"both kinds of folder", {"-o", "dl", "--folder", "music", "https://r.example/3"}, "not both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Submit(caller, c.args);
    EXPECT_EQ(r.status, 1);
    // Also holds for the cases with --json: a refusal prints no partial document.
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  StopCleanly(*d, kBound);
  // Checked after the stop, so a task queued in spite of its refusal would have had its chance to
  // run.
  EXPECT_TRUE(tools.Calls().empty());
}

// A list read by the client: relative to the caller's folder or from
// standard input, comments and blank lines skipped without a word, order kept.
TEST_F(SubmitTasks, ListsAreReadByTheCallerInOrder) {
  auto d = Start();
  // Of six lines two survive: the comments, the blank line and the line of spaces are dropped, and
  // the padded URL is trimmed.
  WriteFile(dir / "caller/list.txt", "# weekly\nhttps://i.example/1\n\n   \n  https://i.example/2  \n#https://i.example/no\n");
  auto r = Submit(caller, {"-i", "list.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "queued 2 url(s)\n");
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("WARN"))) << "comments are not worth a word";

  WriteFile(dir / "stdin.txt", "https://i.example/3\n# not a url\nhttps://i.example/4\n");
  // A copy, so that the standard input is set for this one command.
  RunOptions fromStdin = caller;
  fromStdin.stdinPath = dir / "stdin.txt";
  // The URL given as an argument goes ahead of those from the list, though it stands after -i on
  // the command line.
  r = Submit(fromStdin, {"-i", "-", "--json", "https://i.example/first"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json answer = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(answer.is_discarded()) << r.out;
  std::vector<std::string> sent;
  for (const Json& t : answer["tasks"]) sent.push_back(t["url"]);
  EXPECT_THAT(sent, ElementsAre("https://i.example/first", "https://i.example/3", "https://i.example/4"));
  StopCleanly(*d, kBound);
  EXPECT_THAT(URLs(), ElementsAre("https://i.example/1", "https://i.example/2", "https://i.example/first",
                                  "https://i.example/3", "https://i.example/4"));
  // The daemon's log mentions neither comment, in line with the client dropping them before it
  // sends anything.
  EXPECT_THAT(d->Err(), ::testing::Not(HasSubstr("i.example/no")));
  EXPECT_THAT(d->Err(), ::testing::Not(HasSubstr("not a url")));
}

// A long list goes in several requests, in order, under a small per-request bound.
TEST_F(SubmitTasks, ALongListIsSentInOrderInSeveralRequests) {
  // Eight URLs at three per request need at least three requests, for example 3, 3 and 2. The
  // client still prints one total, and the order must hold across the requests.
  auto d = Start("    max_urls: 3\n");
  std::string list;
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    want.push_back("https://l.example/" + std::to_string(i));
    list += want.back() + "\n";
  }
  WriteFile(dir / "caller/long.txt", list);
  auto r = Submit(caller, {"-i", "long.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "queued 8 url(s)\n");
  StopCleanly(*d, kBound);
  EXPECT_EQ(URLs(), want);
}

// Another account names only the configuration's folders, gives no
// arguments, and reads its list with its own rights.
TEST_F(SubmitTasks, AnotherAccountNamesOnlyConfiguredFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another account";
  // Both folders have to be open to the other account: the root for the configuration and socket,
  // the caller's folder for the lists read from there.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "caller").c_str(), 0755), 0);
  RunOptions nobody = caller;
  nobody.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto d = Start("    allow:\n        users: [nobody]\n    max_urls: 2\n");

  auto r = Submit(nobody, {"--folder", "music", "https://n.example/1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "queued 1 url(s)\n");
  // More URLs than the account may send in one request.
  WriteFile(dir / "caller/three.txt", "https://n.example/a\nhttps://n.example/b\nhttps://n.example/c\n");
  // Three URLs under a limit of two have to be split, so the limit applies to each request and not
  // to the list.
  r = Submit(nobody, {"--folder", "music", "-i", "three.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "queued 3 url(s)\n");

  WriteFile(dir / "caller/secret.txt", "https://n.example/secret\n");
  // The test runs as root, which could read the file anyway. The expected "permission denied"
  // therefore shows that the list is opened with the rights of the account that runs submit.
  ASSERT_EQ(::chmod((dir / "caller/secret.txt").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // The first two are refused by the daemon with 403, although the elsewhere folder exists: the
  // refusal depends on who asks. The third fails in the client before a request is made.
  const std::vector<Case> cases = {
      {"a path", {"-o", dir / "elsewhere", "https://n.example/2"},
       "daemon returned 403 Forbidden: forbidden: folder \"" + (dir / "elsewhere") +
           "\" is not a name under folders: in the daemon's configuration"},
      {"arguments", {"--folder", "music", "--arg", "--exec=id", "https://n.example/3"},
       "daemon returned 403 Forbidden: forbidden: only the daemon's own account and root may pass arguments"},
      {"a list it cannot read", {"-i", "secret.txt"}, "open \"secret.txt\": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = Submit(nobody, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  StopCleanly(*d, kBound);
  EXPECT_THAT(URLs(), ElementsAre("https://n.example/1", "https://n.example/a", "https://n.example/b",
                                  "https://n.example/c"));
  for (const Call& c : tools.Calls()) {
    // Each accepted task ran in the named folder with the URL as its sole argument.
    EXPECT_EQ(c.cwd, dir / "music");
    EXPECT_EQ(c.args.size(), 1u);
  }
}

// Rows with the folder and arguments their submitter could give run after a
// restart; a row edited to claim them for another account does not.
TEST_F(SubmitTasks, StoredFoldersAndArgumentsAreRecheckedAgainstTheirOrigin) {
  auto d = Start();
  // Paused first, so that the tasks stay in the journal instead of running before the restart.
  auto r = RunBrimfetch({"pause", "--config", cfgFile}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // The first and third submissions differ in nothing but the URL, so the later edit of the origin
  // is the one thing that can set their fates apart.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", dir / "elsewhere", "--arg", "a b", "https://k.example/own"},
        std::vector<std::string>{"--folder", "music", "https://k.example/named"},
        std::vector<std::string>{"-o", dir / "elsewhere", "--arg", "a b", "https://k.example/edited"}}) {
    r = Submit(caller, args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  StopCleanly(*d, kBound);
  // Confirms that the pause held; a task that had already run would make the restart prove
  // nothing.
  ASSERT_TRUE(tools.Calls().empty());

  std::string db;
  // The database is found by its extension, so the test does not depend on its file name.
  for (const auto& e : std::filesystem::directory_iterator(dir / "state")) {
    if (e.path().extension() == ".db") db = e.path().string();
  }
  ASSERT_FALSE(db.empty());
  // Edited while no daemon is running. In SQL an UPDATE that matches no row is not an error, so
  // the value is read back next.
  Query(db, "UPDATE tasks SET origin = 'uid 65534' WHERE url = 'https://k.example/edited';");
  ASSERT_EQ(Query(db, "SELECT origin FROM tasks WHERE url = 'https://k.example/edited';"),
            std::vector<std::string>{"uid 65534"});

  d = Start();
  // Awaited before the resume, which places the check at the loading of the journal and not at the
  // moment the task would run.
  EXPECT_TRUE(d->WaitForErrLine("refused journal task", kBound)) << d->Err();
  EXPECT_THAT(d->Err(), HasSubstr("url=https://k.example/edited"));
  r = RunBrimfetch({"resume", "--config", cfgFile}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  // Two finished tasks are expected, own and named. Waiting for both before the stop makes the
  // count of two calls below final, with the edited row absent.
  EXPECT_TRUE(d->WaitErr("Finished https://k.example/", 2, kBound)) << d->Err();
  StopCleanly(*d, kBound);
  const std::vector<Call> calls = tools.Calls();
  ASSERT_EQ(calls.size(), 2u) << d->Err();
  const Call* own = CallFor(calls, "https://k.example/own");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->cwd, dir / "elsewhere");
  // "a b" came back from the journal as one argument, so the list was stored without being joined
  // and split again.
  EXPECT_EQ(own->args, (std::vector<std::string>{"https://k.example/own", "a b"}));
  const Call* named = CallFor(calls, "https://k.example/named");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->cwd, dir / "music");
}

}  // namespace
}  // namespace brimfetch::testing
