/*
 * Checks how submissions are decoded, routed, authorised and queued by calling the functions
 * directly with strings and Peer values, so no socket or running daemon is involved. Table tests
 * cover the pure functions, while a fixture drives HandleSubmit with a real temporary folder, a
 * configuration the test can change and an accept callback that records the tasks it gets. A
 * peer's rights come from its ids, its groups and a final flag, so one request is often sent as
 * two peers and the answers compared. File modes and missing folders are real, so the results also
 * depend on the account that runs the tests.
 */
#include "server/destination.h"
#include "server/submit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brimfetch::server {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Fields are filled in the order the keys appear, so for "url":"a" followed by "Url":"b" the later
// value b wins, while a later null leaves a in place. Decoding stops after the first value, which
// is why trailing bytes do no harm, and a bare null succeeds with three empty fields.
TEST(DecodeSubmitRequest, ReadsTheFirstValueWithKeysInAnyCase) {
  struct Row {
    std::string body;
    std::string url, file, tool;  // expected fields
    std::string error;            // expected error prefix; empty: success
  } rows[] = {
      {"{\"url\":\"u\",\"file\":\"f\",\"tool\":\"t\"}", "u", "f", "t", ""},
      {"{\"URL\":\"u\",\"File\":\"f\",\"tOOl\":\"t\"}", "u", "f", "t", ""},
      {" {\"url\":\"u\"} trailing bytes", "u", "", "", ""},
      {"{\"url\":\"a\",\"Url\":\"b\"}", "b", "", "", ""},
      {"{\"url\":\"a\",\"URL\":null}", "a", "", "", ""},
      {"{\"other\":[1,2],\"url\":\"u\"}", "u", "", "", ""},
      {"null", "", "", "", ""},
      {"", "", "", "", "EOF"},
      {" \r\n\t", "", "", "", "EOF"},
      {"{\"url\":3}", "", "", "", "\"url\" must be a string, not number"},
      {"{\"tool\":true}", "", "", "", "\"tool\" must be a string, not boolean"},
      {"[]", "", "", "", "expected an object, got array"},
      {"\"u\"", "", "", "", "expected an object, got string"},
      {"{\"url\":", "", "", "", "parse error"},
      {"{url:1}", "", "", "", "parse error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto req = DecodeSubmitRequest(row.body);
    // Only the start of the error is compared, so the wording after "parse error" may change
    // freely. The continue is needed because a failed result holds no request to read below.
    if (!row.error.empty()) {
      ASSERT_FALSE(req.has_value());
      EXPECT_THAT(req.error().Text(), StartsWith(row.error));
      continue;
    }
    ASSERT_TRUE(req.has_value()) << req.error().Text();
    EXPECT_EQ(req->URL, row.url);
    EXPECT_EQ(req->File, row.file);
    EXPECT_EQ(req->Tool, row.tool);
  }
}

// The path is decoded before it is compared: %74 is "t", so "/heal%74h" becomes "/health". An
// escape that is not hexadecimal, as in "/submit%zz", gives kBadTarget and not kNotFound. Letter
// case and a trailing slash both count.
TEST(RouteOf, MatchesTheExactDecodedPath) {
  struct Row {
    std::string target;
    Route route;
  } rows[] = {
      {"/health", Route::kHealth},         {"/health?x=1", Route::kHealth},
      {"/heal%74h", Route::kHealth},       {"http://unix/submit", Route::kSubmit},
      {"/submit", Route::kSubmit},         {"/submit/", Route::kNotFound},
      {"/Submit", Route::kNotFound},       {"/", Route::kNotFound},
      {"*", Route::kNotFound},             {"/submit%zz", Route::kBadTarget},
  };
  for (const Row& row : rows) EXPECT_EQ(RouteOf(row.target), row.route) << row.target;
}

// The name is checked after decoding: "night%20shows%3F" is accepted as "night shows?", whereas
// "a%2Fb" becomes "a/b" and is refused just like a literal slash. An empty name is no route
// either.
TEST(RouteOf, JobsAndTheRunOfOneJobByItsDecodedName) {
  struct Row {
    std::string target;
    Route route;
    std::string name;  // for kJobRun
  } rows[] = {
      {"/v1/jobs", Route::kJobs, ""},
      {"/v1/jobs/", Route::kNotFound, ""},
      {"/v1/jobs/nightly/run", Route::kJobRun, "nightly"},
      {"http://unix/v1/jobs/nightly/run?x=1", Route::kJobRun, "nightly"},
      {"/v1/jobs/night%20shows%3F/run", Route::kJobRun, "night shows?"},
      {"/v1/jobs//run", Route::kNotFound, ""},
      {"/v1/jobs/a/b/run", Route::kNotFound, ""},
      {"/v1/jobs/a%2Fb/run", Route::kNotFound, ""},  // a slash in the name once decoded
      {"/v1/jobs/nightly/run/", Route::kNotFound, ""},
      {"/v1/jobs/nightly", Route::kNotFound, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RouteOf(row.target), row.route) << row.target;
    // JobNameOf is defined for kJobRun targets only, so the other rows leave their name empty and
    // skip this check.
    if (row.route == Route::kJobRun) {
      EXPECT_EQ(JobNameOf(row.target), row.name) << row.target;
    }
  }
}

TEST(HandleJobs, OnlyTheTrustedListAndRunJobs) {
  Callbacks cb;
  // Records the jobs that really fired, so the test can tell a refusal from a run whose answer
  // merely looks like one.
  std::vector<std::string> ran;
  cb.jobs = [] { return std::string("{\"jobs\":[]}\n"); };
  cb.runJob = [&](const std::string& name) -> common::Result<std::string> {
    // The kind kNotFound is what HandleJobRun turns into a 404; the text becomes the body, with a
    // line break added.
    if (name != "nightly") return common::Fail("no job named \"" + name + "\"", common::ErrorKind::kNotFound);
    ran.push_back(name);
    return std::string("{}\n");
  };
  const Peer self{::getuid(), ::getgid(), {}, true};
  const Peer other{65534, 65534, {}, false};
  EXPECT_EQ(HandleJobs(cb, self, "GET").status, 200u);
  EXPECT_EQ(HandleJobs(cb, self, "POST").status, 405u);
  EXPECT_EQ(HandleJobs(cb, other, "GET").status, 403u);
  EXPECT_EQ(HandleJobRun(cb, other, "POST", "/v1/jobs/nightly/run").status, 403u);
  EXPECT_EQ(HandleJobRun(cb, self, "GET", "/v1/jobs/nightly/run").status, 405u);
  Reply missing = HandleJobRun(cb, self, "POST", "/v1/jobs/weekly/run");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "no job named \"weekly\"\n");
  // Three run requests have been answered by now, with 403, 405 and 404, and none of them may have
  // fired a job.
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(HandleJobRun(cb, self, "POST", "/v1/jobs/nightly/run").status, 200u);
  EXPECT_EQ(ran, std::vector<std::string>{"nightly"});
  // A daemon that serves no jobs answers as for any unknown path.
  EXPECT_EQ(HandleJobs({}, self, "GET").status, 404u);
  // Default-constructed callbacks hold empty functions, so this also shows that the handlers test
  // for an empty function before calling it.
  EXPECT_EQ(HandleJobRun({}, self, "POST", "/v1/jobs/nightly/run").status, 404u);
}

