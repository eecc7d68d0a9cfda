#include "journal/sqlite/sqlite_journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/mutex.h"
#include "journal/stored.h"

namespace brimfetch::journal {
namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS tasks(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  url TEXT NOT NULL,
  tool TEXT NOT NULL,
  args TEXT NOT NULL,
  folder TEXT NOT NULL,
  proxy TEXT NOT NULL,
  delay_ns INTEGER NOT NULL,
  flags INTEGER NOT NULL,
  origin TEXT NOT NULL,
  accepted_ns INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  state INTEGER NOT NULL DEFAULT 0
);
)";

// Layout 2 adds the arguments given as a list (a JSON array; '' for none).
// A new file takes the same step as one written by layout 1, so the upgrade
// path is the one every journal goes through.
// Layout 3 adds the pid and start time of the task's running tool (0 for
// none): a file of layout 2 opens and resumes as before.
// Layout 4 keeps finished tasks: they move to the history table (same id)
// rather than being deleted, so the tasks table still holds only the
// unfinished ones and a start reads no more whatever the history's size.
// It adds a task's priority and start time, and a table of settings.
// Layout 5 indexes the tasks by URL, tool and folder for `once`: every
// ended run in the history, and among the unfinished tasks only those
// queued with `once` (a partial index, so other appends never touch it).
// Layout 6 indexes the history for its listings: by state, by origin, and
// every URL's three-character pieces (a full-text index over the history's
// own text, kept by triggers), so a search for a part of a URL reads the
// rows that hold it rather than every row.
// Layout 7 adds what a task waiting for its retry needs: when it is due, how
// many of its runs were retried (a start counts only the others against the
// crash bound) and the reason of its last failure.
constexpr int kLayout = 7;
constexpr const char* kUpgradeTo2 =
    "BEGIN IMMEDIATE; ALTER TABLE tasks ADD COLUMN arg_list TEXT NOT NULL DEFAULT ''; PRAGMA user_version = 2; COMMIT;";
constexpr const char* kUpgradeTo3 =
    "BEGIN IMMEDIATE; ALTER TABLE tasks ADD COLUMN tool_pid INTEGER NOT NULL DEFAULT 0;"
    " ALTER TABLE tasks ADD COLUMN tool_start INTEGER NOT NULL DEFAULT 0; PRAGMA user_version = 3; COMMIT;";
constexpr const char* kUpgradeTo4 =
    "BEGIN IMMEDIATE;"
    " ALTER TABLE tasks ADD COLUMN priority INTEGER NOT NULL DEFAULT 0;"
    " ALTER TABLE tasks ADD COLUMN started_ns INTEGER NOT NULL DEFAULT 0;"
    " CREATE TABLE IF NOT EXISTS history("
    "  id INTEGER PRIMARY KEY, url TEXT NOT NULL, tool TEXT NOT NULL, args TEXT NOT NULL, folder TEXT NOT NULL,"
    "  proxy TEXT NOT NULL, delay_ns INTEGER NOT NULL, flags INTEGER NOT NULL, origin TEXT NOT NULL,"
    "  accepted_ns INTEGER NOT NULL, attempts INTEGER NOT NULL, arg_list TEXT NOT NULL, priority INTEGER NOT NULL,"
    "  started_ns INTEGER NOT NULL, ended_ns INTEGER NOT NULL, state INTEGER NOT NULL, exit_status INTEGER NOT NULL,"
    "  signal INTEGER NOT NULL, reason TEXT NOT NULL);"
    " CREATE INDEX IF NOT EXISTS history_ended ON history(ended_ns);"
    " CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    " PRAGMA user_version = 4; COMMIT;";
constexpr const char* kUpgradeTo5 =
    "BEGIN IMMEDIATE;"
    " CREATE INDEX IF NOT EXISTS history_once ON history(url, tool, folder, state);"
    " CREATE INDEX IF NOT EXISTS tasks_once ON tasks(url, tool, folder) WHERE flags & 16 != 0;"
    " PRAGMA user_version = 5; COMMIT;";
static_assert(kOnceFlag == 16, "the partial index tasks_once names the flag's value");

// Every statement may run again on a file that has some of it already.
constexpr const char* kUpgradeTo6 =
    "BEGIN IMMEDIATE;"
    " CREATE INDEX IF NOT EXISTS history_state ON history(state, id);"
    " CREATE INDEX IF NOT EXISTS history_origin ON history(origin, id);"
    " CREATE VIRTUAL TABLE IF NOT EXISTS history_url USING fts5(url, content='history', content_rowid='id',"
    "  tokenize='trigram case_sensitive 1');"
    " CREATE TRIGGER IF NOT EXISTS history_url_insert AFTER INSERT ON history BEGIN"
    "  INSERT INTO history_url(rowid, url) VALUES(new.id, new.url); END;"
    " CREATE TRIGGER IF NOT EXISTS history_url_delete AFTER DELETE ON history BEGIN"
    "  INSERT INTO history_url(history_url, rowid, url) VALUES('delete', old.id, old.url); END;"
    " CREATE TRIGGER IF NOT EXISTS history_url_update AFTER UPDATE OF id, url ON history BEGIN"
    "  INSERT INTO history_url(history_url, rowid, url) VALUES('delete', old.id, old.url);"
    "  INSERT INTO history_url(rowid, url) VALUES(new.id, new.url); END;"
    " INSERT INTO history_url(history_url) VALUES('rebuild');"
    " PRAGMA user_version = 6; COMMIT;";

// A search for fewer characters than the index's pieces reads the history
// itself, at most this many rows of it per page.
constexpr int64_t kShortSearchRows = 20000;

constexpr const char* kUpgradeTo7 =
    "BEGIN IMMEDIATE;"
    " ALTER TABLE tasks ADD COLUMN due_ns INTEGER NOT NULL DEFAULT 0;"
    " ALTER TABLE tasks ADD COLUMN retries INTEGER NOT NULL DEFAULT 0;"
    " ALTER TABLE tasks ADD COLUMN last_reason TEXT NOT NULL DEFAULT '';"
    " PRAGMA user_version = 7; COMMIT;";

// The columns a listing reads, from either table; the tasks table's own
// state column is read as it is, the history's as a TaskState.
constexpr const char* kRecordColumns =
    "id, {url}, tool, folder, origin, accepted_ns, attempts, priority, started_ns, {ended}, {state}, {exit}, {signal},"
    " {reason}, {due}";

// Values of the state column. Finished tasks are deleted, not marked.
constexpr int kQueued = 0;
constexpr int kStarted = 1;
constexpr int kFailed = 2;
// Failed the checks of a read-back: kept, never listed or run.
constexpr int kAside = 3;
// Failed, and runs again once due_ns has passed.
constexpr int kRetrying = 4;


constexpr const char* kColumns =
    "id, url, tool, args, folder, proxy, delay_ns, flags, origin, accepted_ns, attempts, arg_list, tool_pid, tool_start,"
    " priority";

