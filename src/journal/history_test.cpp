// The history both journals keep of finished tasks: the SQLite journal's
// (and its upgrade from the layout before it) and the memory's.
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "journal/memory.h"
#include "journal/sqlite/sqlite_journal.h"
#include "support.h"

namespace brimfetch::journal {
namespace {

using ::testing::ElementsAre;

process::Task MakeTask(const std::string& url) {
  process::Task t;
  t.URL = url;
  t.Tool = "wget";
  t.OutputDir = "/srv/out";
  return t;
}

std::vector<std::string> URLs(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.url);
  return out;
}

std::vector<Record> List(Journal& j, TaskFilter f) {
  auto got = j.ListTasks(f);
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  return got ? *got : std::vector<Record>{};
}

struct Kind {
  std::string name;
  std::function<std::unique_ptr<Journal>(const std::string& dir)> open;
};

class History : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    j = GetParam().open(tmp.path() + "/state");
    ASSERT_TRUE(j);
  }
  testing::TempDir tmp;
  std::unique_ptr<Journal> j;
};

// Tasks end in every way, out of order; the listing merges the waiting,
// running and finished ones newest first, and each filter picks its own.
TEST_P(History, ListingMergesLiveAndFinishedTasksNewestFirst) {
  std::vector<TaskId> ids = j->Append(std::vector<process::Task>{MakeTask("https://a/1"), MakeTask("https://a/2"),
                                                                 MakeTask("https://b/3"), MakeTask("https://b/4"),
                                                                 MakeTask("https://b/5")},
                                      "uid 7")
                                .value();
  ASSERT_EQ(ids.size(), 5u);
  ASSERT_TRUE(j->MarkStarted(ids[3]));
  ASSERT_TRUE(j->MarkEnded(ids[3], Ending{TaskState::kFailed, 3, 0, "ERROR: gone"}));
  ASSERT_TRUE(j->MarkStarted(ids[1]));
  ASSERT_TRUE(j->MarkEnded(ids[1], Ending{TaskState::kDone, 0, 0, ""}));
  ASSERT_TRUE(j->MarkStarted(ids[2]));  // running
  EXPECT_TRUE(j->CancelWaiting(ids[4]).value());
  EXPECT_FALSE(j->CancelWaiting(ids[2]).value()) << "a running task is not cancelled as a waiting one";
  EXPECT_FALSE(j->CancelWaiting(ids[4]).value()) << "nor is a finished one";

  std::vector<Record> all = List(*j, {});
  ASSERT_EQ(all.size(), 5u);
  EXPECT_THAT(URLs(all), ElementsAre("https://b/5", "https://b/4", "https://b/3", "https://a/2", "https://a/1"));
  EXPECT_EQ(all[0].state, TaskState::kCancelled);
  EXPECT_EQ(all[1].state, TaskState::kFailed);
  EXPECT_EQ(all[1].exitStatus, 3);
  EXPECT_EQ(all[1].reason, "ERROR: gone");
  EXPECT_EQ(all[1].attempts, 1);
  EXPECT_TRUE(all[1].started.has_value());
  EXPECT_TRUE(all[1].ended.has_value());
  EXPECT_EQ(all[2].state, TaskState::kRunning);
  EXPECT_FALSE(all[2].ended.has_value());
  EXPECT_EQ(all[3].state, TaskState::kDone);
  EXPECT_EQ(all[4].state, TaskState::kQueued);
  EXPECT_FALSE(all[4].started.has_value());
  EXPECT_EQ(all[4].origin, "uid 7");
  EXPECT_EQ(all[4].folder, "/srv/out");

  struct Case {
    TaskFilter filter;
    std::vector<std::string> urls;
  };
  const std::vector<Case> cases = {
      {{TaskState::kQueued, "", std::nullopt, 0, 50}, {"https://a/1"}},
      {{TaskState::kRunning, "", std::nullopt, 0, 50}, {"https://b/3"}},
      {{TaskState::kDone, "", std::nullopt, 0, 50}, {"https://a/2"}},
      {{std::nullopt, "b/", std::nullopt, 0, 2}, {"https://b/5", "https://b/4"}},
      {{std::nullopt, "", std::nullopt, ids[3], 2}, {"https://b/3", "https://a/2"}},
      {{std::nullopt, "", std::string("uid 8"), 0, 50}, {}},
      {{std::nullopt, "", std::string("uid 7"), 0, 1}, {"https://b/5"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(URLs(List(*j, cases[i].filter)), cases[i].urls) << "case " << i;

  auto one = j->GetTask(ids[3]).value();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->url, "https://b/4");
  EXPECT_FALSE(j->GetTask(ids[4] + 100).value().has_value());
  auto stored = j->StoredTask(ids[3]).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->task.URL, "https://b/4");
  EXPECT_EQ(stored->origin, "uid 7");
  // A finished task is no longer unfinished: a start never runs it again.
  // (The memory has no next start to resume anything at.)
  if (GetParam().name == "sqlite") {
    std::vector<Entry> left = j->ListUnfinished(0, ids[4], 10).value();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, ids[0]);
    EXPECT_EQ(left[1].id, ids[2]);
  }

  ASSERT_TRUE(j->WriteSetting("paused", "*\nwget"));
  EXPECT_EQ(j->ReadSetting("paused").value(), std::optional<std::string>("*\nwget"));
  EXPECT_FALSE(j->ReadSetting("other").value().has_value());
}

