/*
 * Registers the "watch" subcommand, which prints the daemon's events until the stream ends. The
 * action loads the configuration, picks the socket and hands client::Follow a callback that prints
 * an event either as its raw data or as a readable line. Events that are not JSON objects, or are
 * of an unfamiliar type, are still printed with what they carried.
 */
#include <ctime>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "client/client.h"
#include "common/log.h"
#include "config/config.h"

namespace brimfetch::cli {
namespace {

struct WatchFlags {
  bool json = false;
  // Empty means the socket path of the configuration.
  std::string socket;
  std::string config;
  std::string after;
};

using Json = nlohmann::ordered_json;

// A missing key, a null and a non-object all give "", so callers need one test for emptiness.
// Other values come as JSON text: the number 1 as "1", the boolean true as "true".
std::string text(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || o.at(key).is_null()) return "";
  const Json& v = o.at(key);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The event's RFC 3339 UTC time as the local wall clock ("07:12:03"); the
// text as it came when it is not one.
std::string clock(const std::string& rfc3339) {
  std::tm tm{};
  // strptime returns where it stopped, so text left over after the "Z" also counts as no match.
  const char* end = ::strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return rfc3339;
  // timegm reads the fields as UTC, where mktime would take them as local time: 05:12:03Z shows as
  // 07:12:03 in a zone two hours ahead.
  const std::time_t t = ::timegm(&tm);
  std::tm local{};
  ::localtime_r(&t, &local);
  // "07:12:03" needs 8 characters and a terminator; strftime returns the 8, which becomes the
  // string's length.
  char buf[16];
  return std::string(buf, std::strftime(buf, sizeof buf, "%H:%M:%S", &local));
}

// One line per event: its time, type and what it is about.
std::string humanLine(const client::StreamEvent& e) {
  // With exceptions off, bad JSON comes back as a discarded value instead of throwing out of the
  // stream's callback.
  const Json d = Json::parse(e.data, nullptr, false);
  if (d.is_discarded() || !d.is_object()) return fmt::format("{} {}", e.type, e.data);
  std::string line = clock(text(d, "time")) + " " + e.type;
  if (d.contains("task") && d.at("task").is_object()) {
    const Json& t = d.at("task");
    const std::string id = text(t, "id");
    line += " task=" + (id.empty() ? std::string("-") : id) + " " + text(t, "url") + " tool=" + text(t, "tool");
    if (e.type == "finished") {
      line += " state=" + text(t, "state");
      // An exit code of 0 becomes "0", which is not empty, so success shows as " exit=0"; only a
      // missing, null or empty value is left out.
      if (const std::string code = text(t, "exit"); !code.empty()) line += " exit=" + code;
      if (const std::string sig = text(t, "signal"); !sig.empty()) line += " signal=" + sig;
      if (const std::string reason = text(t, "reason"); !reason.empty()) {
        line += " reason=" + common::log::FormatValue(reason);
      }
    }
    return line;
  }
  // The boolean arrives as the text "true"; a missing "ok" therefore reads as failed.
  if (e.type == "reload") return line + (text(d, "ok") == "true" ? " ok" : " failed");
  if (e.type == "pause" || e.type == "resume") {
    const std::string tool = text(d, "tool");
    return tool.empty() ? line : line + " tool=" + tool;
  }
  if (e.type == "gap") {
    return line + fmt::format(": events after {} are gone; going on from {}", text(d, "after"), text(d, "first"));
  }
  // A kind of event this client does not know yet: its fields as they came.
  for (const auto& [key, value] : d.items()) {
    // Both already stand at the start of the line.
    if (key == "type" || key == "time") continue;
    line += " " + key + "=" + (value.is_string() ? common::log::FormatValue(value.get<std::string>()) : value.dump());
  }
  return line;
}

common::Status watchAction(const WatchFlags& f, const common::Env& env) {
  auto loaded = config::LoadForCommand({f.config, false}, env);
  if (!loaded) return common::Fail(std::move(loaded.error()));
  // Every event goes out as it comes, also into a pipe.
  return client::Follow(f.socket.empty() ? loaded->Cfg.Socket.Path : f.socket, f.after,
                        [&f](const client::StreamEvent& e) {
                          std::cout << (f.json ? e.data : humanLine(e)) << std::endl;
                        });
}

}  // namespace

void AddWatchCommand(CommandLine& cl, const common::Env& env) {
  // Owned by the process: the parser writes into it until the action runs.
  static WatchFlags f;
  cl.Add({"watch", "Follow what a running daemon does, one line per event, until interrupted", "", {}, false},
         [](Builder& b) {
           b.bindSwitch({"json", {}, FlagKind::kSwitch, "print each event's JSON data, one object per line",
                         "Output Options", ""},
                        f.json);
           b.bindText({"after", {}, FlagKind::kText,
                       "resume after this event id (the events still held that came after it first)",
                       "Stream Options", ""},
                      f.after);
           b.bindText({"socket", {}, FlagKind::kText, "unix socket path of the daemon", "Socket Options", ""},
                      f.socket);
           b.bindText(configFlag(), f.config);
         },
         [&env] { return watchAction(f, env); });
}

}  // namespace brimfetch::cli
