/*
 * Exercises the SQLite journal through the Journal interface: tasks are appended, marked as
 * started, running or finished, reclaimed after a restart, and listed again. Many tests let a
 * journal go and open the same folder anew, so that what they compare has come from the file and
 * not from memory. The earlier journal must be destroyed before such a reopen, because a live one
 * keeps the file locked. States the interface cannot produce, such as an older table layout, a row
 * that is refused or a write lock held elsewhere, are made with plain SQLite calls on the same
 * file.
 */
#include "journal/sqlite/sqlite_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace brimfetch::journal {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fills the fields with values unlike their defaults, so that one lost on the way through the file
// shows up. LogOutput stays unset, as the counterpart to LogError.
process::Task MakeTask(const std::string& url) {
  process::Task t;
  t.URL = url;
  t.Tool = "yt-dlp";
  t.Args = "-f best --no-mtime";
  t.OutputDir = "/srv/out";
  t.Proxy = "socks5://127.0.0.1:9050";
  t.Delay = std::chrono::seconds(7);
  t.LogError = true;
  t.NullInput = true;
  // A space inside an argument and an empty last argument: storing the list as words joined by
  // spaces would lose both.
  t.ArgList = {"-o", "%(title)s - x.%(ext)s", ""};
  return t;
}

// Keeps the order of the entries, so comparing the result checks the listing's order as well as
// its content.
std::vector<std::string> URLs(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.task.URL);
  return out;
}

// For opens that should succeed: a failure is recorded with the journal's own message and comes
// back as null, which the caller checks before going on. Tests that expect a refusal call
// OpenSqliteJournal directly.
std::unique_ptr<Journal> Open(const std::string& dir) {
  auto j = OpenSqliteJournal(dir);
  EXPECT_TRUE(j.has_value()) << j.error().Text();
  return j ? std::move(*j) : nullptr;
}

// Two appends, one of two tasks and one of one, are written by one journal and read back field by
// field by the next.
TEST(SqliteJournalTest, AppendedTasksComeBackWholeOldestFirstAcrossReopen) {
  testing::TempDir tmp;
  const std::string dir = tmp / "state";
  std::vector<TaskId> first, second;
  {
    auto j = Open(dir);
    ASSERT_TRUE(j);
    std::vector<process::Task> batch = {MakeTask("https://a/1"), MakeTask("https://a/2")};
    // The second task swaps the two log flags and empties the proxy and the list, so flags stored
    // in each other's place, or values carried over from the row before, would be noticed.
    batch[1].Proxy.clear();
    batch[1].LogError = false;
    batch[1].LogOutput = true;
    batch[1].ArgList.clear();
    first = j->Append(batch, "uid 1000").value();
    second = j->Append(std::vector<process::Task>{MakeTask("https://b/1")}, "job 2").value();
    // An append of nothing succeeds with no ids; it is not an error.
    EXPECT_TRUE(j->Append({}, "uid 1").value().empty());
  }
  // Sizes come first because the lines below index into both vectors. Ids must grow within a batch
  // and from one batch to the next, since they give the oldest-first order.
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_LT(first[0], first[1]);
  EXPECT_LT(first[1], second[0]);

  // Possible only because the block above has ended and destroyed the first journal, which
  // released its lock.
  auto j = Open(dir);
  ASSERT_TRUE(j);
  auto all = j->ListUnfinished(0, second[0], 100);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(URLs(*all), (std::vector<std::string>{"https://a/1", "https://a/2", "https://b/1"}));
  const Entry& e = (*all)[0];
  EXPECT_EQ(e.id, first[0]);
  // The task carries its own row's id, so code that is handed only the task can still mark it.
  EXPECT_EQ(e.task.JournalId, e.id);
  EXPECT_EQ(e.task.Tool, "yt-dlp");
  EXPECT_EQ(e.task.Args, "-f best --no-mtime");
  EXPECT_EQ(e.task.OutputDir, "/srv/out");
  EXPECT_EQ(e.task.Proxy, "socks5://127.0.0.1:9050");
  EXPECT_EQ(e.task.Delay, std::chrono::seconds(7));
  EXPECT_FALSE(e.task.LogOutput);
  EXPECT_TRUE(e.task.LogError);
  EXPECT_TRUE(e.task.NullInput);
  EXPECT_EQ(e.task.ArgList, MakeTask("").ArgList);
  EXPECT_TRUE((*all)[1].task.ArgList.empty());
  EXPECT_EQ(e.origin, "uid 1000");
  EXPECT_EQ(e.attempts, 0);
  // An hour leaves ample room for a slow run, yet catches a time that was dropped or stored in the
  // wrong unit, which would lie decades back.
  EXPECT_LE(std::chrono::system_clock::now() - e.accepted, std::chrono::hours(1));
  EXPECT_EQ((*all)[1].task.Proxy, "");
  EXPECT_TRUE((*all)[1].task.LogOutput);
  EXPECT_FALSE((*all)[1].task.LogError);
  EXPECT_EQ((*all)[2].origin, "job 2");

  // Paging: the bounds are exclusive below, inclusive above.
  EXPECT_EQ(URLs(j->ListUnfinished(first[0], second[0], 1).value()), std::vector<std::string>{"https://a/2"});
  EXPECT_EQ(URLs(j->ListUnfinished(0, first[1], 100).value()),
            (std::vector<std::string>{"https://a/1", "https://a/2"}));
}