// A task's priority and `once` are kept with it: in its record, in the
// stored task a retry or a start makes again, and after it ended.
TEST_P(History, PriorityAndOnceStayWithTheTask) {
  process::Task high = MakeTask("https://p/high");
  high.Priority = 7;
  high.Once = true;
  process::Task low = MakeTask("https://p/low");
  low.Priority = -2;
  std::vector<TaskId> ids = j->Append(std::vector<process::Task>{high, low}, "uid 0").value();
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(j->MarkStarted(ids[1]));
  ASSERT_TRUE(j->MarkEnded(ids[1], Ending{TaskState::kDone, 0, 0, ""}));
  struct Want {
    TaskId id;
    int64_t priority;
    bool once;
  };
  for (const Want& w : {Want{ids[0], 7, true}, Want{ids[1], -2, false}}) {
    auto record = j->GetTask(w.id).value();
    ASSERT_TRUE(record.has_value()) << w.id;
    EXPECT_EQ(record->priority, w.priority) << w.id;
    auto stored = j->StoredTask(w.id).value();
    ASSERT_TRUE(stored.has_value()) << w.id;
    EXPECT_EQ(stored->task.Priority, w.priority) << w.id;
    EXPECT_EQ(stored->task.Once, w.once) << w.id;
  }
  if (GetParam().name == "sqlite") {
    std::vector<Entry> left = j->ListUnfinished(0, ids[1], 10).value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].task.Priority, 7);
    EXPECT_TRUE(left[0].task.Once);
  }
}

