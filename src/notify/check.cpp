/*
 * Validates the configured notify targets and returns what is wrong as a list instead of stopping
 * at the first mistake. Each target passes through the same sequence of independent checks, so one
 * target can contribute several entries, in configuration order. The only state carried from one
 * target to the next is the set of names already used.
 */
#include "notify/check.h"

#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "common/quote.h"
#include "common/suggest.h"
#include "cron/duration.h"
#include "notify/event.h"
#include "notify/http.h"
#include "process/runner.h"

namespace brimfetch::notify {

std::string TargetName(const config::NotifyTarget& t, size_t index) {
  return t.Name.empty() ? fmt::format("notify[{}]", index) : t.Name;
}

std::vector<TargetProblem> CheckTargets(const std::vector<config::NotifyTarget>& targets,
                                        const std::optional<std::string>& path) {
  std::vector<TargetProblem> found;
  std::set<std::string> names;
  for (size_t i = 0; i < targets.size(); ++i) {
    const config::NotifyTarget& t = targets[i];
    const std::string at = fmt::format("notify[{}]", i);
    // Turns a key suffix into a full entry: for target 1 and ".on[0]" the key is "notify[1].on[0]"
    // and the text starts with "notify[1]: ". Entries are errors unless the last argument says
    // otherwise.
    auto add = [&](const std::string& key, std::string text, bool warning = false) {
      found.push_back({i, at + key, at + ": " + std::move(text), warning});
    };
    // Fallback names take part too: a first target named "notify[1]" collides with an unnamed
    // second one, and the second is reported.
    if (!names.insert(TargetName(t, i)).second) add(".name", "name " + common::Quote(TargetName(t, i)) + " is taken by an earlier target");
    const bool command = !t.Command.empty();
    const bool webhook = !t.Webhook.empty();
    // The two flags are equal when both are set and when neither is, so one test covers both
    // mistakes.
    if (command == webhook) add("", "give exactly one of command: (a list) and webhook: (a URL)");
    if (t.On.empty()) add(".on", "on: names no event, so nothing is ever sent");
    for (size_t k = 0; k < t.On.size(); ++k) {
      if (IsEventName(t.On[k])) continue;
      std::string text = "unknown event " + common::Quote(t.On[k]);
      std::vector<std::string> known(std::begin(kEventNames), std::end(kEventNames));
      if (auto s = common::Suggest(t.On[k], known)) text += "; did you mean " + common::Quote(*s) + "?";
      add(fmt::format(".on[{}]", k), text);
    }
    if (webhook) {
      auto url = ParseWebhookURL(t.Webhook);
      if (!url) add(".webhook", url.error().Text());
      if (url && !url->tls && !t.CaFile.empty()) add(".ca_file", "ca_file is only used by https webhooks", true);
    }
    if (command) {
      if (t.Command.front().empty()) {
        add(".command", "command: its first item, the program, is empty");
      } else if (auto found_ = process::LookPath(t.Command.front(), path); !found_) {
        add(".command", found_.error().Text(), true);
      }
      if (!t.Headers.empty()) add(".headers", "headers are only sent by webhooks", true);
      if (!t.Format.empty()) add(".format", "format is only used by webhooks", true);
    }
    if (!t.Format.empty() && t.Format != "json" && t.Format != "text") {
      add(".format", "format " + common::Quote(t.Format) + " is neither json nor text");
    }
    if (!t.Batch.empty()) {
      auto d = cron::ParseDuration(t.Batch);
      // A period that parses is still refused when it is zero or negative.
      if (!d || *d <= std::chrono::nanoseconds::zero()) {
        add(".batch", "invalid batch period " + common::Quote(t.Batch) + "; write a duration such as 5m or 1h");
      }
    }
    if (!t.CaFile.empty() && ::access(t.CaFile.c_str(), R_OK) != 0) {
      add(".ca_file", "ca_file " + common::Quote(t.CaFile) + " cannot be read");
    }
    for (const auto& [name, value] : t.Headers) {
      // A line break in a name or value would end the header early and begin another one; a colon
      // or blank would break the name.
      if (name.empty() || name.find_first_of(" \t\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
        add(".headers." + name, "header " + common::Quote(name) + " is not a valid header line");
      }
    }
  }
  return found;
}

}  // namespace brimfetch::notify
