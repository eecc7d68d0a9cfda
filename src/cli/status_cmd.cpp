/*
 * Asks a running daemon for its status over a unix socket and prints the answer, either as the raw
 * body or as a readable summary with tables. AddStatusCommand binds the flags to a static object,
 * which the parser fills before statusAction runs. The action loads the configuration, fetches
 * "/status" and, without --json, hands the parsed document to writeSummary, which copes with
 * absent keys. A configuration that fails to load or a failed request ends the command before
 * anything is printed.
 */
#include <algorithm>
#include <iostream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "client/client.h"
#include "config/config.h"

namespace brimfetch::cli {
namespace {

struct StatusFlags {
  bool json = false;
  std::string socket;
  std::string config;
};

using Json = nlohmann::ordered_json;

// A value as a table cell: strings as they are, null as "-".
std::string cell(const Json& v) {
  if (v.is_null()) return "-";
  // Strings need their own branch because dump() would put quotes around them; the number 3 still
  // comes out of dump() as 3.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// A byte count as people read it: 512 B, 3.4 MiB.
std::string byteText(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  size_t u = 0;
  // The first division turns bytes into KiB, and each further one moves to the next unit: 3565158
  // becomes 3481.6, then 3.4 with u at 1, so "3.4 MiB". The bound on u stops at TiB, so larger
  // counts just get a larger number there.
  for (v /= 1024; v >= 1024 && u + 1 < std::size(units); ++u) v /= 1024;
  return fmt::format("{:.1f} {}", v, units[u]);
}

// The human summary of a status document. Keys that are missing (the view
// of another account) leave their section out.
void writeSummary(std::ostream& out, const Json& doc) {
  // A missing key yields null, which cell() prints as "-" and which fails the is_object() and
  // is_array() tests below. contains() is also false on a value that is not an object, so a
  // malformed row gives dashes, not an exception.
  auto get = [&](const Json& o, const char* key) { return o.contains(key) ? o.at(key) : Json(); };
  out << "daemon " << cell(get(doc, "version")) << ", started " << cell(get(doc, "started")) << "\n";
  const Json config = get(doc, "config");
  if (config.is_object()) out << "config loaded " << cell(get(config, "loaded")) << "\n";
  out << "workers " << cell(get(doc, "workers")) << ", running " << cell(get(doc, "running_count")) << ", waiting "
      << cell(get(doc, "queue")) << "\n";

  const Json tools = get(doc, "tools");
  // An empty array is skipped like a missing key, so no heading stands above a table without rows.
  if (tools.is_array() && !tools.empty()) {
    out << "\ntools:\n";
    std::vector<std::vector<std::string>> rows = {{"TOOL", "CAP", "RUNNING", "WAITING"}};
    for (const Json& t : tools) {
      rows.push_back({cell(get(t, "tool")), cell(get(t, "cap")), cell(get(t, "running")), cell(get(t, "waiting"))});
    }
    WriteTable(out, rows, "  ");
  }
  const Json running = get(doc, "running");
  if (running.is_array() && !running.empty()) {
    out << "\nrunning:\n";
    std::vector<std::vector<std::string>> rows = {{"STARTED", "TOOL", "URL", "FOLDER", "RAN", "WRITTEN", "LAST LINE"}};
    for (const Json& r : running) {
      // Both numbers are held back from cell() because they get a unit; anything but an integer,
      // null included, shows as "-".
      const Json ran = get(r, "running_seconds");
      const Json written = get(r, "bytes_written");
      rows.push_back({cell(get(r, "started")), cell(get(r, "tool")), cell(get(r, "url")), cell(get(r, "folder")),
                      ran.is_number_integer() ? fmt::format("{}s", ran.get<int64_t>()) : "-",
                      written.is_number_integer() ? byteText(written.get<int64_t>()) : "-",
                      cell(get(r, "last_line"))});
    }
    WriteTable(out, rows, "  ");
  }
  const Json jobs = get(doc, "jobs");
  if (jobs.is_array() && !jobs.empty()) {
    out << "\njobs:\n";
    std::vector<std::vector<std::string>> rows = {{"JOB", "SCHEDULE", "NEXT", "LAST", "OUTCOME"}};
    for (const Json& j : jobs) {
      rows.push_back({cell(get(j, "index")), cell(get(j, "schedule")), cell(get(j, "next")), cell(get(j, "last")),
                      cell(get(j, "last_outcome"))});
    }
    WriteTable(out, rows, "  ");
  }
  const Json recent = get(doc, "recent");
  if (recent.is_array() && !recent.empty()) {
    out << "\nrecent tasks (newest first):\n";
    std::vector<std::vector<std::string>> rows = {{"FINISHED", "OUTCOME", "SECONDS", "TOOL", "URL", "REASON"}};
    for (const Json& t : recent) {
      const Json secs = get(t, "duration_seconds");
      // An absent reason leaves the cell blank, while a reason that is null shows as "-".
      rows.push_back({cell(get(t, "finished")), cell(get(t, "outcome")),
                      secs.is_number() ? fmt::format("{:.1f}", secs.get<double>()) : "-", cell(get(t, "tool")),
                      cell(get(t, "url")), t.contains("reason") ? cell(get(t, "reason")) : ""});
    }
    WriteTable(out, rows, "  ");
  }
}

common::Status statusAction(const StatusFlags& f, const common::Env& env) {
  // Needed even with --socket, so a configuration that does not load fails the command either way.
  auto loaded = config::LoadForCommand({f.config, false}, env);
  if (!loaded) return common::Fail(std::move(loaded.error()));
  auto body = client::Get("/status", f.socket.empty() ? loaded->Cfg.Socket.Path : f.socket);
  if (!body) return common::Fail(std::move(body.error()));
  // The body goes out as received, unparsed and with no newline added.
  if (f.json) {
    std::cout << *body << std::flush;
    return {};
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  Json doc = Json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return common::Fail("daemon sent a status that is not a JSON object");
  writeSummary(std::cout, doc);
  std::cout << std::flush;
  return {};
}

}  // namespace

// The action keeps a reference to env, so env must outlive the run of the command line.
void AddStatusCommand(CommandLine& cl, const common::Env& env) {
  // Owned by the process: the parser writes into it until the action runs.
  static StatusFlags f;
  cl.Add({"status", "Show what a running daemon is doing", "", {}, false},
         [](Builder& b) {
           b.bindSwitch({"json", {}, FlagKind::kSwitch, "print the daemon's status document as JSON", "Output Options",
                         ""},
                        f.json);
           b.bindText({"socket", {}, FlagKind::kText, "unix socket path of the daemon", "Socket Options", ""},
                      f.socket);
           b.bindText(configFlag(), f.config);
         },
         [&env] { return statusAction(f, env); });
}

}  // namespace brimfetch::cli