// What `once` finds for a URL, tool and folder: a waiting or running task
// queued with `once` to join, else whether the last ended run (skips aside)
// succeeded.
TEST_P(History, OnceFindsTheTaskToJoinOrTheLastRun) {
  auto task = [](const std::string& url, bool once = true, const std::string& tool = "wget",
                 const std::string& folder = "/srv/out") {
    process::Task t = MakeTask(url);
    t.Once = once;
    t.Tool = tool;
    t.OutputDir = folder;
    return t;
  };
  // Each URL's runs, oldest first, ended as given.
  struct Run {
    std::string url;
    TaskState state;
  };
  for (const Run& r : std::vector<Run>{{"https://o/done", TaskState::kDone},
                                       {"https://o/failed-then-done", TaskState::kFailed},
                                       {"https://o/failed-then-done", TaskState::kDone},
                                       {"https://o/done-then-failed", TaskState::kDone},
                                       {"https://o/done-then-failed", TaskState::kFailed},
                                       {"https://o/done-then-cancelled", TaskState::kDone},
                                       {"https://o/done-then-cancelled", TaskState::kCancelled},
                                       {"https://o/done-then-skipped", TaskState::kDone},
                                       {"https://o/done-then-skipped", TaskState::kSkipped}}) {
    const TaskId id = j->Append(std::vector<process::Task>{task(r.url, false)}, "uid 0").value().at(0);
    ASSERT_TRUE(j->MarkEnded(id, Ending{r.state, r.state == TaskState::kDone ? 0 : -1, 0, ""}));
  }
  const TaskId waiting = j->Append(std::vector<process::Task>{task("https://o/waiting")}, "uid 0").value().at(0);
  const TaskId running = j->Append(std::vector<process::Task>{task("https://o/running")}, "uid 0").value().at(0);
  ASSERT_TRUE(j->MarkStarted(running));
  ASSERT_TRUE(j->Append(std::vector<process::Task>{task("https://o/plain", false)}, "uid 0").has_value());

  struct Case {
    process::Task asked;
    TaskId live;
    bool done;
  };
  for (const Case& c : std::vector<Case>{
           {task("https://o/done"), 0, true},
           {task("https://o/done", true, "curl"), 0, false},
           {task("https://o/done", true, "wget", "/srv/other"), 0, false},
           {task("https://o/never"), 0, false},
           {task("https://o/failed-then-done"), 0, true},
           {task("https://o/done-then-failed"), 0, false},
           {task("https://o/done-then-cancelled"), 0, false},
           {task("https://o/done-then-skipped"), 0, true},
           {task("https://o/waiting"), waiting, false},
           {task("https://o/running"), running, false},
           {task("https://o/running", true, "wget", "/srv/other"), 0, false},
           // Only tasks queued with `once` are joined.
           {task("https://o/plain"), 0, false},
       }) {
    const std::string name = c.asked.URL + " " + c.asked.Tool + " " + c.asked.OutputDir;
    auto got = j->MatchOnce(c.asked);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Text();
    EXPECT_EQ(got->live, c.live) << name;
    EXPECT_EQ(got->done, c.done) << name;
  }
}

// A failed run kept for its retry: listed as waiting with its due time and
// last reason, queued again once due, and cancelled while it waits.
TEST_P(History, TaskWaitingForItsRetry) {
  std::vector<TaskId> ids =
      j->Append(std::vector<process::Task>{MakeTask("https://w/1"), MakeTask("https://w/2")}, "job 0").value();
  ASSERT_EQ(ids.size(), 2u);
  const auto due = std::chrono::system_clock::now() + std::chrono::hours(1);
  const Ending failure{TaskState::kFailed, 1, 0, "ERROR: try later"};
  EXPECT_FALSE(j->MarkWaiting(ids[1], due, failure).value()) << "a task that never ran does not wait";
  ASSERT_TRUE(j->MarkStarted(ids[0]));
  ASSERT_TRUE(j->MarkWaiting(ids[0], due, failure).value());

  Record w = j->GetTask(ids[0]).value().value();
  EXPECT_EQ(w.state, TaskState::kWaiting);
  ASSERT_TRUE(w.due.has_value());
  EXPECT_LT(std::chrono::abs(*w.due - due), std::chrono::milliseconds(1));
  EXPECT_EQ(w.reason, "ERROR: try later");
  EXPECT_EQ(w.attempts, 1);
  EXPECT_THAT(URLs(List(*j, {TaskState::kWaiting, "", std::nullopt, 0, 50})), ElementsAre("https://w/1"));
  EXPECT_THAT(URLs(List(*j, {TaskState::kQueued, "", std::nullopt, 0, 50})), ElementsAre("https://w/2"));
  std::vector<Entry> waiting = j->ListWaiting().value();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].id, ids[0]);
  EXPECT_EQ(waiting[0].task.URL, "https://w/1");
  EXPECT_LT(std::chrono::abs(waiting[0].due - due), std::chrono::milliseconds(1));

  EXPECT_TRUE(j->MarkDue(ids[0]).value());
  EXPECT_FALSE(j->MarkDue(ids[0]).value()) << "queued, no longer waiting";
  Record queued = j->GetTask(ids[0]).value().value();
  EXPECT_EQ(queued.state, TaskState::kQueued);
  EXPECT_FALSE(queued.due.has_value());
  EXPECT_TRUE(j->ListWaiting().value().empty());

  ASSERT_TRUE(j->MarkStarted(ids[0]));
  ASSERT_TRUE(j->MarkWaiting(ids[0], due, failure).value());
  EXPECT_TRUE(j->CancelWaiting(ids[0]).value());
  Record cancelled = j->GetTask(ids[0]).value().value();
  EXPECT_EQ(cancelled.state, TaskState::kCancelled);
  EXPECT_EQ(cancelled.attempts, 2);
  EXPECT_FALSE(cancelled.due.has_value());
  EXPECT_FALSE(j->MarkDue(ids[0]).value()) << "a cancelled task is never queued again";
  EXPECT_TRUE(j->ListWaiting().value().empty());
}