// Closes the statement when it leaves scope.
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Resets a prepared statement for its next use whatever way the caller leaves.
class Use {
 public:
  explicit Use(const Stmt& s) : s_(s.get()) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

bool isCorruption(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string columnText(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t),
                                                    static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

Entry readEntry(sqlite3_stmt* s) {
  Entry e;
  e.id = sqlite3_column_int64(s, 0);
  e.task.JournalId = e.id;
  e.task.URL = columnText(s, 1);
  e.task.Tool = columnText(s, 2);
  e.task.Args = columnText(s, 3);
  e.task.OutputDir = columnText(s, 4);
  e.task.Proxy = columnText(s, 5);
  e.task.Delay = std::chrono::nanoseconds(sqlite3_column_int64(s, 6));
  UnpackFlags(sqlite3_column_int64(s, 7), e.task);
  e.origin = columnText(s, 8);
  e.accepted = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(sqlite3_column_int64(s, 9))));
  e.attempts = sqlite3_column_int64(s, 10);
  e.task.ArgList = DecodeArgList(columnText(s, 11));
  e.tool = process::ToolProcess{sqlite3_column_int64(s, 12), sqlite3_column_int64(s, 13)};
  e.task.Priority = sqlite3_column_int64(s, 14);
  return e;
}

std::chrono::system_clock::time_point timeOfNs(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

int64_t nsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Where a row of the tasks table stands, from its state column.
TaskState liveState(int64_t state) {
  if (state == kQueued) return TaskState::kQueued;
  if (state == kStarted) return TaskState::kRunning;
  if (state == kRetrying) return TaskState::kWaiting;
  return TaskState::kFailed;
}

std::string liveReason(int64_t state) {
  if (state == kFailed) return "its tool was started too often without ending";
  if (state == kAside) return "the configuration would not have produced it; it never runs";
  return "";
}

// A row of kRecordColumns; `live` for the tasks table.
Record readRecord(sqlite3_stmt* s, bool live) {
  Record r;
  r.id = sqlite3_column_int64(s, 0);
  r.url = columnText(s, 1);
  r.tool = columnText(s, 2);
  r.folder = columnText(s, 3);
  r.origin = columnText(s, 4);
  r.queued = timeOfNs(sqlite3_column_int64(s, 5));
  r.attempts = sqlite3_column_int64(s, 6);
  r.priority = sqlite3_column_int64(s, 7);
  if (const int64_t started = sqlite3_column_int64(s, 8); started != 0) r.started = timeOfNs(started);
  if (const int64_t ended = sqlite3_column_int64(s, 9); ended != 0) r.ended = timeOfNs(ended);
  const int64_t state = sqlite3_column_int64(s, 10);
  r.state = live ? liveState(state) : static_cast<TaskState>(state);
  r.exitStatus = static_cast<int>(sqlite3_column_int64(s, 11));
  r.signal = static_cast<int>(sqlite3_column_int64(s, 12));
  r.reason = live ? liveReason(state) : columnText(s, 13);
  if (live && r.reason.empty()) r.reason = columnText(s, 13);
  if (live && state == kRetrying) r.due = timeOfNs(sqlite3_column_int64(s, 14));
  return r;
}

std::string recordColumns(bool live, std::string_view url = "url") {
  return live ? fmt::format(fmt::runtime(kRecordColumns), fmt::arg("url", url), fmt::arg("ended", "0"),
                            fmt::arg("state", "state"), fmt::arg("exit", "-1"), fmt::arg("signal", "0"),
                            fmt::arg("reason", "last_reason"), fmt::arg("due", "due_ns"))
              : fmt::format(fmt::runtime(kRecordColumns), fmt::arg("url", url), fmt::arg("ended", "ended_ns"),
                            fmt::arg("state", "state"), fmt::arg("exit", "exit_status"), fmt::arg("signal", "signal"),
                            fmt::arg("reason", "reason"), fmt::arg("due", "0"));
}

// Characters in one piece of the URL index.
constexpr size_t kTrigram = 3;

// Characters, not bytes: the index cuts UTF-8 text by character.
size_t utf8Length(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// `text` as one quoted phrase of the index's query language.
std::string quotedPhrase(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// What the URL index is asked for a part of a URL: its last six characters
// as a phrase (the whole part when shorter). A long part as a phrase reads
// the list of every piece, and pieces every URL shares ("htt", ".ex") cost
// a pass over the whole history; a URL's end (an id, a number, a file name)
// is where it differs from the others. The text itself decides among the
// rows the index gives.
std::string indexQuery(std::string_view text) {
  constexpr size_t kTail = 2 * kTrigram;
  size_t from = text.size();
  for (size_t chars = 0; from > 0 && chars < kTail;) {
    --from;
    if ((static_cast<unsigned char>(text[from]) & 0xC0) != 0x80) ++chars;
  }
  return quotedPhrase(text.substr(from));
}

// A failure with the file's name and SQLite's own message.
common::Error dbError(const std::string& file, std::string_view what, sqlite3* db, int code) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return common::Error(fmt::format("journal {}: {}: {}", file, what, msg), common::ErrorKind::kIO);
}

// Beside a journal found damaged while running: its presence has the next
// start move the journal aside. It holds the error that found the damage.
std::string damagedMark(const std::string& file) { return file + ".damaged"; }

common::Status markDamaged(const std::string& file, const std::string& why) {
  const std::string mark = damagedMark(file);
  common::UniqueFd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return common::Fail(common::Error::FromErrno(errno, "create", mark));
  const std::string text = why + "\n";
  if (::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return common::Fail(common::Error::FromErrno(errno, "write", mark));
  }
  return {};
}

class SqliteJournal final : public Journal {
 public:
  SqliteJournal(std::string file, common::UniqueFd lock) : file_(std::move(file)), lock_(std::move(lock)) {}
  ~SqliteJournal() override {
    {
      common::MutexLock l(mu_);
      stmts_.clear();
    }
    {
      common::MutexLock l(readMu_);
      if (reader_ != nullptr) sqlite3_close(reader_);
      reader_ = nullptr;
    }
    // Closed before lock_, whose descriptor holds the file's lock.
    if (db_ != nullptr) {
      // The write-ahead log of a damaged file may hold the newest accepted
      // tasks: a close must neither fold it into that file nor delete it.
      if (corrupt_.load()) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      sqlite3_close(db_);
    }
  }
  SqliteJournal(const SqliteJournal&) = delete;
  SqliteJournal& operator=(const SqliteJournal&) = delete;

  // Opens the connection and prepares it; on failure, corrupt() tells
  // whether the file itself is damaged.
  common::Status Open() EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    common::Status st = open();
    if (!st && db_ != nullptr && isCorruption(sqlite3_extended_errcode(db_))) corrupt_.store(true);
    return st;
  }

  bool corrupt() const { return corrupt_.load(); }

  common::Status open() REQUIRES(mu_) {
    int rc = sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return common::Fail(dbError(file_, "open", db_, rc));
    sqlite3_extended_result_codes(db_, 1);
    // WAL: an append is one sequential write, and readers never block it.
    if (auto st = exec("PRAGMA journal_mode=WAL"); !st) return st;
    // The check reads every page: a damaged file is found here, at the
    // start, rather than by the first append of a submission.
    if (auto st = checkIntegrity(); !st) return st;
    // Keeps a burst's write-ahead log from staying large on disk.
    if (auto st = exec("PRAGMA journal_size_limit=4194304"); !st) return st;
    if (auto st = exec(kSchema); !st) return st;
    if (auto st = upgrade(); !st) return st;
    // A row replaced in the history leaves the URL index through its
    // delete trigger, which a REPLACE runs only with this on.
    if (auto st = exec("PRAGMA recursive_triggers=ON"); !st) return st;
    // FULL while an append commits (see Append); the marks use NORMAL.
    if (auto st = exec("PRAGMA synchronous=NORMAL"); !st) return st;
    if (auto st = prepareAll(); !st) return st;
    // Listings read on a connection of their own: in WAL mode it never
    // waits for the writer, and a long search never holds up an append.
    common::MutexLock rl(readMu_);
    rc = sqlite3_open_v2(file_.c_str(), &reader_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return common::Fail(dbError(file_, "open for reading", reader_, rc));
    return {};
  }

  const std::string& Where() const override { return file_; }

  // Appends that arrive together share one transaction and one wait for
  // the disk: the first of them commits every append waiting by then, and
  // those that came during its commit choose the next committer among
  // themselves. No thread of its own, so nothing runs while nothing is
  // appended.
  common::Result<std::vector<TaskId>> Append(std::span<const process::Task> tasks, std::string_view origin) override
      EXCLUDES(mu_, groupMu_) {
    if (tasks.empty()) return std::vector<TaskId>();
    PendingAppend me{tasks, origin, nsOf(std::chrono::system_clock::now())};
    std::vector<PendingAppend*> batch;
    {
      common::MutexLock g(groupMu_);
      waiting_.push_back(&me);
      groupCv_.wait(g, [&]() REQUIRES(groupMu_) { return me.done || !committing_; });
      if (me.done) return std::move(me.result);
      committing_ = true;
      batch.swap(waiting_);
    }
    commitAll(batch);
    {
      common::MutexLock g(groupMu_);
      for (PendingAppend* p : batch) p->done = true;
      committing_ = false;
    }
    groupCv_.notify_all();
    return std::move(me.result);
  }

  common::Status MarkStarted(TaskId id) override EXCLUDES(mu_) {
    const int64_t now = nsOf(std::chrono::system_clock::now());
    common::MutexLock l(mu_);
    Use u(stmts_[kStart]);
    sqlite3_bind_int64(u.get(), 1, id);
    sqlite3_bind_int64(u.get(), 2, now);
    if (int rc = sqlite3_step(u.get()); rc != SQLITE_DONE) return common::Fail(failure("mark started", rc));
    return {};
  }

  common::Status MarkRunning(TaskId id, const process::ToolProcess& tool) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    Use u(stmts_[kRunning]);
    sqlite3_bind_int64(u.get(), 1, id);
    sqlite3_bind_int64(u.get(), 2, tool.pid);
    sqlite3_bind_int64(u.get(), 3, tool.startTime);
    if (int rc = sqlite3_step(u.get()); rc != SQLITE_DONE) return common::Fail(dbError(file_, "mark running", db_, rc));
    return {};
  }

  common::Status MarkFinished(TaskId id) override { return MarkEnded(id, Ending{}); }

  common::Status MarkEnded(TaskId id, const Ending& ending) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    if (auto st = step(stmts_[kBegin], "begin"); !st) return st;
    common::Status done = moveToHistory(id, ending);
    if (done) done = step(stmts_[kCommit], "commit");
    if (!done) rollback();
    return done;
  }

  common::Result<bool> CancelWaiting(TaskId id) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    if (auto st = step(stmts_[kBegin], "begin"); !st) return common::Fail(st.error());
    bool waiting = false;
    {
      Use u(stmts_[kStateOf]);
      sqlite3_bind_int64(u.get(), 1, id);
      int rc = sqlite3_step(u.get());
      if (rc == SQLITE_ROW) {
        const int64_t state = sqlite3_column_int64(u.get(), 0);
        waiting = state == kQueued || state == kRetrying;
      } else if (rc != SQLITE_DONE) {
        common::Error err = failure("cancel", rc);
        rollback();
        return common::Fail(std::move(err));
      }
    }
    common::Status done = waiting ? moveToHistory(id, Ending{TaskState::kCancelled, -1, 0, "cancelled"})
                                  : common::Status();
    if (done) done = step(stmts_[kCommit], "commit");
    if (!done) {
      rollback();
      return common::Fail(std::move(done.error()));
    }
    return waiting;
  }

  common::Result<std::vector<Record>> ListTasks(const TaskFilter& filter) override EXCLUDES(mu_, readMu_) {
    common::Result<Listing> page = ListPage(filter);
    if (!page) return common::Fail(std::move(page.error()));
    return std::move(page->records);
  }

  common::Result<Listing> ListPage(const TaskFilter& filter) override EXCLUDES(mu_, readMu_) {
    // Each table gives its newest matches, and the two lists are merged:
    // both walk their ids backwards and stop at the limit, whatever the
    // history's size.
    const bool wantLive = !filter.state || !IsFinished(*filter.state) || *filter.state == TaskState::kFailed;
    const bool wantDone = !filter.state || IsFinished(*filter.state);
    common::MutexLock l(readMu_);
    std::vector<Record> live, done;
    TaskId edge = 0;
    if (wantDone) {
      auto got = listHistory(filter, edge);
      if (!got) return common::Fail(std::move(got.error()));
      done = std::move(*got);
    }
    if (wantLive) {
      auto got = listTable(filter, true);
      if (!got) return common::Fail(std::move(got.error()));
      live = std::move(*got);
      // The history was read down to `edge` only: the next page has the rest of both.
      if (edge > 0) std::erase_if(live, [edge](const Record& r) { return r.id < edge; });
    }
    Listing out;
    out.records.reserve(std::min(filter.limit, live.size() + done.size()));
    size_t a = 0, b = 0;
    while (out.records.size() < filter.limit && (a < live.size() || b < done.size())) {
      if (b == done.size() || (a < live.size() && live[a].id > done[b].id)) {
        out.records.push_back(std::move(live[a++]));
      } else {
        out.records.push_back(std::move(done[b++]));
      }
    }
    if (out.records.size() < filter.limit) out.resume = edge;
    return out;
  }

  common::Result<std::optional<Record>> GetTask(TaskId id) override EXCLUDES(mu_) {
    TaskFilter one;
    one.before = id == INT64_MAX ? id : id + 1;
    one.limit = 1;
    common::MutexLock l(readMu_);
    for (const bool live : {true, false}) {
      auto got = listTable(one, live);
      if (!got) return common::Fail(std::move(got.error()));
      if (!got->empty() && got->front().id == id) return std::optional<Record>(std::move(got->front()));
    }
    return std::optional<Record>();
  }

  // On the writing connection, under its lock: a task cannot move from the
  // unfinished ones to the history between the two reads.
  common::Result<OnceMatch> MatchOnce(const process::Task& task) override EXCLUDES(mu_) {
    OnceMatch m;
    common::MutexLock l(mu_);
    for (const StmtIndex which : {kOnceLive, kOnceDone}) {
      Use u(stmts_[which]);
      sqlite3_stmt* s = u.get();
      sqlite3_bind_text(s, 1, task.URL.data(), static_cast<int>(task.URL.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 2, task.Tool.data(), static_cast<int>(task.Tool.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 3, task.OutputDir.data(), static_cast<int>(task.OutputDir.size()), SQLITE_STATIC);
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW && which == kOnceLive) {
        m.live = sqlite3_column_int64(s, 0);
        return m;
      }
      if (rc == SQLITE_ROW) {
        const int64_t done = sqlite3_column_int64(s, 0);
        m.done = done != 0 && done > sqlite3_column_int64(s, 1) && done > sqlite3_column_int64(s, 2);
      } else if (rc != SQLITE_DONE) {
        return common::Fail(failure("match", rc));
      }
    }
    return m;
  }

  common::Result<std::optional<Entry>> StoredTask(TaskId id) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    for (const StmtIndex which : {kStoredLive, kStoredDone}) {
      Use u(stmts_[which]);
      sqlite3_bind_int64(u.get(), 1, id);
      auto got = readAll(u.get(), "read task");
      if (!got) return common::Fail(std::move(got.error()));
      if (!got->empty()) return std::optional<Entry>(std::move(got->front()));
    }
    return std::optional<Entry>();
  }

  common::Result<int64_t> PruneHistory(std::chrono::system_clock::time_point cutoff, int64_t keep,
                                       int64_t batch) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    // The newest id beyond the `keep` newest: it and every older row go.
    int64_t beyond = 0;
    {
      Use u(stmts_[kKeepEdge]);
      sqlite3_bind_int64(u.get(), 1, std::max<int64_t>(keep, 0));
      int rc = sqlite3_step(u.get());
      if (rc == SQLITE_ROW) {
        beyond = sqlite3_column_int64(u.get(), 0);
      } else if (rc != SQLITE_DONE) {
        return common::Fail(failure("prune", rc));
      }
    }
    // Two steps, each on an index: the rows beyond the count by id, the
    // rows beyond the age by their end.
    int64_t removed = 0;
    if (beyond > 0) {
      Use u(stmts_[kPrune]);
      sqlite3_bind_int64(u.get(), 1, beyond);
      sqlite3_bind_int64(u.get(), 2, batch);
      if (int rc = sqlite3_step(u.get()); rc != SQLITE_DONE) return common::Fail(failure("prune", rc));
      removed += sqlite3_changes(db_);
    }
    if (removed < batch) {
      Use u(stmts_[kPruneOld]);
      sqlite3_bind_int64(u.get(), 1, nsOf(cutoff));
      sqlite3_bind_int64(u.get(), 2, batch - removed);
      if (int rc = sqlite3_step(u.get()); rc != SQLITE_DONE) return common::Fail(failure("prune", rc));
      removed += sqlite3_changes(db_);
    }
    return removed;
  }

  common::Result<std::optional<std::string>> ReadSetting(const std::string& key) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    Use u(stmts_[kReadSetting]);
    sqlite3_bind_text(u.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    int rc = sqlite3_step(u.get());
    if (rc == SQLITE_ROW) return std::optional<std::string>(columnText(u.get(), 0));
    if (rc != SQLITE_DONE) return common::Fail(failure("read setting", rc));
    return std::optional<std::string>();
  }

  common::Status WriteSetting(const std::string& key, const std::string& value) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    Use u(stmts_[kWriteSetting]);
    sqlite3_bind_text(u.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(u.get(), 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (int rc = sqlite3_step(u.get()); rc != SQLITE_DONE) return common::Fail(failure("write setting", rc));
    return {};
  }

  common::Result<std::vector<Entry>> ListUnfinished(TaskId after, TaskId through, size_t limit) override
      EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    Use u(stmts_[kList]);
    sqlite3_bind_int64(u.get(), 1, after);
    sqlite3_bind_int64(u.get(), 2, through);
    sqlite3_bind_int64(u.get(), 3, static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
    return readAll(u.get(), "list");
  }

  common::Status SetAside(TaskId id) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    return stepWithId(stmts_[kSetAside], id, "set aside");
  }

  common::Result<bool> MarkWaiting(TaskId id, std::chrono::system_clock::time_point due,
                                   const Ending& last) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    Use u(stmts_[kWait]);
    sqlite3_bind_int64(u.get(), 1, id);
    sqlite3_bind_int64(u.get(), 2, nsOf(due));
    sqlite3_bind_text(u.get(), 3, last.reason.data(), static_cast<int>(last.reason.size()), SQLITE_STATIC);
    if (int rc = sqlite3_step(u.get()); rc != SQLITE_DONE) return common::Fail(failure("mark waiting", rc));
    return sqlite3_changes(db_) > 0;
  }

  common::Result<bool> MarkDue(TaskId id) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    Use u(stmts_[kDue]);
    sqlite3_bind_int64(u.get(), 1, id);
    if (int rc = sqlite3_step(u.get()); rc != SQLITE_DONE) return common::Fail(failure("mark due", rc));
    return sqlite3_changes(db_) > 0;
  }

  common::Result<std::vector<Entry>> ListWaiting() override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    Use u(stmts_[kWaitingList]);
    std::vector<Entry> out;
    int rc;
    while ((rc = sqlite3_step(u.get())) == SQLITE_ROW) {
      Entry e = readEntry(u.get());
      e.due = timeOfNs(sqlite3_column_int64(u.get(), 15));
      out.push_back(std::move(e));
    }
    if (rc != SQLITE_DONE) return common::Fail(failure("list waiting", rc));
    return out;
  }

  common::Result<Reclaimed> Reclaim(int64_t maxAttempts) override EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    if (auto st = step(stmts_[kBegin], "begin"); !st) return common::Fail(st.error());
    common::Result<Reclaimed> out = reclaim(maxAttempts);
    common::Status committed = out ? step(stmts_[kCommit], "commit") : common::Status();
    if (!out || !committed) {
      rollback();
      if (!committed) return common::Fail(committed.error());
    }
    return out;
  }

 private:
  enum StmtIndex {
    kBegin, kCommit, kRollback, kSyncFull, kSyncNormal, kInsert, kStart, kFinish, kList,
    kFailedList, kFail, kRequeue, kSummary, kSetAside, kRunning, kToolsLeft, kToHistory, kStateOf, kStoredLive,
    kStoredDone, kKeepEdge, kPrune, kPruneOld, kReadSetting, kWriteSetting, kOnceLive, kOnceDone, kSavepoint,
    kRollbackSavepoint, kRelease, kWait, kDue, kWaitingList, kStmtCount
  };

  // One submission or firing waiting for its rows to be durable; the
  // committer fills `result` before `done` is set.
  struct PendingAppend {
    std::span<const process::Task> tasks;
    std::string_view origin;
    int64_t accepted = 0;
    common::Result<std::vector<TaskId>> result = std::vector<TaskId>();
    bool done = false;
  };

  // Writes every append of `batch` in one transaction, each under a
  // savepoint of its own so that one append's failure leaves the others,
  // and commits once. A failed commit fails every append of the batch.
  void commitAll(const std::vector<PendingAppend*>& batch) EXCLUDES(mu_) {
    common::MutexLock l(mu_);
    auto failAll = [&](const common::Error& err) {
      for (PendingAppend* p : batch) p->result = common::Fail(err);
    };
    if (corrupt_.load()) {
      failAll(common::Error(fmt::format("journal {} is damaged; it is moved aside at the next start", file_),
                            common::ErrorKind::kIO));
      return;
    }
    // "Queued" is a promise that must outlive a power cut: the commit of an
    // append waits until the log is on disk. A mark lost the same way only
    // reruns a task or forgets one attempt, so marks commit without that wait.
    if (auto st = step(stmts_[kSyncFull], "synchronous"); !st) return failAll(st.error());
    if (auto st = step(stmts_[kBegin], "begin"); !st) return failAll(st.error());
    bool any = false;
    for (PendingAppend* p : batch) {
      p->result = insertAll(*p);
      any = any || p->result.has_value();
    }
    common::Status committed = step(stmts_[kCommit], "commit");
    if (!committed) rollback();
    if (auto st = step(stmts_[kSyncNormal], "synchronous"); !st && committed) committed = st;
    if (!committed && any) {
      for (PendingAppend* p : batch) {
        if (p->result) p->result = common::Fail(committed.error());
      }
    }
  }

  // The rows of one append inside the open transaction, all or none.
  common::Result<std::vector<TaskId>> insertAll(const PendingAppend& p) REQUIRES(mu_) {
    if (auto st = step(stmts_[kSavepoint], "append"); !st) return common::Fail(st.error());
    std::vector<TaskId> ids;
    ids.reserve(p.tasks.size());
    for (const process::Task& t : p.tasks) {
      Use u(stmts_[kInsert]);
      sqlite3_stmt* s = u.get();
      sqlite3_bind_text(s, 1, t.URL.data(), static_cast<int>(t.URL.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 2, t.Tool.data(), static_cast<int>(t.Tool.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 3, t.Args.data(), static_cast<int>(t.Args.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 4, t.OutputDir.data(), static_cast<int>(t.OutputDir.size()), SQLITE_STATIC);
      sqlite3_bind_text(s, 5, t.Proxy.data(), static_cast<int>(t.Proxy.size()), SQLITE_STATIC);
      sqlite3_bind_int64(s, 6, t.Delay.count());
      sqlite3_bind_int64(s, 7, PackFlags(t));
      sqlite3_bind_text(s, 8, p.origin.data(), static_cast<int>(p.origin.size()), SQLITE_STATIC);
      sqlite3_bind_int64(s, 9, p.accepted);
      const std::string argList = t.ArgList.empty() ? std::string() : EncodeArgList(t.ArgList);
      sqlite3_bind_text(s, 10, argList.data(), static_cast<int>(argList.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, 11, t.Priority);
      if (int rc = sqlite3_step(s); rc != SQLITE_DONE) {
        common::Error err = failure("append", rc);
        (void)step(stmts_[kRollbackSavepoint], "append");
        (void)step(stmts_[kRelease], "append");
        return common::Fail(std::move(err));
      }
      ids.push_back(sqlite3_last_insert_rowid(db_));
    }
    if (auto st = step(stmts_[kRelease], "append"); !st) return common::Fail(st.error());
    return ids;
  }

  // Moves a row of the tasks table to the history, inside the caller's transaction.
  common::Status moveToHistory(TaskId id, const Ending& ending) REQUIRES(mu_) {
    {
      Use u(stmts_[kToHistory]);
      sqlite3_stmt* s = u.get();
      sqlite3_bind_int64(s, 1, id);
      sqlite3_bind_int64(s, 2, nsOf(std::chrono::system_clock::now()));
      sqlite3_bind_int64(s, 3, static_cast<int64_t>(ending.state));
      sqlite3_bind_int64(s, 4, ending.exitStatus);
      sqlite3_bind_int64(s, 5, ending.signal);
      sqlite3_bind_text(s, 6, ending.reason.data(), static_cast<int>(ending.reason.size()), SQLITE_STATIC);
      if (int rc = sqlite3_step(s); rc != SQLITE_DONE) return common::Fail(failure("mark finished", rc));
    }
    return stepWithId(stmts_[kFinish], id, "mark finished");
  }

  // The newest rows of the history that `filter` selects, newest first. A
  // search for a part of a URL reads the rows the URL index gives; one too
  // short for it reads the history down to `edge` at most (0: to its start).
  common::Result<std::vector<Record>> listHistory(const TaskFilter& filter, TaskId& edge) REQUIRES(readMu_) {
    edge = 0;
    if (filter.urlPart.empty()) return listTable(filter, false);
    if (utf8Length(filter.urlPart) >= kTrigram) return listTable(filter, false, true);
    // The lowest id of the newest kShortSearchRows below `before`.
    const std::string sql = "SELECT id FROM history WHERE id < ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2";
    sqlite3_stmt* raw = nullptr;
    if (int rc = sqlite3_prepare_v2(reader_, sql.c_str(), -1, &raw, nullptr); rc != SQLITE_OK) {
      return common::Fail(dbError(file_, "list", reader_, rc));
    }
    Stmt stmt(raw);
    sqlite3_bind_int64(raw, 1, filter.before > 0 ? filter.before : INT64_MAX);
    sqlite3_bind_int64(raw, 2, kShortSearchRows - 1);
    if (int rc = sqlite3_step(raw); rc == SQLITE_ROW) {
      edge = sqlite3_column_int64(raw, 0);
    } else if (rc != SQLITE_DONE) {
      return common::Fail(dbError(file_, "list", reader_, rc));
    }
    return listTable(filter, false, false, edge);
  }

  // The newest rows of one table that `filter` selects, newest first: with
  // `indexed`, through the URL index; ids from `from` on when it is not 0.
  common::Result<std::vector<Record>> listTable(const TaskFilter& filter, bool live, bool indexed = false,
                                                TaskId from = 0) REQUIRES(readMu_) {
    std::string sql =
        indexed ? fmt::format("SELECT {} FROM history_url JOIN history ON history.id = history_url.rowid"
                              " WHERE history_url MATCH ?5 AND history_url.rowid < ?1",
                              recordColumns(false, "history.url"))
                : fmt::format("SELECT {} FROM {} WHERE id < ?1", recordColumns(live), live ? "tasks" : "history");
    // The index finds the rows; the text itself decides.
    if (!filter.urlPart.empty()) sql += indexed ? " AND instr(history.url, ?2) > 0" : " AND instr(url, ?2) > 0";
    if (filter.origin) sql += " AND origin = ?3";
    if (from > 0) sql += " AND id >= ?6";
    if (filter.state) {
      if (live) {
        sql += *filter.state == TaskState::kQueued    ? fmt::format(" AND state = {}", kQueued)
               : *filter.state == TaskState::kRunning ? fmt::format(" AND state = {}", kStarted)
               : *filter.state == TaskState::kWaiting ? fmt::format(" AND state = {}", kRetrying)
               : *filter.state == TaskState::kFailed  ? fmt::format(" AND state IN ({}, {})", kFailed, kAside)
                                                      : std::string(" AND 0");
      } else {
        sql += fmt::format(" AND state = {}", static_cast<int>(*filter.state));
      }
    }
    sql += indexed ? " ORDER BY history_url.rowid DESC LIMIT ?4" : " ORDER BY id DESC LIMIT ?4";
    sqlite3_stmt* raw = nullptr;
    if (int rc = sqlite3_prepare_v2(reader_, sql.c_str(), -1, &raw, nullptr); rc != SQLITE_OK) {
      return common::Fail(dbError(file_, "list", reader_, rc));
    }
    Stmt stmt(raw);
    sqlite3_bind_int64(raw, 1, filter.before > 0 ? filter.before : INT64_MAX);
    if (!filter.urlPart.empty()) {
      sqlite3_bind_text(raw, 2, filter.urlPart.data(), static_cast<int>(filter.urlPart.size()), SQLITE_STATIC);
    }
    if (filter.origin) sqlite3_bind_text(raw, 3, filter.origin->data(), static_cast<int>(filter.origin->size()), SQLITE_STATIC);
    sqlite3_bind_int64(raw, 4, static_cast<int64_t>(std::min<size_t>(filter.limit, INT64_MAX)));
    std::string phrase;
    if (indexed) {
      phrase = indexQuery(filter.urlPart);
      sqlite3_bind_text(raw, 5, phrase.data(), static_cast<int>(phrase.size()), SQLITE_STATIC);
    }
    if (from > 0) sqlite3_bind_int64(raw, 6, from);
    std::vector<Record> out;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) out.push_back(readRecord(raw, live));
    if (rc != SQLITE_DONE) return common::Fail(dbError(file_, "list", reader_, rc));
    return out;
  }

  common::Status prepareAll() REQUIRES(mu_) {
    const std::string list = fmt::format(
        "SELECT {} FROM tasks WHERE state < {} AND id > ?1 AND id <= ?2 ORDER BY id LIMIT ?3", kColumns, kFailed);
    const std::string failedList = fmt::format(
        "SELECT {} FROM tasks WHERE state = {} AND attempts - retries >= ?1 ORDER BY id", kColumns, kStarted);
    const std::string texts[kStmtCount] = {
        "BEGIN IMMEDIATE",
        "COMMIT",
        "ROLLBACK",
        "PRAGMA synchronous=FULL",
        "PRAGMA synchronous=NORMAL",
        "INSERT INTO tasks(url, tool, args, folder, proxy, delay_ns, flags, origin, accepted_ns, arg_list, priority)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        // A new attempt: the previous tool's process is no longer the task's.
        fmt::format("UPDATE tasks SET state = {}, attempts = attempts + 1, tool_pid = 0, tool_start = 0,"
                    " started_ns = ?2 WHERE id = ?1",
                    kStarted),
        "DELETE FROM tasks WHERE id = ?1",
        list,
        failedList,
        fmt::format("UPDATE tasks SET state = {} WHERE state = {} AND attempts - retries >= ?1", kFailed, kStarted),
        fmt::format("UPDATE tasks SET state = {} WHERE state = {}", kQueued, kStarted),
        fmt::format("SELECT count(*), coalesce(max(id), 0) FROM tasks WHERE state < {}", kFailed),
        fmt::format("UPDATE tasks SET state = {} WHERE id = ?1", kAside),
        "UPDATE tasks SET tool_pid = ?2, tool_start = ?3 WHERE id = ?1",
        fmt::format("SELECT {} FROM tasks WHERE tool_pid != 0 ORDER BY id", kColumns),
        "INSERT OR REPLACE INTO history(id, url, tool, args, folder, proxy, delay_ns, flags, origin, accepted_ns,"
        " attempts, arg_list, priority, started_ns, ended_ns, state, exit_status, signal, reason)"
        " SELECT id, url, tool, args, folder, proxy, delay_ns, flags, origin, accepted_ns, attempts, arg_list,"
        " priority, started_ns, ?2, ?3, ?4, ?5, ?6 FROM tasks WHERE id = ?1",
        "SELECT state FROM tasks WHERE id = ?1",
        fmt::format("SELECT {} FROM tasks WHERE id = ?1", kColumns),
        "SELECT id, url, tool, args, folder, proxy, delay_ns, flags, origin, accepted_ns, attempts, arg_list, 0, 0,"
        " priority FROM history WHERE id = ?1",
        "SELECT id FROM history ORDER BY id DESC LIMIT 1 OFFSET ?1",
        "DELETE FROM history WHERE id IN (SELECT id FROM history WHERE id <= ?1 ORDER BY id LIMIT ?2)",
        "DELETE FROM history WHERE id IN (SELECT id FROM history WHERE ended_ns < ?1 ORDER BY ended_ns LIMIT ?2)",
        "SELECT value FROM settings WHERE key = ?1",
        "INSERT OR REPLACE INTO settings(key, value) VALUES(?1, ?2)",
        // The term on flags is the partial index's own, so the index serves it.
        fmt::format("SELECT id FROM tasks WHERE url = ?1 AND tool = ?2 AND folder = ?3 AND flags & 16 != 0"
                    " AND state < {} ORDER BY id LIMIT 1",
                    kFailed),
        // Each newest id is one step down the index.
        fmt::format("SELECT coalesce((SELECT id FROM history WHERE url = ?1 AND tool = ?2 AND folder = ?3"
                    " AND state = {0} ORDER BY id DESC LIMIT 1), 0), coalesce((SELECT id FROM history WHERE url = ?1"
                    " AND tool = ?2 AND folder = ?3 AND state = {1} ORDER BY id DESC LIMIT 1), 0), coalesce((SELECT"
                    " id FROM history WHERE url = ?1 AND tool = ?2 AND folder = ?3 AND state = {2} ORDER BY id DESC"
                    " LIMIT 1), 0)",
                    static_cast<int>(TaskState::kDone), static_cast<int>(TaskState::kFailed),
                    static_cast<int>(TaskState::kCancelled)),
        "SAVEPOINT append",
        "ROLLBACK TO append",
        "RELEASE append",
        // Its tool has ended: no process of it is the task's any more.
        fmt::format("UPDATE tasks SET state = {}, due_ns = ?2, retries = retries + 1, last_reason = ?3,"
                    " tool_pid = 0, tool_start = 0 WHERE id = ?1 AND state = {}",
                    kRetrying, kStarted),
        fmt::format("UPDATE tasks SET state = {}, due_ns = 0 WHERE id = ?1 AND state = {}", kQueued, kRetrying),
        fmt::format("SELECT {}, due_ns FROM tasks WHERE state = {} ORDER BY due_ns, id", kColumns, kRetrying),
    };
    stmts_.clear();
    for (const std::string& text : texts) {
      sqlite3_stmt* s = nullptr;
      int rc = sqlite3_prepare_v3(db_, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
      if (rc != SQLITE_OK) return common::Fail(dbError(file_, "prepare", db_, rc));
      stmts_.emplace_back(s);
    }
    return {};
  }

  common::Result<Reclaimed> reclaim(int64_t maxAttempts) REQUIRES(mu_) {
    Reclaimed r;
    {
      Use u(stmts_[kToolsLeft]);
      common::Result<std::vector<Entry>> left = readAll(u.get(), "reclaim");
      if (!left) return common::Fail(std::move(left.error()));
      r.toolsLeft = std::move(*left);
    }
    {
      Use u(stmts_[kFailedList]);
      sqlite3_bind_int64(u.get(), 1, maxAttempts);
      common::Result<std::vector<Entry>> failed = readAll(u.get(), "reclaim");
      if (!failed) return common::Fail(std::move(failed.error()));
      r.failed = std::move(*failed);
    }
    {
      Use u(stmts_[kFail]);
      sqlite3_bind_int64(u.get(), 1, maxAttempts);
      if (int rc = sqlite3_step(u.get()); rc != SQLITE_DONE) return common::Fail(failure("reclaim", rc));
    }
    if (auto st = step(stmts_[kRequeue], "reclaim"); !st) return common::Fail(st.error());
    Use u(stmts_[kSummary]);
    if (int rc = sqlite3_step(u.get()); rc != SQLITE_ROW) return common::Fail(failure("reclaim", rc));
    r.unfinished = sqlite3_column_int64(u.get(), 0);
    r.last = sqlite3_column_int64(u.get(), 1);
    return r;
  }

  common::Result<std::vector<Entry>> readAll(sqlite3_stmt* s, std::string_view what) REQUIRES(mu_) {
    std::vector<Entry> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(readEntry(s));
    if (rc != SQLITE_DONE) return common::Fail(failure(what, rc));
    return out;
  }

  common::Status step(const Stmt& stmt, std::string_view what) REQUIRES(mu_) {
    Use u(stmt);
    int rc = sqlite3_step(u.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return common::Fail(failure(what, rc));
    return {};
  }

  common::Status stepWithId(const Stmt& stmt, TaskId id, std::string_view what) REQUIRES(mu_) {
    Use u(stmt);
    sqlite3_bind_int64(u.get(), 1, id);
    if (int rc = sqlite3_step(u.get()); rc != SQLITE_DONE) return common::Fail(failure(what, rc));
    return {};
  }

  // The error of a failed step. Damage found while running is remembered:
  // appends are refused from then on, the file is never folded or
  // checkpointed again, and a mark beside it has the next start move it
  // aside even where the start's check would pass.
  common::Error failure(std::string_view what, int rc) REQUIRES(mu_) {
    common::Error err = dbError(file_, what, db_, rc);
    if (isCorruption(rc) && !corrupt_.exchange(true)) {
      common::log::Error("journal is damaged; accepting no more tasks until the next start moves it aside",
                         {{"file", file_}, {"error", err.Text()}});
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      if (common::Status marked = markDamaged(file_, err.Text()); !marked) common::log::Error(marked.error().Text());
    }
    return err;
  }

  void rollback() REQUIRES(mu_) {
    if (sqlite3_get_autocommit(db_) == 0) (void)step(stmts_[kRollback], "rollback");
  }

  // Runs SQL text once, before the statements are prepared.
  common::Status exec(const char* sql) REQUIRES(mu_) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return common::Fail(dbError(file_, "set up", db_, rc));
    return {};
  }

  common::Status upgrade() REQUIRES(mu_) {
    int version = 0;
    auto read = [](void* out, int, char** values, char**) {
      *static_cast<int*>(out) = values[0] != nullptr ? std::atoi(values[0]) : 0;
      return 0;
    };
    int rc = sqlite3_exec(db_, "PRAGMA user_version", read, &version, nullptr);
    if (rc != SQLITE_OK) return common::Fail(dbError(file_, "set up", db_, rc));
    if (version >= kLayout) return {};
    for (const auto& [to, steps] : {std::pair{2, kUpgradeTo2}, std::pair{3, kUpgradeTo3}, std::pair{4, kUpgradeTo4},
                                  std::pair{5, kUpgradeTo5}, std::pair{6, kUpgradeTo6},
                                  std::pair{7, kUpgradeTo7}}) {
      if (version >= to) continue;
      if (auto st = exec(steps); !st) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return st;
      }
    }
    return {};
  }

  common::Status checkIntegrity() REQUIRES(mu_) {
    std::string verdict;
    auto collect = [](void* out, int, char** values, char**) {
      auto* text = static_cast<std::string*>(out);
      if (!text->empty()) *text += "; ";
      *text += values[0] != nullptr ? values[0] : "";
      return 0;
    };
    int rc = sqlite3_exec(db_, "PRAGMA quick_check", collect, &verdict, nullptr);
    if (rc != SQLITE_OK) return common::Fail(dbError(file_, "check", db_, rc));
    if (verdict != "ok") {
      corrupt_ = true;
      return common::Fail(fmt::format("journal {}: check: {}", file_, verdict), common::ErrorKind::kInvalidArgument);
    }
    return {};
  }

  const std::string file_;
  const common::UniqueFd lock_;  // holds the advisory lock on file_
  common::Mutex mu_;             // one statement at a time on the connection
  sqlite3* db_ = nullptr;        // set by Open; guarded by mu_ from then on
  std::atomic<bool> corrupt_{false};  // set by Open, or by a step that met damage
  std::vector<Stmt> stmts_ GUARDED_BY(mu_);
  common::Mutex groupMu_;  // the appends waiting for a commit
  std::condition_variable_any groupCv_;  // a batch was committed
  std::vector<PendingAppend*> waiting_ GUARDED_BY(groupMu_);
  bool committing_ GUARDED_BY(groupMu_) = false;  // an append is committing a batch
  common::Mutex readMu_;  // one listing at a time on the reading connection
  sqlite3* reader_ GUARDED_BY(readMu_) = nullptr;
};

// Creates the folder when missing, private to its owner: the journal holds
// every URL the user asked for.
common::Status makeStateDir(const std::string& dir) {
  if (common::Exists(dir)) return {};
  std::string parent = common::DirPath(dir);
  if (auto made = common::MkdirAll(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return common::Fail(common::Error::FromErrno(errno, "mkdir", dir));
  return {};
}

// Like ssh with its key files: a folder or file that another account owns
// or may write could hold rows that this daemon would run as its own.
common::Status checkPrivate(const struct stat& st, const std::string& path, std::string_view what) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return common::Fail(fmt::format("refusing the {} {}: it belongs to uid {}, not to this daemon's uid {}, so "
                                    "another account could plant tasks in it",
                                    what, path, st.st_uid, me),
                        common::ErrorKind::kInvalidArgument);
  }
  const bool group = (st.st_mode & S_IWGRP) != 0;
  const bool others = (st.st_mode & S_IWOTH) != 0;
  if (group || others) {
    return common::Fail(fmt::format("refusing the {} {}: it is writable by {} (mode {:04o}), so another account "
                                    "could plant tasks in it; remove that with chmod go-w",
                                    what, path, group && others ? "group and others" : group ? "group" : "others",
                                    st.st_mode & 07777),
                        common::ErrorKind::kInvalidArgument);
  }
  return {};
}

common::Status checkStateDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return common::Fail(common::Error::FromErrno(errno, "stat", dir));
  if (!S_ISDIR(st.st_mode)) return common::Fail(common::Error::FromErrno(ENOTDIR, "open", dir));
  return checkPrivate(st, dir, "state folder");
}

// The pid that holds the flock on `fd`'s file, from /proc/locks; 0 when
// it cannot be told (another pid namespace, no /proc).
pid_t lockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  const std::string id = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  common::UniqueFd locks(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (!locks.Valid()) return 0;
  common::Result<std::string> text = common::ReadAll(locks.Get(), "/proc/locks", size_t{1} << 20);
  if (!text) return 0;
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; waiters add "->".
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    std::vector<std::string> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != id) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(fields[4].c_str()));
    if (pid > 0) return pid;
  }
  return 0;
}