// A journal written before list arguments were kept: its tasks come back
// without them, and the upgraded file keeps them from then on.
TEST(SqliteJournalTest, JournalOfTheFirstLayoutIsUpgradedInPlace) {
  testing::TempDir tmp;
  const std::string file = tmp / "queue.db";
  {
    // Written with plain SQLite, so the table has no arg_list column and the file says
    // user_version 1. The connection is closed before the journal opens the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE tasks(id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, tool TEXT NOT "
                           "NULL, args TEXT NOT NULL, folder TEXT NOT NULL, proxy TEXT NOT NULL, delay_ns INTEGER NOT "
                           "NULL, flags INTEGER NOT NULL, origin TEXT NOT NULL, accepted_ns INTEGER NOT NULL, attempts "
                           "INTEGER NOT NULL DEFAULT 0, state INTEGER NOT NULL DEFAULT 0);"
                           "INSERT INTO tasks(url, tool, args, folder, proxy, delay_ns, flags, origin, accepted_ns) "
                           "VALUES('https://old/1', 'wget', '-q', '/srv', '', 0, 0, 'uid 0', 1);"
                           "PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  for (int open = 0; open < 2; ++open) {  // the second open finds it upgraded already
    auto j = Open(tmp.path());
    ASSERT_TRUE(j);
    // Only the first pass appends. The second must find the same two tasks, which shows that
    // upgrading neither repeats itself nor drops rows.
    if (open == 0) {
      ASSERT_TRUE(j->Append(std::vector<process::Task>{MakeTask("https://new/1")}, "uid 0").has_value());
    }
    auto all = j->ListUnfinished(0, INT64_MAX, 10);
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    ASSERT_EQ(URLs(*all), (std::vector<std::string>{"https://old/1", "https://new/1"}));
    EXPECT_EQ((*all)[0].task.Args, "-q");
    // A row from before the column existed reads as an empty list, with its args text untouched.
    EXPECT_TRUE((*all)[0].task.ArgList.empty());
    EXPECT_EQ((*all)[1].task.ArgList, MakeTask("").ArgList);
  }
}