// A start leaves a waiting task waiting with its due time, and bounds only
// the runs a crash cut short, not those that failed and were retried.
TEST(SqliteHistoryTest, WaitingSurvivesAReopenAndRetriesDoNotCountAsCrashes) {
  testing::TempDir tmp;
  const auto due = std::chrono::system_clock::now() + std::chrono::minutes(5);
  TaskId waitingId = 0, runningId = 0;
  {
    auto j = OpenSqliteJournal(tmp.path()).value();
    std::vector<TaskId> ids =
        j->Append(std::vector<process::Task>{MakeTask("https://w/wait"), MakeTask("https://w/run")}, "job 0").value();
    waitingId = ids[0];
    runningId = ids[1];
    ASSERT_TRUE(j->MarkStarted(waitingId));
    ASSERT_TRUE(j->MarkWaiting(waitingId, due, Ending{TaskState::kFailed, 1, 0, "later"}).value());
    // Two failed runs retried, then a third cut short by a crash.
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(j->MarkStarted(runningId));
      ASSERT_TRUE(j->MarkWaiting(runningId, due, Ending{TaskState::kFailed, 1, 0, "later"}).value());
      ASSERT_TRUE(j->MarkDue(runningId).value());
    }
    ASSERT_TRUE(j->MarkStarted(runningId));
  }
  auto j = OpenSqliteJournal(tmp.path()).value();
  Reclaimed r = j->Reclaim(kMaxAttempts).value();
  EXPECT_TRUE(r.failed.empty()) << "one crash is not three";
  EXPECT_EQ(r.unfinished, 1) << "the waiting task is not resumed at once";
  std::vector<Entry> left = j->ListUnfinished(0, r.last, 10).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, runningId);
  std::vector<Entry> waiting = j->ListWaiting().value();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].id, waitingId);
  EXPECT_LT(std::chrono::abs(waiting[0].due - due), std::chrono::milliseconds(1));
}

INSTANTIATE_TEST_SUITE_P(
    Journals, History,
    ::testing::Values(Kind{"sqlite",
                           [](const std::string& dir) -> std::unique_ptr<Journal> {
                             auto j = OpenSqliteJournal(dir);
                             EXPECT_TRUE(j.has_value()) << j.error().Text();
                             return j ? std::move(*j) : nullptr;
                           }},
                      Kind{"memory", [](const std::string&) { return NewMemoryJournal(); }}),
    [](const ::testing::TestParamInfo<Kind>& info) { return info.param.name; });