common::Result<common::UniqueFd> openAndLock(const std::string& file, const std::string& dir) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", file));
  common::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::Fail(common::Error::FromErrno(errno, "stat", file));
  if (common::Status ok = checkPrivate(st, file, "journal"); !ok) return common::Fail(std::move(ok.error()));
  // SQLite opens these itself, by name.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = file + suffix;
    struct stat sst {};
    if (::lstat(side.c_str(), &sst) != 0) continue;
    if (common::Status ok = checkPrivate(sst, side, "journal file"); !ok) return common::Fail(std::move(ok.error()));
  }
  // flock and SQLite's own fcntl locks do not meet on Linux, so this lock
  // only keeps a second daemon away.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      const pid_t holder = lockHolder(fd);
      return common::Fail(common::Error(
          fmt::format("journal {} is in use by another process ({}); a daemon of the same configuration file "
                      "runs with state.dir {}: stop it, or give this one another state.dir",
                      file, holder > 0 ? "pid " + std::to_string(holder) : std::string("pid unknown"), dir),
          EWOULDBLOCK));
    }
    return common::Fail(common::Error::FromErrno(errno, "lock", file));
  }
  return owned;
}

std::string corruptName(const std::string& file) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string base = file + ".corrupt-" + stamp;
  std::string name = base;
  for (int i = 1; common::Exists(name); ++i) name = base + "-" + std::to_string(i);
  return name;
}