TEST(SqliteJournalTest, FinishedTasksLeaveAndReclaimRetriesUntilTheLimit) {
  testing::TempDir tmp;
  auto j = Open(tmp.path());
  ASSERT_TRUE(j);
  // Each URL tells what happens to its task: "done" is started and finished, "once" is started one
  // time, "thrice" three times and "never" not at all.
  std::vector<process::Task> batch = {MakeTask("done"), MakeTask("once"), MakeTask("thrice"), MakeTask("never")};
  std::vector<TaskId> ids = j->Append(batch, "uid 0").value();
  ASSERT_TRUE(j->MarkStarted(ids[0]));
  ASSERT_TRUE(j->MarkFinished(ids[0]));
  ASSERT_TRUE(j->MarkStarted(ids[1]));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(j->MarkStarted(ids[2]));

  // A started task stays listed: until its tool ends it is unfinished.
  EXPECT_EQ(URLs(j->ListUnfinished(0, ids[3], 100).value()), (std::vector<std::string>{"once", "thrice", "never"}));

  // With a limit of 3, "thrice" has used its 3 attempts and is failed, while "once" with 1 stays.
  // The count of unfinished tasks is taken without the failed one, hence 2, and last is the
  // highest id still waiting, here that of "never".
  Reclaimed r = j->Reclaim(3).value();
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].task.URL, "thrice");
  EXPECT_EQ(r.failed[0].attempts, 3);
  EXPECT_EQ(r.unfinished, 2);
  EXPECT_EQ(r.last, ids[3]);
  std::vector<Entry> left = j->ListUnfinished(0, r.last, 100).value();
  EXPECT_EQ(URLs(left), (std::vector<std::string>{"once", "never"}));
  // Reclaiming keeps the attempts already made. Were they reset, a task that brings the daemon
  // down each time would never reach the limit.
  EXPECT_EQ(left[0].attempts, 1);

  // A failed task is reported once: the next start does not see it again.
  Reclaimed again = j->Reclaim(3).value();
  EXPECT_TRUE(again.failed.empty());
  EXPECT_EQ(again.unfinished, 2);

  // Ids are never handed out twice, not even once the newest has left.
  ASSERT_TRUE(j->MarkFinished(ids[3]));
  EXPECT_GT(j->Append(std::vector<process::Task>{MakeTask("later")}, "uid 0").value()[0], ids[3]);
}

// The running tool's process survives a reopen until the task's next
// attempt starts or the task leaves; a start lists every task whose tool
// may still run, the failed ones too.
TEST(SqliteJournalTest, RunningToolIsKeptUntilTheNextAttemptOrTheEnd) {
  testing::TempDir tmp;
  std::vector<TaskId> ids;
  // The tools differ in both values and are compared whole, so a mix-up between rows or between
  // the two values is caught.
  const process::ToolProcess first{4242, 987654321}, ended{4343, 5}, failing{4444, 6};
  {
    auto j = Open(tmp.path());
    ASSERT_TRUE(j);
    ids = j->Append(std::vector<process::Task>{MakeTask("running"), MakeTask("ended"), MakeTask("failing"),
                                               MakeTask("waiting")},
                    "uid 0")
              .value();
    // MarkRunning has to follow MarkStarted, because starting an attempt forgets the tool recorded
    // for the one before.
    ASSERT_TRUE(j->MarkStarted(ids[0]));
    ASSERT_TRUE(j->MarkRunning(ids[0], first));
    ASSERT_TRUE(j->MarkStarted(ids[1]));
    ASSERT_TRUE(j->MarkRunning(ids[1], ended));
    ASSERT_TRUE(j->MarkFinished(ids[1]));
    // Three starts bring this task to the limit used below, so it is reported as failed and as
    // having a tool left, both at once.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(j->MarkStarted(ids[2]));
    ASSERT_TRUE(j->MarkRunning(ids[2], failing));
  }
  auto j = Open(tmp.path());
  ASSERT_TRUE(j);
  Reclaimed r = j->Reclaim(3).value();
  // "ended" is missing because it finished, and "waiting" because no tool was ever recorded for
  // it. The other two come in id order.
  ASSERT_EQ(r.toolsLeft.size(), 2u);
  EXPECT_EQ(r.toolsLeft[0].task.URL, "running");
  EXPECT_EQ(r.toolsLeft[0].tool, first);
  EXPECT_EQ(r.toolsLeft[1].task.URL, "failing");
  EXPECT_EQ(r.toolsLeft[1].tool, failing);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].task.URL, "failing");
  // Requeued, the task still names the tool that may run: a start that
  // could not end it finds it again at the next one.
  std::vector<Entry> left = j->ListUnfinished(0, r.last, 10).value();
  ASSERT_EQ(URLs(left), (std::vector<std::string>{"running", "waiting"}));
  EXPECT_EQ(left[0].tool, first);
  EXPECT_EQ(left[1].tool, process::ToolProcess{});
  // Unlike failed, which names a task once, toolsLeft repeats at each reclaim, even for "failing",
  // which is no longer listed as unfinished.
  EXPECT_EQ(j->Reclaim(3).value().toolsLeft.size(), 2u);

  // A new attempt forgets the old tool.
  ASSERT_TRUE(j->MarkStarted(ids[0]));
  // "running" now has 2 attempts, still below 3, and no tool. Only the tool of the failed task
  // remains, since no new attempt will replace it.
  r = j->Reclaim(3).value();
  ASSERT_EQ(r.toolsLeft.size(), 1u);
  EXPECT_EQ(r.toolsLeft[0].task.URL, "failing");
}