// A temporary folder that an account other than the test's may search.
class HandleSubmitTest : public ::testing::Test {
 protected:
  HandleSubmitTest() {
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable buffer. It
    // creates the folder with mode 0700, which the chmod below has to widen before another
    // account's access can be tested.
    std::string tmpl = ::testing::TempDir() + "submit-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    ::chmod(dir_.c_str(), 0755);
    // The tool for submissions that name none; it also counts as a configured tool for a foreign
    // peer.
    cfg_->Tools.Default = "fake";
    // Submissions are refused while their folder is missing.
    cfg_->Output.Folder = dir_ + "/out";
    std::filesystem::create_directory(cfg_->Output.Folder);
    cfg_->Proxy.URL = "http://proxy.example:3128";
    // Hands out the same object the fixture holds, so a test that edits cfg_ after construction
    // changes what the next request sees.
    cb_.currentConfig = [this] { return cfg_; };
    // Counts, as a daemon does, only the tasks that entered a queue.
    cb_.accept = [this](std::vector<process::Task> tasks, std::string) -> common::Result<int64_t> {
      int64_t queued = 0;
      for (process::Task& t : tasks) {
        tasks_.push_back(std::move(t));
        // The task was appended just before, so size() - 1 is its own index, counted since tasks_
        // was last cleared and not per call. A non-empty accept_ must therefore have an entry for
        // each task the test submits.
        queued += accept_.empty() || accept_[tasks_.size() - 1] ? 1 : 0;
      }
      return queued;
    };
  }
  ~HandleSubmitTest() override { std::filesystem::remove_all(dir_); }