// Moves the file and its write-ahead log aside; the shared-memory index is
// rebuilt from them, so it goes with them too rather than being deleted.
common::Result<std::string> moveAside(const std::string& file) {
  std::string target = corruptName(file);
  if (::rename(file.c_str(), target.c_str()) != 0) return common::Fail(common::Error::FromErrno(errno, "rename", file));
  // The log holds what the file lacks; left behind, it would be read as
  // part of the new file, so a failed move is an error, never a delete.
  for (const char* suffix : {"-wal", "-shm", ".damaged"}) {
    std::string from = file + suffix;
    if (!common::Exists(from)) continue;
    if (::rename(from.c_str(), (target + suffix).c_str()) != 0) {
      return common::Fail(common::Error::FromErrno(errno, "rename", from));
    }
  }
  return target;
}

std::string openingText(const std::string& file) { return fmt::format("cannot open the journal {}: ", file); }

common::Result<std::unique_ptr<Journal>> openFile(const std::string& file, const std::string& dir, bool& corrupt) {
  common::Result<common::UniqueFd> lock = openAndLock(file, dir);
  if (!lock) return common::Fail(common::Error::Wrap(openingText(file), std::move(lock.error())));
  // Found damaged while running: moved aside whatever a check says now.
  if (const std::string mark = damagedMark(file); common::Exists(mark)) {
    corrupt = true;
    return common::Fail(fmt::format("journal {} was found damaged while running (see {})", file, mark),
                        common::ErrorKind::kInvalidArgument);
  }
  auto j = std::make_unique<SqliteJournal>(file, std::move(*lock));
  if (common::Status st = j->Open(); !st) {
    corrupt = j->corrupt();
    return common::Fail(std::move(st.error()));
  }
  return std::unique_ptr<Journal>(std::move(j));
}

}  // namespace

common::Result<std::unique_ptr<Journal>> OpenSqliteJournal(const std::string& dir, const std::string& name) {
  const std::string file = common::JoinPath(dir, name);
  if (common::Status made = makeStateDir(dir); !made) {
    return common::Fail(common::Error::Wrap(openingText(file), std::move(made.error())));
  }
  if (common::Status ok = checkStateDir(dir); !ok) {
    return common::Fail(common::Error::Wrap(openingText(file), std::move(ok.error())));
  }
  bool corrupt = false;
  common::Result<std::unique_ptr<Journal>> opened = openFile(file, dir, corrupt);
  if (opened || !corrupt) return opened;
  // Closed by now (the failed journal is gone), so the file can move.
  common::Result<std::string> moved = moveAside(file);
  if (!moved) {
    return common::Fail(common::Error::Wrap(opened.error().Text() + "; moving it aside: ", std::move(moved.error())));
  }
  common::log::Warn("journal was corrupt; moved it aside and started a new one",
                    {{"file", file}, {"moved_to", *moved}, {"error", opened.error().Text()}});
  return openFile(file, dir, corrupt);
}

}  // namespace brimfetch::journal