// A journal of the layout before tools were kept opens and resumes as it
// was, and keeps tools from then on.
TEST(SqliteJournalTest, JournalOfTheSecondLayoutResumesAndKeepsToolsAfterTheUpgrade) {
  testing::TempDir tmp;
  const std::string file = tmp / "queue.db";
  {
    // This layout has arg_list but no place for a tool, and user_version 2. The first row has one
    // attempt behind it; the second relies on the column defaults and so has none.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE tasks(id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, tool TEXT NOT "
                           "NULL, args TEXT NOT NULL, folder TEXT NOT NULL, proxy TEXT NOT NULL, delay_ns INTEGER NOT "
                           "NULL, flags INTEGER NOT NULL, origin TEXT NOT NULL, accepted_ns INTEGER NOT NULL, attempts "
                           "INTEGER NOT NULL DEFAULT 0, state INTEGER NOT NULL DEFAULT 0, arg_list TEXT NOT NULL "
                           "DEFAULT '');"
                           "INSERT INTO tasks(url, tool, args, folder, proxy, delay_ns, flags, origin, accepted_ns, "
                           "attempts, state, arg_list) VALUES('https://old/started', 'wget', '-q', '/srv', '', 0, 0, "
                           "'uid 0', 1, 1, 1, '[\"-c\"]');"
                           "INSERT INTO tasks(url, tool, args, folder, proxy, delay_ns, flags, origin, accepted_ns) "
                           "VALUES('https://old/queued', 'wget', '', '/srv', '', 0, 0, 'uid 0', 2);"
                           "PRAGMA user_version = 2;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto j = Open(tmp.path());
  ASSERT_TRUE(j);
  // A started row without a recorded tool is simply requeued: there is no process to look for, and
  // 1 attempt is below the limit of 3.
  Reclaimed r = j->Reclaim(3).value();
  EXPECT_TRUE(r.toolsLeft.empty());
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(r.unfinished, 2);
  std::vector<Entry> left = j->ListUnfinished(0, r.last, 10).value();
  ASSERT_EQ(URLs(left), (std::vector<std::string>{"https://old/started", "https://old/queued"}));
  EXPECT_EQ(left[0].attempts, 1);
  EXPECT_EQ(left[0].task.ArgList, (std::vector<std::string>{"-c"}));
  ASSERT_TRUE(j->MarkStarted(left[0].id));
  ASSERT_TRUE(j->MarkRunning(left[0].id, process::ToolProcess{77, 88}));
  // The reset cannot be left to the assignment below: Open would run first, while the old journal
  // still held the lock, and be refused.
  j.reset();
  j = Open(tmp.path());
  ASSERT_TRUE(j);
  r = j->Reclaim(3).value();
  ASSERT_EQ(r.toolsLeft.size(), 1u);
  EXPECT_EQ(r.toolsLeft[0].tool, (process::ToolProcess{77, 88}));
  // One attempt came with the old row and one was added by MarkStarted above, so the upgrade
  // carried the count over.
  EXPECT_EQ(r.toolsLeft[0].attempts, 2);
}

// With no tasks last is 0, and listing from 0 up to 0 covers no id, so a caller can page by it
// without a special case.
TEST(SqliteJournalTest, EmptyJournalReclaimsNothing) {
  testing::TempDir tmp;
  auto j = Open(tmp.path());
  ASSERT_TRUE(j);
  Reclaimed r = j->Reclaim(3).value();
  EXPECT_EQ(r.unfinished, 0);
  EXPECT_EQ(r.last, 0);
  EXPECT_TRUE(r.failed.empty());
}

TEST(SqliteJournalTest, CreatesPrivateFolderAndFile) {
  testing::TempDir tmp;
  // Three levels are missing, so the open must create the parents too.
  const std::string dir = tmp / "a/b/state";
  // The journal is destroyed within this statement; the folder and the file it made stay behind
  // for the checks.
  ASSERT_TRUE(Open(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits. The comparison is exact, so a mode with too few rights
  // fails as well as one with too many.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/queue.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SqliteJournalTest, SecondOpenOfTheSameFileIsRefused) {
  testing::TempDir tmp;
  auto first = Open(tmp.path());
  ASSERT_TRUE(first);
  // Both opens happen in one process, so the refusal must work there too, where a lock that
  // belongs to the process as a whole would not conflict with itself.
  auto second = OpenSqliteJournal(tmp.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Text(), HasSubstr(tmp / "queue.db"));
  EXPECT_THAT(second.error().Text(), HasSubstr("in use"));
  // Letting the first journal go is enough to free the file; the lock leaves nothing behind that
  // blocks the next open.
  first.reset();
  EXPECT_TRUE(Open(tmp.path()));
}

// A plain file stands where a parent folder is needed, so the system answers ENOTDIR. The error
// keeps that code and still names the full path of the journal, though no such file could exist.
TEST(SqliteJournalTest, UnusableFolderIsAnErrorNamingTheFile) {
  testing::TempDir tmp;
  testing::WriteFile(tmp / "plain", "not a folder");
  auto j = OpenSqliteJournal(tmp / "plain/state");
  ASSERT_FALSE(j.has_value());
  EXPECT_THAT(j.error().Text(), StartsWith("cannot open the journal " + tmp / "plain/state/queue.db"));
  EXPECT_TRUE(j.error().Is(ENOTDIR));
}

TEST(SqliteJournalTest, CorruptFileIsMovedAsideAndANewOneStarted) {
  // The first damage leaves no valid header at all; the second keeps the first 4096 bytes, so the
  // file still looks like a database and only its contents give it away.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> damages = {
      {"not a database", [](const std::string& file) { testing::WriteFile(file, std::string(8192, 'x'), 0600); }},
      {"damaged pages", [](const std::string& file) {
         // A real journal with its table pages overwritten past the header.
         std::string bytes = testing::ReadFile(file);
         // Without bytes past 4096 the loop would damage nothing. A failed assertion here leaves
         // only the lambda, not the test.
         ASSERT_GT(bytes.size(), 4096u);
         for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
         testing::WriteFile(file, bytes, 0600);
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    testing::TempDir tmp;
    const std::string file = tmp / "queue.db";
    {
      auto j = Open(tmp.path());
      ASSERT_TRUE(j);
      // Enough rows to make the file grow beyond the part that the second damage spares.
      std::vector<process::Task> many(200, MakeTask("https://x/y"));
      ASSERT_TRUE(j->Append(many, "uid 0"));
    }
    // Folded into the main file by the close, so the damage is all there is.
    ASSERT_FALSE(testing::FileExists(file + "-wal"));
    damage(file);
    // Taken after the damage, to prove later that the file was moved as it was, with no repair and
    // no truncation.
    const std::string damaged = testing::ReadFile(file);

    auto j = Open(tmp.path());
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->ListUnfinished(0, INT64_MAX, 10).value().empty());
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      std::string n = e.path().filename();
      // The prefix is 17 characters long, so the search for another hyphen starts right behind it.
      // A name such as one that ends in -wal is skipped, and only the main file is counted.
      if (n.rfind("queue.db.corrupt-", 0) == 0 && n.find('-', 17) == std::string::npos) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::ReadFile(aside[0]), damaged);
  }
}

TEST(SqliteJournalTest, TasksSetAsideStayInTheFileButAreNeverListedOrReclaimedAgain) {
  testing::TempDir tmp;
  std::vector<TaskId> ids;
  {
    auto j = Open(tmp.path());
    ASSERT_TRUE(j);
    std::vector<process::Task> batch = {MakeTask("https://s/1"), MakeTask("https://s/2"), MakeTask("https://s/3")};
    ids = j->Append(batch, "uid 0").value();
    // Started once, so that the reclaim with a limit of 1 further down would report it as failed
    // if setting aside did not take it out of account.
    ASSERT_TRUE(j->MarkStarted(ids[2]));
    ASSERT_TRUE(j->SetAside(ids[1]));
    ASSERT_TRUE(j->SetAside(ids[2]));  // a started one too
    EXPECT_THAT(URLs(j->ListUnfinished(0, INT64_MAX, 10).value()), ::testing::ElementsAre("https://s/1"));
  }
  auto j = Open(tmp.path());
  ASSERT_TRUE(j);
  // The task left has 0 attempts and stays under the limit of 1. last is its id, although the file
  // still holds rows with higher ones.
  Reclaimed r = j->Reclaim(1).value();
  EXPECT_EQ(r.unfinished, 1);
  EXPECT_EQ(r.last, ids[0]);
  EXPECT_TRUE(r.failed.empty());
  EXPECT_THAT(URLs(j->ListUnfinished(0, INT64_MAX, 10).value()), ::testing::ElementsAre("https://s/1"));
  j.reset();

  sqlite3* db = nullptr;
  // Read-only, so the check itself cannot change the file. The count covers all three rows,
  // including the two that the journal no longer lists.
  ASSERT_EQ(sqlite3_open_v2((tmp / "queue.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM tasks", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(s, 0), 3);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// The lock belongs to the file and not to the folder: two names open side by side, and only the
// name already open is refused.
TEST(SqliteJournalTest, EachNameInAFolderIsAJournalOfItsOwn) {
  testing::TempDir tmp;
  auto a = OpenSqliteJournal(tmp.path(), "queue-a.db");
  auto b = OpenSqliteJournal(tmp.path(), "queue-b.db");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  std::vector<process::Task> one = {MakeTask("https://only/a")};
  ASSERT_TRUE((*a)->Append(one, "uid 0"));
  EXPECT_EQ((*a)->Where(), tmp / "queue-a.db");
  EXPECT_TRUE((*b)->ListUnfinished(0, INT64_MAX, 10).value().empty());
  auto again = OpenSqliteJournal(tmp.path(), "queue-a.db");
  ASSERT_FALSE(again.has_value());
  // The holder is this very process, so its own pid is the one to expect.
  EXPECT_THAT(again.error().Text(), HasSubstr("in use by another process (pid " + std::to_string(::getpid()) + ")"));
  EXPECT_THAT(again.error().Text(), HasSubstr("state.dir " + tmp.path()));
}

TEST(SqliteJournalTest, ConcurrentAppendsAndMarksKeepEveryTask) {
  testing::TempDir tmp;
  auto j = Open(tmp.path());
  ASSERT_TRUE(j);
  constexpr int kThreads = 4, kBatches = 25;
  std::vector<std::vector<TaskId>> kept(kThreads);
  {
    // The threads join when this vector is destroyed at the end of the block, so the checks after
    // it read kept without a race.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int b = 0; b < kBatches; ++b) {
          std::vector<process::Task> batch = {MakeTask("keep"), MakeTask("drop")};
          auto ids = j->Append(batch, "uid " + std::to_string(t));
          ASSERT_TRUE(ids.has_value()) << ids.error().Text();
          // One task of each pair leaves while other threads are appending, so marks and appends
          // meet on the same journal.
          ASSERT_TRUE(j->MarkStarted((*ids)[1]));
          ASSERT_TRUE(j->MarkFinished((*ids)[1]));
          // Each thread writes only to its own element, and the outer vector does not grow, so no
          // lock is needed.
          kept[t].push_back((*ids)[0]);
        }
      });
    }
  }
  std::set<TaskId> want;
  for (const auto& ids : kept) want.insert(ids.begin(), ids.end());
  std::vector<Entry> left = j->ListUnfinished(0, INT64_MAX, 1000).value();
  std::set<TaskId> got;
  for (const Entry& e : left) got.insert(e.id);
  // A set drops repeats, so a size of 4 * 25 = 100 also proves that no id was given to two
  // threads. The listing limit of 1000 is well above that.
  EXPECT_EQ(want.size(), size_t{kThreads * kBatches});
  EXPECT_EQ(got, want);
}

// Runs `sql` on the journal's file through a connection of its own.
void Exec(const std::string& file, const std::string& sql) {
  // Returns nothing because the ASSERT macros need a void function. SQLite sets err only on
  // failure, and freeing a null pointer does nothing.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// Appends from many threads at once share commits: each append is whole
// or absent, one refused append leaves the others of its commit alone, and
// every append that was answered with ids is in the file after a reopen.
TEST(SqliteJournalTest, ConcurrentAppendsAreEachWholeOrAbsentAndSurviveAReopen) {
  testing::TempDir tmp;
  const std::string file = tmp / "queue.db";
  constexpr int kThreads = 8, kAppends = 20;
  std::vector<std::vector<TaskId>> answered(kThreads);
  std::vector<int> refused(kThreads, 0);
  {
    auto j = Open(tmp.path());
    ASSERT_TRUE(j);
    // A row the file refuses, as a full disk or a damaged page would.
    Exec(file, "CREATE TRIGGER refuse BEFORE INSERT ON tasks WHEN new.url LIKE 'bad%' BEGIN"
               " SELECT RAISE(ABORT, 'refused'); END;");
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int a = 0; a < kAppends; ++a) {
          const std::string name = std::to_string(t) + "/" + std::to_string(a);
          // The good row comes first, so when the second is refused there is already one to take
          // back. The trigger's ABORT undoes only its own statement; removing the first row is up
          // to the journal.
          std::vector<process::Task> batch = {MakeTask("good/" + name),
                                              MakeTask((a % 3 == 0 ? "bad/" : "good/") + name + "/2")};
          auto ids = j->Append(batch, "uid " + std::to_string(t));
          if (!ids) {
            EXPECT_THAT(ids.error().Text(), HasSubstr("refused"));
            ++refused[t];
            continue;
          }
          EXPECT_EQ(ids->size(), 2u);
          answered[t].insert(answered[t].end(), ids->begin(), ids->end());
        }
      });
    }
  }
  std::set<TaskId> want;
  for (int t = 0; t < kThreads; ++t) {
    // Refused are a = 0, 3, 6, up to 18, which is 7 of 20, and (20 + 2) / 3 gives 7 in whole
    // numbers.
    EXPECT_EQ(refused[t], (kAppends + 2) / 3) << "thread " << t;
    want.insert(answered[t].begin(), answered[t].end());
  }
  auto j = Open(tmp.path());
  ASSERT_TRUE(j);
  std::vector<Entry> left = j->ListUnfinished(0, INT64_MAX, 10000).value();
  std::set<TaskId> got;
  for (const Entry& e : left) {
    got.insert(e.id);
    EXPECT_THAT(e.task.URL, StartsWith("good/")) << "no row of a refused append is kept";
  }
  // Each of the 8 threads has 13 appends answered with 2 ids each, 208 in all. Equality with the
  // rows found rules out both lost tasks and leftovers.
  EXPECT_EQ(want.size(), size_t{kThreads} * 2 * (kAppends - (kAppends + 2) / 3));
  EXPECT_EQ(got, want);
}