  // Creates or overwrites a file under the test folder and returns its full path. The mode is set
  // by chmod afterwards because the one a new file gets is cut down by the umask. The temporary
  // stream closes at the end of its statement, so the text is on disk before the path is used.
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
  std::shared_ptr<config::Config> cfg_ = std::make_shared<config::Config>();
  Callbacks cb_;
  std::vector<process::Task> tasks_;
  std::vector<bool> accept_;  // per task: did it enter a queue (empty: all did)
  Peer self_{::getuid(), ::getgid(), {}, true};
};

// One URL and a file of two lines make three tasks, with the URL's task first. With the second one
// turned down, the answer counts 2 while the callback has still seen 3.
TEST_F(HandleSubmitTest, CountsOnlyTasksThatEnteredAQueue) {
  std::string list = Write("list.txt", "https://a.example/2\nhttps://a.example/3\n", 0644);
  accept_ = {true, false, true};
  Reply r = HandleSubmit(cb_, self_, "POST", "{\"url\":\"https://a.example/1\",\"file\":\"" + list + "\",\"tool\":\"t\"}");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"queued\":2}\n");
  EXPECT_EQ(r.contentType, "application/json");
  ASSERT_EQ(tasks_.size(), 3u);
  // The per-URL job: the request's tool, the global folder and proxy.
  EXPECT_EQ(tasks_[0].URL, "https://a.example/1");
  EXPECT_EQ(tasks_[0].Tool, "t");
  EXPECT_EQ(tasks_[0].OutputDir, dir_ + "/out");
  EXPECT_EQ(tasks_[0].Proxy, "http://proxy.example:3128");
  EXPECT_EQ(tasks_[0].Delay.count(), 0);
}

TEST_F(HandleSubmitTest, AQueueThatCannotTakeTasksIsAnsweredWith503) {
  size_t offered = 0;
  bool down = true;
  // Replaces the fixture's callback, so nothing reaches tasks_ in this test. It captures the
  // locals by reference, which lets the test bring the queue back by clearing down.
  cb_.accept = [&](std::vector<process::Task> tasks, std::string origin) -> common::Result<int64_t> {
    EXPECT_THAT(origin, StartsWith("uid "));
    offered += tasks.size();
    if (down) return common::Fail("the shared queue cannot take tasks now: connection refused");
    return static_cast<int64_t>(tasks.size());
  };
  const std::string body = "{\"url\":\"https://a.example/1\"}";
  Reply r = HandleSubmit(cb_, self_, "POST", body);
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "the shared queue cannot take tasks now: connection refused\n");
  EXPECT_THAT(r.contentType, StartsWith("text/plain"));
  down = false;
  r = HandleSubmit(cb_, self_, "POST", body);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"queued\":1}\n");
  // One task was offered in each of the two requests: the refused one is neither retried nor kept
  // for later.
  EXPECT_EQ(offered, 2u);
  EXPECT_TRUE(tasks_.empty());  // never handed to a local pool
}

