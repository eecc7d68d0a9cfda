// The commands that manage the daemon's queue over its socket: tasks,
// cancel, retry, pause and resume.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <ctime>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "common/parse.h"
#include "client/client.h"
#include "config/config.h"
#include "cron/duration.h"

namespace brimfetch::cli {
namespace {

using Json = nlohmann::ordered_json;

// Base of every flag struct below, so that one binding function and one socketPath() serve all
// five commands.
struct SocketFlags {
  std::string socket;
  std::string config;
};

// The parser keeps writing into f after this returns, so f must outlive parsing; the callers pass
// static objects.
void bindSocketFlags(Builder& b, SocketFlags& f) {
  b.bindText({"socket", {}, FlagKind::kText, "unix socket path of the daemon", "Socket Options", ""}, f.socket);
  b.bindText(configFlag(), f.config);
}

// An empty --socket counts as not given and falls back to the configured path. The configuration
// is loaded in both cases, so one that does not load fails the command even when --socket names
// the path.
common::Result<std::string> socketPath(const SocketFlags& f, const common::Env& env) {
  auto loaded = config::LoadForCommand({f.config, false}, env);
  if (!loaded) return common::Fail(std::move(loaded.error()));
  return f.socket.empty() ? loaded->Cfg.Socket.Path : f.socket;
}


// The daemon's answer as JSON when it is a success, else an error with the
// daemon's own text.
common::Result<Json> call(std::string_view method, const std::string& target, const std::string& socket) {
  common::Result<client::Reply> reply = client::Call(method, target, {}, socket);
  if (!reply) return common::Fail(std::move(reply.error()));
  // Parsing does not throw: a body that is not JSON becomes a discarded value. That is no error
  // yet, because a refusal may come as plain text, and is_object() is false for it, so the raw
  // body becomes the message.
  Json body = Json::parse(reply->body, nullptr, false);
  if (reply->status < 200 || reply->status > 299) {
    std::string text = body.is_object() && body.contains("error") && body["error"].is_string()
                           ? body["error"].get<std::string>()
                           : reply->body;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return common::Fail(fmt::format("daemon returned {}: {}", reply->status, text));
  }
  // Checked only after the status, so that a plain-text refusal is reported with its own words and
  // not as bad JSON.
  if (body.is_discarded()) return common::Fail("daemon sent an answer that is not JSON");
  return body;
}

std::string cell(const Json& o, const char* key) {
  // The contains() test must come before o[key]: on a const object, [] requires the key to exist.
  if (!o.is_object() || !o.contains(key) || o[key].is_null()) return "-";
  const Json& v = o[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

struct TasksFlags : SocketFlags {
  std::string state;
  int64_t limit = 50;
  bool json = false;
};

common::Status tasksAction(const TasksFlags& f, const common::Env& env) {
  auto socket = socketPath(f, env);
  if (!socket) return common::Fail(std::move(socket.error()));
  // No upper bound is checked here; a larger number goes to the daemon as it is.
  if (f.limit < 1) return common::Fail(fmt::format("invalid value {} for flag --limit: at least 1", f.limit));
  std::string target = fmt::format("/v1/tasks?limit={}", f.limit);
  // Encoded so that a character such as & stays part of the value and does not begin another
  // parameter.
  if (!f.state.empty()) target += "&state=" + common::PercentEncode(f.state);
  auto page = call("GET", target, *socket);
  if (!page) return common::Fail(std::move(page.error()));
  if (f.json) {
    // This is the parsed answer written out again on one line, so its spacing can differ from what
    // the daemon sent; the ordered Json type keeps the order of the keys.
    std::cout << page->dump() << "\n" << std::flush;
    return {};
  }
  std::vector<std::vector<std::string>> rows = {
      {"ID", "STATE", "ATTEMPTS", "QUEUED", "ENDED", "DUE", "TOOL", "URL", "REASON"}};
  // If the answer is an object without "tasks", [] inserts a null and the loop runs zero times,
  // leaving only the header row.
  for (const Json& t : (*page)["tasks"]) {
    // DUE: when a task waiting for its retry runs again.
    rows.push_back({cell(t, "id"), cell(t, "state"), cell(t, "attempts"), cell(t, "queued"), cell(t, "ended"),
                    cell(t, "due"), cell(t, "tool"), cell(t, "url"),
                    t["reason"].is_string() ? t["reason"].get<std::string>() : ""});
  }
  WriteTable(std::cout, rows, "", true);
  std::cout << std::flush;
  return {};
}

// Shared by cancel and retry. Cancel binds only the ids and the socket flags, so failed and since
// keep their defaults there.
struct IdsFlags : SocketFlags {
  std::vector<std::string> ids;
  bool failed = false;
  std::string since;
};

// Each id in turn; every failure is reported, and the command fails if any did.
common::Status eachTask(const std::vector<std::string>& ids, const std::function<common::Status(const std::string&)>& act) {
  // A failure does not stop the loop: with three ids of which the second fails, the third is still
  // sent and the command ends with "1 of 3 task(s) failed". An id given twice is sent and counted
  // twice, and an empty list succeeds, which is why the callers deal with that case first.
  size_t failures = 0;
  for (const std::string& id : ids) {
    if (common::Status st = act(id); !st) {
      std::cerr << "task " << id << ": " << st.error().Text() << "\n";
      ++failures;
    }
  }
  if (failures > 0) return common::Fail(fmt::format("{} of {} task(s) failed", failures, ids.size()));
  return {};
}

common::Status cancelAction(const IdsFlags& f, const common::Env& env) {
  if (f.ids.empty()) return common::Fail("name the task(s) to cancel: brimfetch cancel ID...");
  auto socket = socketPath(f, env);
  if (!socket) return common::Fail(std::move(socket.error()));
  return eachTask(f.ids, [&](const std::string& id) -> common::Status {
    auto task = call("DELETE", "/v1/tasks/" + common::PercentEncode(id), *socket);
    if (!task) return common::Fail(std::move(task.error()));
    // Only the state "cancelled" is reported as finished; any other state in the answer is printed
    // as "cancelling", since the task has not reached its end yet. The flush after each line keeps
    // it in step with the failures eachTask() writes to standard error.
    const std::string state = cell(*task, "state");
    std::cout << (state == "cancelled" ? "cancelled" : "cancelling") << " task=" << cell(*task, "id") << " "
              << cell(*task, "url") << "\n"
              << std::flush;
    return {};
  });
}

// The failed tasks that ended since `since` ago (all with nothing), newest first.
common::Result<std::vector<std::string>> failedIds(const std::string& socket, const std::string& since) {
  // Stays empty without --since, which turns the time filter off. The limit is computed once, so
  // all pages are measured against the same moment however long the reading takes.
  std::optional<std::chrono::system_clock::time_point> after;
  if (!since.empty()) {
    auto d = cron::ParseDuration(since);
    if (!d) return common::Fail(common::Error::Wrap("invalid value for flag --since: ", std::move(d.error())));
    after = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(*d);
  }
  std::vector<std::string> ids;
  std::string before;
  // Walks the list page by page: the first request has no "before", and each later one passes on
  // the "next" value of the page just read. An answer whose "next" is not a string ends the loop.
  // A failed page discards the ids found so far, so no partial list is retried.
  for (;;) {
    std::string target = "/v1/tasks?state=failed&limit=500";
    if (!before.empty()) target += "&before=" + before;
    auto page = call("GET", target, socket);
    if (!page) return common::Fail(std::move(page.error()));
    for (const Json& t : (*page)["tasks"]) {
      if (after && t["ended"].is_string()) {
        // Zeroed first because strptime sets only the fields named in the format.
        std::tm tm{};
        const std::string ended = t["ended"].get<std::string>();
        // The time is UTC, so timegm converts it; mktime would apply the local time zone. With
        // --since 24h at 10:00:00, a task that ended at 09:59:59 the day before is skipped and one
        // that ended at 10:00:00 is kept, give or take the fraction of a second in the limit. A
        // time that does not parse does not exclude its task.
        if (::strptime(ended.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) != nullptr &&
            std::chrono::system_clock::from_time_t(::timegm(&tm)) < *after) {
          continue;
        }
      }
      ids.push_back(cell(t, "id"));
    }
    // A task queued long ago may have ended recently: every page is read.
    if (!(*page)["next"].is_string()) break;
    before = (*page)["next"].get<std::string>();
  }
  return ids;
}

common::Status retryAction(const IdsFlags& f, const common::Env& env) {
  // The combinations of flags are checked before the configuration is loaded or the daemon is
  // asked, so a misused command changes nothing.
  if (f.ids.empty() && !f.failed) return common::Fail("name the task(s) to retry, or use --failed");
  if (!f.ids.empty() && f.failed) return common::Fail("name tasks or use --failed, not both");
  if (!f.since.empty() && !f.failed) return common::Fail("--since goes with --failed");
  auto socket = socketPath(f, env);
  if (!socket) return common::Fail(std::move(socket.error()));
  // Ids named by the user keep the order they were given in; only the list found by --failed is
  // reversed. That list is complete before the first retry is sent, so retries cannot shift the
  // pages while they are being read.
  std::vector<std::string> ids = f.ids;
  if (f.failed) {
    auto found = failedIds(*socket, f.since);
    if (!found) return common::Fail(std::move(found.error()));
    ids = std::move(*found);
    // Oldest first, so they run in the order they first ran.
    std::reverse(ids.begin(), ids.end());
    // Finding nothing to retry is a success, so a script can run this regularly without treating
    // it as an error.
    if (ids.empty()) {
      std::cout << "no failed task to retry\n" << std::flush;
      return {};
    }
  }
  return eachTask(ids, [&](const std::string& id) -> common::Status {
    auto task = call("POST", "/v1/tasks/" + common::PercentEncode(id) + "/retry", *socket);
    if (!task) return common::Fail(std::move(task.error()));
    // The first id comes from the daemon's answer, the one in brackets is the id that was asked
    // for.
    std::cout << "queued task=" << cell(*task, "id") << " again (retry of task=" << id << ") " << cell(*task, "url")
              << "\n"
              << std::flush;
    return {};
  });
}

struct PauseFlags : SocketFlags {
  std::string tool;
};

// Serves both commands: on selects pause, otherwise resume. Without a tool no parameter is sent,
// and the request is for the whole queue.
common::Status pauseAction(const PauseFlags& f, const common::Env& env, bool on) {
  auto socket = socketPath(f, env);
  if (!socket) return common::Fail(std::move(socket.error()));
  std::string target = on ? "/v1/pause" : "/v1/resume";
  if (!f.tool.empty()) target += "?tool=" + common::PercentEncode(f.tool);
  auto state = call("POST", target, *socket);
  if (!state) return common::Fail(std::move(state.error()));
  std::string tools;
  // Joins the names with commas: "a" and "b" become "a, b". An answer without "paused_tools"
  // leaves the text empty.
  for (const Json& t : (*state)["paused_tools"]) tools += (tools.empty() ? "" : ", ") + t.get<std::string>();
  // The message tells the state the daemon answered with, not the request: resuming one tool while
  // another is still paused prints "paused for" and the other's name. A pause of the whole queue
  // is tested first and hides the list of tools.
  if ((*state)["paused"].get<bool>()) {
    std::cout << "paused: no task starts until resumed\n";
  } else if (!tools.empty()) {
    std::cout << "paused for " << tools << "\n";
  } else {
    std::cout << "running: the queue is not paused\n";
  }
  std::cout << std::flush;
  return {};
}

}  // namespace

// Each command has its own static flags, so values parsed for one never show up in another, and
// the lambdas can use them without capturing them. env is captured by reference and must outlive
// the actions.
void AddTasksCommands(CommandLine& cl, const common::Env& env) {
  // Owned by the process: the parser writes into them until the action runs.
  static TasksFlags tasks;
  cl.Add({"tasks", "List the daemon's tasks, newest first: waiting, running and finished", "", {}, false},
         [](Builder& b) {
           b.bindText({"state", {}, FlagKind::kText,
                       "only tasks in this state: queued, waiting, running, done, failed, cancelled or skipped",
                       "Filter Options", ""},
                      tasks.state);
           // The "50" is separate text for the same default that TasksFlags::limit sets; change
           // both together.
           b.bindInt({"limit", {}, FlagKind::kInt, "at most this many tasks", "Filter Options", "50"}, tasks.limit);
           b.bindSwitch({"json", {}, FlagKind::kSwitch, "print the daemon's answer as JSON", "Output Options", ""},
                        tasks.json);
           bindSocketFlags(b, tasks);
         },
         [&env] { return tasksAction(tasks, env); });
  static IdsFlags cancel;
  cl.Add({"cancel", "Cancel tasks: a waiting one never runs, a running one's tool is stopped", "ID...", {}, false},
         [](Builder& b) {
           b.Positional(cancel.ids);
           bindSocketFlags(b, cancel);
         },
         [&env] { return cancelAction(cancel, env); });
  static IdsFlags retry;
  cl.Add({"retry", "Queue finished tasks again (by id, or every failed one)", "ID...", {}, false},
         [](Builder& b) {
           b.Positional(retry.ids);
           b.bindSwitch({"failed", {}, FlagKind::kSwitch, "retry every failed task", "Select Options", ""},
                        retry.failed);
           // That this needs --failed is enforced in retryAction(), not by the parser.
           b.bindText({"since", {}, FlagKind::kText, "with --failed: only those that ended within this span (24h)",
                       "Select Options", ""},
                      retry.since);
           bindSocketFlags(b, retry);
         },
         [&env] { return retryAction(retry, env); });
  static PauseFlags pause;
  cl.Add({"pause", "Start no new task until resume; running tasks finish", "", {}, false},
         [](Builder& b) {
           b.bindText({"tool", {}, FlagKind::kText, "pause only the tasks of this tool", "Select Options", ""},
                      pause.tool);
           bindSocketFlags(b, pause);
         },
         [&env] { return pauseAction(pause, env, true); });
  // Differs from pause only in its texts and in the false passed to pauseAction().
  static PauseFlags resume;
  cl.Add({"resume", "Start tasks again after a pause", "", {}, false},
         [](Builder& b) {
           b.bindText({"tool", {}, FlagKind::kText, "resume only the tasks of this tool", "Select Options", ""},
                      resume.tool);
           bindSocketFlags(b, resume);
         },
         [&env] { return pauseAction(resume, env, false); });
}

}  // namespace brimfetch::cli
