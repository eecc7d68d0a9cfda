// The jobs command: "jobs" lists the daemon's jobs with their schedule, their
// next and last firing and what became of the last firing's tasks; "jobs run
// NAME" fires one now, outside its schedule.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "client/client.h"
#include "common/quote.h"
#include "common/suggest.h"
#include "config/config.h"

namespace brimfetch::cli {
namespace {

// The parser fills this through the references bound in AddJobsCommand, and jobsAction reads it
// afterwards. An empty socket means the configured one; an empty positional asks for the listing.
struct JobsFlags {
  bool json = false;
  std::string socket;
  std::string config;
  std::vector<std::string> positional;
};

using Json = nlohmann::ordered_json;

// A job name as one segment of the request path: anything but unreserved
// characters escaped, so that "/", "?" or a blank stay in the name.
std::string pathSegment(std::string_view name) {
  std::string out;
  // Unsigned, so that a byte above 127 is formatted as two hex digits and not as a negative
  // number. "a/b c" becomes "a%2Fb%20c".
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// One JSON value as table text. Strings are taken out as they are, because dump() would put quotes
// around them; numbers, booleans and nested values go through dump().
std::string cell(const Json& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// What became of the last firing's tasks, in one cell.
std::string tasksCell(const Json& t) {
  if (!t.is_object()) return "-";
  // A counter the daemon left out reads as 0, while one that is present but null reads as "-".
  auto n = [&](const char* key) { return t.contains(key) ? cell(t.at(key)) : "0"; };
  return fmt::format("{} queued, {} running, {} done, {} failed, {} skipped", n("queued"), n("running"), n("done"),
                     n("failed"), n("skipped"));
}

void writeJobs(std::ostream& out, const Json& doc) {
  // A missing list, one that is not an array and an empty one all end in the same message.
  const Json jobs = doc.contains("jobs") ? doc.at("jobs") : Json::array();
  if (!jobs.is_array() || jobs.empty()) {
    out << "no jobs configured\n";
    return;
  }
  std::vector<std::vector<std::string>> rows = {{"JOB", "SCHEDULE", "NEXT", "LAST", "OUTCOME", "TASKS"}};
  for (const Json& j : jobs) {
    // An absent key becomes null, which cell and tasksCell turn into "-", so each row keeps its
    // six cells.
    auto get = [&](const char* key) { return j.contains(key) ? j.at(key) : Json(); };
    const Json name = get("name");
    // A job without a string name is shown by its index instead.
    rows.push_back({name.is_string() ? name.get<std::string>() : cell(get("index")), cell(get("schedule")),
                    cell(get("next")), cell(get("last")), cell(get("last_outcome")), tasksCell(get("last_tasks"))});
  }
  WriteTable(out, rows);
}

common::Status jobsAction(const JobsFlags& f, const common::Env& env) {
  const bool run = !f.positional.empty();
  // Arguments are checked before the configuration is loaded or the daemon is contacted, so a typo
  // gets its own message even when either of those would fail.
  if (run && f.positional.front() != "run") {
    std::string text = "unknown jobs command " + common::Quote(f.positional.front());
    if (auto s = common::Suggest(f.positional.front(), {"run"})) text += "; did you mean " + common::Quote(*s) + "?";
    return common::Fail(text);
  }
  if (run && f.positional.size() < 2) return common::Fail("jobs run needs the name of a job; see brimfetch jobs");
  // Loaded even when a socket is given on the command line, so a configuration that fails to load
  // stops the command in both cases.
  auto loaded = config::LoadForCommand({f.config, false}, env);
  if (!loaded) return common::Fail(std::move(loaded.error()));
  const std::string socket = f.socket.empty() ? loaded->Cfg.Socket.Path : f.socket;
  if (run) {
    const std::string& name = f.positional[1];
    // Only the name is escaped, not the slashes around it: "eu/nightly" is posted to
    // "/v1/jobs/eu%2Fnightly/run".
    auto body = client::Post("/v1/jobs/" + pathSegment(name) + "/run", "", socket);
    if (!body) return common::Fail(std::move(body.error()));
    // The JSON output is the daemon's body passed on untouched, before any parsing, so the object
    // check below does not apply to it.
    if (f.json) {
      std::cout << *body << std::flush;
      return {};
    }
    // The false turns off parse exceptions: malformed text gives a discarded value, which the next
    // line turns into an error.
    Json doc = Json::parse(*body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return common::Fail("daemon sent an answer that is not a JSON object");
    // value() throws on anything but an object, so the check above must come first. An answer
    // without these keys prints "-" for the outcome and 0 for the count.
    std::cout << fmt::format("ran job {}: {}, queued {} url(s)\n", name, cell(doc.value("outcome", Json())),
                             cell(doc.value("queued", Json(0))))
              << std::flush;
    return {};
  }
  auto body = client::Get("/v1/jobs", socket);
  if (!body) return common::Fail(std::move(body.error()));
  if (f.json) {
    std::cout << *body << std::flush;
    return {};
  }
  Json doc = Json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return common::Fail("daemon sent a jobs list that is not a JSON object");
  writeJobs(std::cout, doc);
  std::cout << std::flush;
  return {};
}

}  // namespace

// The action captures env by reference, so env must still exist when the command runs, not just
// while it is being added.
void AddJobsCommand(CommandLine& cl, const common::Env& env) {
  // Owned by the process: the parser writes into it until the action runs.
  static JobsFlags f;
  CommandInfo info{"jobs", "List the daemon's jobs, or run one now (jobs run NAME)", "[run NAME]", {}, false};
  info.words = {"run"};
  cl.Add(std::move(info),
         [](Builder& b) {
           b.bindSwitch({"json", {}, FlagKind::kSwitch, "print the daemon's answer as JSON", "Output Options", ""},
                        f.json);
           b.bindText({"socket", {}, FlagKind::kText, "unix socket path of the daemon", "Socket Options", ""},
                      f.socket);
           b.bindText(configFlag(), f.config);
           b.Positional(f.positional);
         },
         [&env] { return jobsAction(f, env); });
}

}  // namespace brimfetch::cli