// A tool counts as configured when it is the default, appears in the tool map or belongs to a job,
// and the rows try one of each. For files the peer's own access decides, not the daemon's, which
// could read them all here.
TEST_F(HandleSubmitTest, AForeignPeerMayNameOnlyConfiguredToolsAndFilesItCouldRead) {
  cfg_->Tools.Map.push_back({"a.example", "mapped", "", "", 0});
  cfg_->Jobs.push_back({});
  cfg_->Jobs.back().Download.Tool = "scheduled";
  const std::string open = Write("open.txt", "https://a.example/1\n", 0644);
  const std::string closed = Write("closed.txt", "https://a.example/1\n", 0600);
  std::filesystem::create_directory(dir_ + "/private");
  ::chmod((dir_ + "/private").c_str(), 0700);
  // The file itself is readable by everyone, but its folder has mode 0700, so the peer could not
  // reach it. Checking the file's mode alone would let this row through.
  const std::string hidden = Write("private/list.txt", "https://a.example/1\n", 0644);

  Peer nobody{65534, 65534, {4242}, false};
  struct Row {
    std::string body;
    unsigned status;
  } rows[] = {
      {"{\"url\":\"https://a.example/1\"}", 200},
      {"{\"url\":\"https://a.example/1\",\"tool\":\"fake\"}", 200},
      {"{\"url\":\"https://a.example/1\",\"tool\":\"mapped\"}", 200},
      {"{\"url\":\"https://a.example/1\",\"tool\":\"scheduled\"}", 200},
      {"{\"url\":\"https://a.example/1\",\"tool\":\"/bin/sh\"}", 403},
      {"{\"file\":\"" + open + "\"}", 200},
      {"{\"file\":\"" + closed + "\"}", 403},
      {"{\"file\":\"" + hidden + "\"}", 403},
  };
  for (const Row& row : rows) {
    // The trusted submission at the end of each row queues a task too, so without this the count
    // below would include tasks of earlier rows.
    tasks_.clear();
    Reply r = HandleSubmit(cb_, nobody, "POST", row.body);
    EXPECT_EQ(r.status, row.status) << row.body << ": " << r.body;
    EXPECT_EQ(tasks_.size(), row.status == 200 ? 1u : 0u) << row.body;
    if (row.status == 403) {
      EXPECT_THAT(r.body, StartsWith("forbidden: "));
    }
    // The daemon's own account is not restricted.
    EXPECT_EQ(HandleSubmit(cb_, self_, "POST", row.body).status, 200u) << row.body;
  }
  // Giving a file to root and a foreign group needs root, so this part is skipped for other
  // accounts.
  if (::getuid() == 0) {
    // Readable through the group the peer shares with the file, and only so.
    const std::string grouped = Write("grouped.txt", "https://a.example/1\n", 0640);
    ASSERT_EQ(::chown(grouped.c_str(), 0, 4242), 0);
    EXPECT_EQ(HandleSubmit(cb_, nobody, "POST", "{\"file\":\"" + grouped + "\"}").status, 200u);
    // Without the supplementary group 4242 the peer falls under the "other" bits of mode 0640,
    // which grant nothing, so the same request turns from 200 to 403.
    nobody.groups.clear();
    EXPECT_EQ(HandleSubmit(cb_, nobody, "POST", "{\"file\":\"" + grouped + "\"}").status, 403u);
  }
}