// A commit that cannot happen fails every append waiting for it, and none
// of them is in the file afterwards; appends after it commit again.
TEST(SqliteJournalTest, FailedCommitFailsEveryWaitingAppend) {
  testing::TempDir tmp;
  const std::string file = tmp / "queue.db";
  auto j = Open(tmp.path());
  ASSERT_TRUE(j);
  constexpr int kThreads = 8;
  sqlite3* other = nullptr;
  // The journal's own lock turns away a second journal but not a plain SQLite connection, which is
  // what lets the test block its writes.
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // Another writer holds the file: no transaction of the journal can start.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<int> failed(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int a = 0; a < 5; ++a) {
          auto ids = j->Append(std::vector<process::Task>{MakeTask("https://lost/" + std::to_string(t))}, "uid 1");
          if (!ids) {
            EXPECT_THAT(ids.error().Text(), HasSubstr(file));
            ++failed[t];
          }
        }
      });
    }
  }
  // All 5 appends of each thread must report the failure; one answered with ids here would have
  // promised a task that is not in the file.
  EXPECT_EQ(failed, std::vector<int>(kThreads, 5));
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  // The same journal is used without reopening, so a failed commit must leave no transaction open
  // and no stale batch waiting.
  std::vector<TaskId> kept = j->Append(std::vector<process::Task>{MakeTask("https://kept/1")}, "uid 1").value();
  ASSERT_EQ(kept.size(), 1u);
  j.reset();
  j = Open(tmp.path());
  ASSERT_TRUE(j);
  // A single URL after the reopen shows that none of the 40 failed appends was written late,
  // together with the one that succeeded.
  EXPECT_EQ(URLs(j->ListUnfinished(0, INT64_MAX, 100).value()), std::vector<std::string>{"https://kept/1"});
}

}  // namespace
}  // namespace brimfetch::journal