TEST(SqliteHistoryTest, PruningKeepsTheNewestWithinBothBoundsABatchAtATime) {
  testing::TempDir tmp;
  auto opened = OpenSqliteJournal(tmp.path());
  ASSERT_TRUE(opened.has_value());
  Journal& j = **opened;
  std::vector<process::Task> tasks;
  for (int i = 0; i < 10; ++i) tasks.push_back(MakeTask("https://p/" + std::to_string(i)));
  std::vector<TaskId> ids = j.Append(tasks, "job 0").value();
  for (TaskId id : ids) ASSERT_TRUE(j.MarkEnded(id, Ending{}));
  const auto longAgo = std::chrono::system_clock::now() - std::chrono::hours(1);
  // At most 6 kept, 3 rows per transaction.
  EXPECT_EQ(j.PruneHistory(longAgo, 6, 3).value(), 3);
  EXPECT_EQ(j.PruneHistory(longAgo, 6, 3).value(), 1);
  EXPECT_EQ(j.PruneHistory(longAgo, 6, 3).value(), 0);
  EXPECT_THAT(URLs(List(j, {std::nullopt, "", std::nullopt, 0, 50})),
              ElementsAre("https://p/9", "https://p/8", "https://p/7", "https://p/6", "https://p/5", "https://p/4"));
  // Everything ended before a cutoff in the future is past its keep.
  EXPECT_EQ(j.PruneHistory(std::chrono::system_clock::now() + std::chrono::hours(1), 100, 4).value(), 4);
  EXPECT_EQ(List(j, {}).size(), 2u);
}

TEST(MemoryHistoryTest, KeepsOnlyTheNewestFinishedTasks) {
  auto j = NewMemoryJournal(3);
  std::vector<process::Task> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(MakeTask("https://m/" + std::to_string(i)));
  std::vector<TaskId> ids = j->Append(tasks, "job 0").value();
  EXPECT_EQ(ids.front(), 1);
  // Ended out of order; the bound drops the oldest by id.
  for (int i : {5, 0, 4, 1, 3}) ASSERT_TRUE(j->MarkEnded(ids[static_cast<size_t>(i)], Ending{}));
  EXPECT_THAT(URLs(List(*j, {})), ElementsAre("https://m/5", "https://m/4", "https://m/3", "https://m/2"));
  EXPECT_EQ(List(*j, {})[3].state, TaskState::kQueued);
}

// A journal of the layout before keeps its waiting tasks through the upgrade
// and starts a history beside them.
TEST(SqliteHistoryTest, ThirdLayoutUpgradesInPlaceWithItsTasks) {
  testing::TempDir tmp;
  const std::string file = tmp / "queue.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE tasks(id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, tool TEXT NOT "
                           "NULL, args TEXT NOT NULL, folder TEXT NOT NULL, proxy TEXT NOT NULL, delay_ns INTEGER NOT "
                           "NULL, flags INTEGER NOT NULL, origin TEXT NOT NULL, accepted_ns INTEGER NOT NULL, attempts "
                           "INTEGER NOT NULL DEFAULT 0, state INTEGER NOT NULL DEFAULT 0, arg_list TEXT NOT NULL "
                           "DEFAULT '', tool_pid INTEGER NOT NULL DEFAULT 0, tool_start INTEGER NOT NULL DEFAULT 0);"
                           "INSERT INTO tasks(url, tool, args, folder, proxy, delay_ns, flags, origin, accepted_ns) "
                           "VALUES('https://old/queued', 'wget', '', '/srv', '', 0, 0, 'uid 0', 2);"
                           "PRAGMA user_version = 3;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto opened = OpenSqliteJournal(tmp.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Journal& j = **opened;
  Reclaimed r = j.Reclaim(3).value();
  EXPECT_EQ(r.unfinished, 1);
  std::vector<Entry> left = j.ListUnfinished(0, r.last, 10).value();
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(j.MarkStarted(left[0].id));
  ASSERT_TRUE(j.MarkEnded(left[0].id, Ending{TaskState::kDone, 0, 0, ""}));
  std::vector<Record> all = List(j, {});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].url, "https://old/queued");
  EXPECT_EQ(all[0].state, TaskState::kDone);
  EXPECT_EQ(all[0].attempts, 1);
  EXPECT_EQ(testing::Query(file, "PRAGMA user_version;"), std::vector<std::string>{"7"});
}