TEST_F(HandleSubmitTest, AMissingFolderIsRefusedBeforeAnythingIsQueued) {
  const std::string body = "{\"url\":\"https://a.example/1\"}";
  // This removes only an empty folder, which holds because nothing has been written to the output
  // folder.
  std::filesystem::remove(cfg_->Output.Folder);
  Peer nobody{65534, 65534, {}, false};
  // The missing folder is reported alike to trusted and foreign peers, with the path in the text.
  for (const Peer& peer : {self_, nobody}) {
    Reply r = HandleSubmit(cb_, peer, "POST", body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "output folder \"" + cfg_->Output.Folder + "\" does not exist; create it first\n");
  }
  // The specified answers still come first.
  EXPECT_EQ(HandleSubmit(cb_, self_, "POST", "{}").body, "no urls provided\n");
  const std::string list = Write("list.txt", "https://a.example/2\n", 0644);
  EXPECT_EQ(HandleSubmit(cb_, self_, "POST", "{\"file\":\"" + list + "\"}").status, 400u);
  EXPECT_TRUE(tasks_.empty());

  // A file where the folder should be is no folder either.
  Write("out", "", 0644);
  EXPECT_EQ(HandleSubmit(cb_, self_, "POST", body).body,
            "output folder \"" + cfg_->Output.Folder + "\" is not a folder\n");
  EXPECT_TRUE(tasks_.empty());
}

// A foreign peer that gives a path gets 403 even where the folder exists, as with "/tmp", so the
// answer does not depend on what is on disk. A configured name passes that check, and 400 then
// means the folder is missing.
TEST(ResolveFolder, NamesForEveryoneAbsolutePathsForTheTrusted) {
  std::string tmpl = ::testing::TempDir() + "folders-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl.data());
  std::filesystem::create_directory(dir + "/music");
  config::Config cfg;
  cfg.Output.Folder = dir;
  // The folder for "gone" is never created, so the name is known but its target is missing.
  cfg.Folders = {{"music", dir + "/music"}, {"gone", dir + "/gone"}};
  const Peer self{::getuid(), ::getgid(), {}, true};
  const Peer other{65534, 65534, {}, false};
  struct Row {
    // A reference, so the peers must be declared before the table and outlive it.
    const Peer& peer;
    std::string requested;
    unsigned status;  // 0: accepted
    std::string folder;
  } rows[] = {
      {self, "", 0, dir},
      {other, "", 0, dir},
      {self, "music", 0, dir + "/music"},
      {other, "music", 0, dir + "/music"},
      {self, dir + "/music", 0, dir + "/music"},
      {other, dir + "/music", 403, ""},
      {other, "/tmp", 403, ""},
      {self, "music/sub", 400, ""},  // relative, and not a name
      {self, "gone", 400, ""},
      {other, "gone", 400, ""},
      {self, dir + "/nowhere", 400, ""},
  };
  for (const Row& row : rows) {
    Checked<std::string> got = ResolveFolder(cfg, row.peer, row.requested);
    if (row.status == 0) {
      ASSERT_TRUE(got) << row.requested << ": " << got.error().text;
      EXPECT_EQ(*got, row.folder) << row.requested;
    } else {
      ASSERT_FALSE(got) << row.requested;
      EXPECT_EQ(got.error().status, row.status) << row.requested << ": " << got.error().text;
    }
  }
  // For a folder asked for by name, the message gives both the name and the path it stands for.
  EXPECT_EQ(ResolveFolder(cfg, self, "gone").error().text,
            "folder \"gone\" (\"" + dir + "/gone\") does not exist; create it first");

  // Extra arguments are refused to a foreign peer whatever they are; an empty list passes because
  // it asks for nothing.
  EXPECT_TRUE(CheckArgs(self, {"--format", "best video"}));
  EXPECT_TRUE(CheckArgs(other, {}));
  ASSERT_FALSE(CheckArgs(other, {"--exec", "sh"}));
  EXPECT_EQ(CheckArgs(other, {"--exec", "sh"}).error().status, 403u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brimfetch::server
