/*
 * Turns events into the forms a notification is delivered in: JSON, a title with a body, or
 * environment variables. Single events are rendered directly. Batches first go through tally,
 * which all three batch forms use so that their counts agree, and then list individually only the
 * failures and the events without a task. The functions keep no state and leave their input
 * unchanged.
 */
#include "notify/event.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brimfetch::notify {
namespace {

using nlohmann::json;

// Compact output. The replace handler puts a substitute character where a string is not valid
// UTF-8, as tool output or a folder name may be; the default handler would throw instead.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json taskJson(const TaskInfo& t) {
  // The keys are present for every task: an empty id and a missing exit status become null, so a
  // receiver can tell "no exit status" from 0.
  return {{"id", t.id.empty() ? json(nullptr) : json(t.id)},
          {"url", t.url},
          {"tool", t.tool},
          {"folder", t.folder},
          {"state", t.state},
          {"exit", t.exit ? json(*t.exit) : json(nullptr)},
          {"reason", t.reason},
          {"duration", t.duration}};
}

json eventJson(const Event& e, std::string_view host) {
  json j = {{"event", e.name}, {"task", e.task ? taskJson(*e.task) : json(nullptr)}, {"daemon", host}};
  if (!e.detail.empty()) j["detail"] = e.detail;
  if (!e.counts.empty()) {
    // A json object sorts its keys, so the order of e.counts survives in the text and environment
    // forms but not here.
    json counts = json::object();
    for (const auto& [k, v] : e.counts) counts[k] = v;
    j["counts"] = std::move(counts);
  }
  return j;
}

std::string countsText(const std::vector<std::pair<std::string, int64_t>>& counts) {
  std::string out;
  // The number comes first: ok 3 and failed 1 give "3 ok, 1 failed".
  for (const auto& [k, v] : counts) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", v, k);
  return out;
}

std::string failureLine(const TaskInfo& t) {
  return t.reason.empty() ? t.url : t.url + ": " + t.reason;
}

// Counts per event name, in the order of kEventNames (a title reads the
// same whatever order the tasks ended in).
std::vector<std::pair<std::string, int64_t>> tally(const std::vector<Event>& events) {
  // A name outside kEventNames, such as "test", gets the end position 9 and sorts behind the known
  // ones.
  auto rank = [](const std::string& name) {
    return std::find(std::begin(kEventNames), std::end(kEventNames), name) - std::begin(kEventNames);
  };
  std::vector<std::pair<std::string, int64_t>> counts;
  for (const Event& e : events) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == e.name; });
    if (it == counts.end()) {
      counts.emplace_back(e.name, 1);
    } else {
      ++it->second;
    }
  }
  // The events failed, done, failed are first counted as failed 2, done 1, and leave here as done
  // 1, failed 2. Stability keeps unknown names, which share a rank, in order of first appearance.
  std::stable_sort(counts.begin(), counts.end(), [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  return counts;
}

// Every task event other than "done" counts, so "cancelled" and "retrying" are listed among the
// failures too.
bool isFailure(const Event& e) { return e.task && e.name != "done"; }

}  // namespace

bool IsEventName(std::string_view name) {
  return std::find(std::begin(kEventNames), std::end(kEventNames), name) != std::end(kEventNames);
}

std::string JsonBody(const Event& e, std::string_view host) { return dump(eventJson(e, host)); }

TextForm TextOf(const Event& e, std::string_view host) {
  if (e.task) {
    const TaskInfo& t = *e.task;
    if (e.name == "done") return {"Downloaded " + t.url, fmt::format("{} in {} ({:.1f}s)", t.tool, t.folder, t.duration)};
    std::string body = fmt::format("{} in {}", t.tool, t.folder);
    if (!t.reason.empty()) body += ": " + t.reason;
    return {fmt::format("Download {}: {}", e.name, t.url), body};
  }
  std::string body = e.detail;
  // The line break is added only after a detail, so a body made of counts alone has no blank first
  // line.
  if (!e.counts.empty()) body += (body.empty() ? "" : "\n") + countsText(e.counts);
  return {fmt::format("brimfetch on {}: {}", host, e.name), body};
}

std::string JsonBatchBody(const std::vector<Event>& events, std::string_view host) {
  json counts = json::object();
  for (const auto& [k, v] : tally(events)) counts[k] = v;
  json failures = json::array();
  json others = json::array();
  for (const Event& e : events) {
    // The two conditions exclude each other, since a failure needs a task. A "done" event meets
    // neither and shows up only in the counts.
    if (isFailure(e)) failures.push_back(eventJson(e, host));
    if (!e.task) others.push_back(eventJson(e, host));
  }
  return dump({{"event", "batch"},
               {"daemon", host},
               {"counts", std::move(counts)},
               {"failures", std::move(failures)},
               {"events", std::move(others)}});
}

TextForm TextOfBatch(const std::vector<Event>& events, std::string_view host) {
  // The title carries the counts, and the body gets one line per listed event. A batch of nothing
  // but "done" events therefore has an empty body.
  TextForm out{fmt::format("brimfetch on {}: {}", host, countsText(tally(events))), ""};
  for (const Event& e : events) {
    std::string line;
    if (isFailure(e)) line = e.name + ": " + failureLine(*e.task);
    if (!e.task) line = e.detail.empty() ? e.name : e.name + ": " + e.detail;
    if (!line.empty()) out.body += (out.body.empty() ? "" : "\n") + line;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> HookEnvironment(const Event& e) {
  std::vector<std::pair<std::string, std::string>> env{{"BRIMFETCH_EVENT", e.name}};
  // Without a task these variables are absent from the list, not empty. With one they are all
  // present, and BRIMFETCH_EXIT is empty when there is no exit status.
  if (e.task) {
    const TaskInfo& t = *e.task;
    env.insert(env.end(), {{"BRIMFETCH_TASK", t.id},
                           {"BRIMFETCH_URL", t.url},
                           {"BRIMFETCH_TOOL", t.tool},
                           {"BRIMFETCH_FOLDER", t.folder},
                           {"BRIMFETCH_STATE", t.state},
                           {"BRIMFETCH_EXIT", t.exit ? std::to_string(*t.exit) : ""},
                           {"BRIMFETCH_REASON", t.reason},
                           {"BRIMFETCH_DURATION", fmt::format("{:.3f}", t.duration)}});
  }
  if (!e.detail.empty()) env.emplace_back("BRIMFETCH_DETAIL", e.detail);
  if (!e.counts.empty()) {
    std::string counts;
    // Here the name comes first and blanks separate the pairs, as in "ok=3 failed=1", which a
    // shell script can split easily.
    for (const auto& [k, v] : e.counts) counts += fmt::format("{}{}={}", counts.empty() ? "" : " ", k, v);
    env.emplace_back("BRIMFETCH_COUNTS", counts);
  }
  return env;
}

std::vector<std::pair<std::string, std::string>> HookBatchEnvironment(const std::vector<Event>& events,
                                                                      std::string_view host) {
  std::string counts;
  for (const auto& [k, v] : tally(events)) counts += fmt::format("{}{}={}", counts.empty() ? "" : " ", k, v);
  const TextForm text = TextOfBatch(events, host);
  // The summary is the body alone, as the counts of the title already have their own variable.
  return {{"BRIMFETCH_EVENT", "batch"}, {"BRIMFETCH_COUNTS", counts}, {"BRIMFETCH_SUMMARY", text.body}};
}

}  // namespace brimfetch::notify