// Runs `sql` on a journal's file through a connection of its own.
void Exec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// History rows 1..n straight into the file, as a long use leaves them:
// https://h.example/item/I, failed when I is a multiple of 7, else done;
// rows 5, 12000 and 24000 are https://Zz.example/ü/I instead.
std::string FillHistory(int n) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
         ") INSERT INTO history(id, url, tool, args, folder, proxy, delay_ns, flags, origin, accepted_ns, attempts,"
         " arg_list, priority, started_ns, ended_ns, state, exit_status, signal, reason)"
         " SELECT i, CASE WHEN i IN (5, 12000, 24000) THEN 'https://Zz.example/\xc3\xbc/' || i"
         " ELSE 'https://h.example/item/' || i END, 'wget', '', '/srv', '', 0, 0, 'uid 0', i, 1, '', 0, i, i,"
         " CASE WHEN i % 7 = 0 THEN 4 ELSE 3 END, 0, 0, '' FROM n;";
}

// Every page of a listing, followed through its cursor as a client does.
std::vector<std::vector<TaskId>> Pages(Journal& j, TaskFilter f) {
  std::vector<std::vector<TaskId>> pages;
  for (int guard = 0; guard < 1000; ++guard) {
    auto page = j.ListPage(f);
    EXPECT_TRUE(page.has_value()) << page.error().Text();
    if (!page) break;
    std::vector<TaskId> ids;
    for (const Record& r : page->records) ids.push_back(r.id);
    pages.push_back(ids);
    if (ids.size() == f.limit) {
      f.before = ids.back();
    } else if (page->resume > 0) {
      f.before = page->resume;
    } else {
      break;
    }
  }
  return pages;
}

std::vector<TaskId> Flat(const std::vector<std::vector<TaskId>>& pages) {
  std::vector<TaskId> out;
  for (const auto& p : pages) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Over a history too long to read row by row, a search for a part of a URL
// finds exactly the rows whose URL holds it (with its case), newest first,
// through every page; a part too short for the index pages through the
// history in bounded steps; the state filter stays exact.
TEST(SqliteHistoryTest, SearchesAndFiltersOverALongHistoryFindExactlyTheirRows) {
  testing::TempDir tmp;
  auto opened = OpenSqliteJournal(tmp.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Journal& j = **opened;
  constexpr int kRows = 25000;
  Exec(tmp / "queue.db", FillHistory(kRows));
  auto urlOf = [](int i) {
    return i == 5 || i == 12000 || i == 24000 ? "https://Zz.example/\xc3\xbc/" + std::to_string(i)
                                               : "https://h.example/item/" + std::to_string(i);
  };
  // What a scan of every row would give, newest first.
  auto expected = [&](const std::string& part, std::optional<TaskState> state) {
    std::vector<TaskId> ids;
    for (int i = kRows; i >= 1; --i) {
      const TaskState s = i % 7 == 0 ? TaskState::kFailed : TaskState::kDone;
      if (urlOf(i).find(part) != std::string::npos && (!state || *state == s)) ids.push_back(i);
    }
    return ids;
  };
  struct Case {
    std::string part;
    std::optional<TaskState> state;
    size_t limit;
  };
  const std::vector<Case> cases = {
      {"Zz.", std::nullopt, 50},            // through the index
      {"zz.", std::nullopt, 50},            // the case counts
      {"/\xc3\xbc/", std::nullopt, 2},        // three characters in four bytes
      {"item/2499", std::nullopt, 4},       // several pages
      {"item/2499", TaskState::kFailed, 2}, // with the state
      {"item/1", std::nullopt, 500},        // many matches
      {"a\"b", std::nullopt, 50},           // the index's quote is only a character
      {"h.example/item/2499", std::nullopt, 3},      // the index asked for its end only
      {"Zz.example/\xc3\xbc/", std::nullopt, 50},      // an end cut by character, not byte
      {"m/24", std::nullopt, 100},                   // shorter than the end: the whole part
      {"\"a\"b\"c\"", std::nullopt, 50},             // quotes in the end
      {"Zz", std::nullopt, 50},             // too short: read in bounded steps
      {"9", TaskState::kFailed, 300},
      {"", TaskState::kFailed, 1000},
      {"", std::nullopt, 7000},
  };
  for (const Case& c : cases) {
    TaskFilter f;
    f.urlPart = c.part;
    f.state = c.state;
    f.limit = c.limit;
    const auto pages = Pages(j, f);
    EXPECT_EQ(Flat(pages), expected(c.part, c.state)) << "q=" << c.part;
    for (const auto& p : pages) EXPECT_LE(p.size(), c.limit) << "q=" << c.part;
  }
  // A short part stops at its bound, and says where to go on.
  TaskFilter shortPart;
  shortPart.urlPart = "Zz";
  const auto pages = Pages(j, shortPart);
  ASSERT_GE(pages.size(), 2u);
  EXPECT_EQ(pages[0], (std::vector<TaskId>{24000, 12000}));
}

// A journal of the layout before gets its history indexed in place, and
// the index follows the rows that pruning removes and tasks that end.
TEST(SqliteHistoryTest, FourthLayoutGetsItsHistoryIndexedInPlace) {
  testing::TempDir tmp;
  const std::string file = tmp / "queue.db";
  Exec(file,
       "CREATE TABLE tasks(id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, tool TEXT NOT NULL, args TEXT NOT"
       " NULL, folder TEXT NOT NULL, proxy TEXT NOT NULL, delay_ns INTEGER NOT NULL, flags INTEGER NOT NULL, origin"
       " TEXT NOT NULL, accepted_ns INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, state INTEGER NOT NULL"
       " DEFAULT 0, arg_list TEXT NOT NULL DEFAULT '', tool_pid INTEGER NOT NULL DEFAULT 0, tool_start INTEGER NOT"
       " NULL DEFAULT 0, priority INTEGER NOT NULL DEFAULT 0, started_ns INTEGER NOT NULL DEFAULT 0);"
       "CREATE TABLE history(id INTEGER PRIMARY KEY, url TEXT NOT NULL, tool TEXT NOT NULL, args TEXT NOT NULL,"
       " folder TEXT NOT NULL, proxy TEXT NOT NULL, delay_ns INTEGER NOT NULL, flags INTEGER NOT NULL, origin TEXT"
       " NOT NULL, accepted_ns INTEGER NOT NULL, attempts INTEGER NOT NULL, arg_list TEXT NOT NULL, priority INTEGER"
       " NOT NULL, started_ns INTEGER NOT NULL, ended_ns INTEGER NOT NULL, state INTEGER NOT NULL, exit_status"
       " INTEGER NOT NULL, signal INTEGER NOT NULL, reason TEXT NOT NULL);"
       "CREATE INDEX history_ended ON history(ended_ns);"
       "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);" +
           FillHistory(30) +
           "INSERT INTO tasks(id, url, tool, args, folder, proxy, delay_ns, flags, origin, accepted_ns)"
           " VALUES(31, 'https://h.example/item/31', 'wget', '', '/srv', '', 0, 0, 'uid 0', 31);"
           "PRAGMA user_version = 4;");
  auto opened = OpenSqliteJournal(tmp.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  Journal& j = **opened;
  EXPECT_EQ(testing::Query(file, "PRAGMA user_version;"), std::vector<std::string>{"7"});
  auto search = [&](const std::string& part) {
    TaskFilter f;
    f.urlPart = part;
    std::vector<TaskId> ids;
    for (const Record& r : List(j, f)) ids.push_back(r.id);
    return ids;
  };
  EXPECT_THAT(search("item/3"), ElementsAre(31, 30, 3));
  EXPECT_THAT(search("Zz.example"), ElementsAre(5));
  // The task that waited ends; rows pruned leave the index with the history.
  ASSERT_TRUE(j.MarkEnded(31, Ending{TaskState::kDone, 0, 0, ""}));
  // A cutoff before every end: only the count prunes.
  EXPECT_EQ(j.PruneHistory(std::chrono::system_clock::time_point(), 25, 100).value(), 6);
  EXPECT_THAT(search("item/3"), ElementsAre(31, 30));
  EXPECT_THAT(search("Zz.example"), ElementsAre());
  EXPECT_THAT(search("item/1"), ElementsAre(19, 18, 17, 16, 15, 14, 13, 12, 11, 10));
  EXPECT_EQ(testing::Query(file, "INSERT INTO history_url(history_url) VALUES('integrity-check');"),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace brimfetch::journal
