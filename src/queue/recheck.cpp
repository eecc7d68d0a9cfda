#include "queue/recheck.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/quote.h"
#include "config/routes.h"
#include "urls/valid.h"

namespace brimfetch::queue {
namespace {

// The parts of a task that choose what runs and where.
std::vector<std::string> differences(const process::Task& want, const process::Task& row) {
  std::vector<std::string> out;
  if (want.Tool != row.Tool) out.emplace_back("tool");
  if (want.Args != row.Args || want.ArgList != row.ArgList) out.emplace_back("arguments");
  if (want.OutputDir != row.OutputDir) out.emplace_back("folder");
  if (want.Proxy != row.Proxy) out.emplace_back("proxy");
  return out;
}

bool fromTrustedAccount(const std::string& origin);

// The folders a submission could have given the row: the default one, the
// row's own when the configuration names it under folders:, or any when a
// trusted account handed the row in.
std::vector<std::string> submissionFolders(const config::Config& cfg, const journal::Entry& entry, bool trustOrigin) {
  std::vector<std::string> out{cfg.Output.Folder};
  const std::string& own = entry.task.OutputDir;
  if (own.empty() || own == cfg.Output.Folder) return out;
  bool named = false;
  for (const auto& [name, path] : cfg.Folders) named = named || path == own;
  if (named || (trustOrigin && fromTrustedAccount(entry.origin))) out.push_back(own);
  return out;
}

// Every request that could have given the row: each job's, and a
// submission's with or without a named tool (keeping the mapping's settings
// or not, as another account's does), with or without the global proxy as
// its own, in each folder it may have named.
std::vector<process::Request> requestsFor(const config::Config& cfg, const journal::Entry& entry, bool trustOrigin) {
  const process::Task& row = entry.task;
  std::vector<process::Request> out;
  for (const config::Job& job : cfg.Jobs) out.push_back(process::RequestOf(job));
  for (const std::string& folder : submissionFolders(cfg, entry, trustOrigin)) {
    for (const std::string& tool : {std::string(), row.Tool}) {
      for (const std::string& proxy : {cfg.Proxy.URL, std::string()}) {
        for (const bool keep : {false, true}) {
          if (keep && tool.empty()) continue;
          process::Request r;
          r.Tool = tool;
          r.Folder = folder;
          r.Proxy = proxy;
          r.KeepMapping = keep;
          out.push_back(std::move(r));
        }
      }
    }
  }
  return out;
}

// The daemon's own account and root may name any tool, folder and
// arguments in a submission; their rows may too.
bool fromTrustedAccount(const std::string& origin) {
  return origin == "uid 0" || origin == "uid " + std::to_string(::geteuid());
}

// A trusted account's submission may add arguments after those the
// configuration gives: the row's list continuing `made`'s is taken whole.
void takeTrustedExtraArgs(const journal::Entry& entry, process::Task& made, bool trustOrigin) {
  const std::vector<std::string>& row = entry.task.ArgList;
  if (!trustOrigin || !fromTrustedAccount(entry.origin) || row.size() <= made.ArgList.size()) return;
  if (!std::equal(made.ArgList.begin(), made.ArgList.end(), row.begin())) return;
  made.ArgList = row;
}

}  // namespace

common::Result<process::Task> RecheckStored(const config::Config& cfg, const journal::Entry& entry,
                                            const RecheckRules& rules) {
  const process::Task& row = entry.task;
  if (!urls::IsValidURL(row.URL)) return common::Fail("its URL is not one a submission may give");
  // An empty tool is what a URL without a mapping or default gets; running
  // it only reports that.
  const bool allowed = (rules.trustOrigin && fromTrustedAccount(entry.origin)) ||
                       std::find(rules.allowTools.begin(), rules.allowTools.end(), row.Tool) != rules.allowTools.end() ||
                       config::RoutesOf(cfg)->Names(row.Tool);
  if (!row.Tool.empty() && !allowed) {
    return common::Fail(fmt::format("its tool {} is not named by the configuration", common::Quote(row.Tool)));
  }
  std::vector<std::string> closest;
  bool tried = false;
  for (const process::Request& request : requestsFor(cfg, entry, rules.trustOrigin)) {
    common::Result<process::Task> made = process::ResolveTask(cfg, request, row.URL);
    if (!made) return common::Fail(std::move(made.error()));
    takeTrustedExtraArgs(entry, *made, rules.trustOrigin);
    std::vector<std::string> diff = differences(*made, row);
    if (diff.empty()) {
      // Neither chooses what runs: the row's own are kept.
      made->Priority = row.Priority;
      made->Once = row.Once;
      made->JournalId = entry.id;
      made->Id = entry.id;
      return std::move(*made);
    }
    if (!tried || diff.size() < closest.size()) closest = std::move(diff);
    tried = true;
  }
  std::string parts;
  for (const std::string& p : closest) parts += (parts.empty() ? "" : ", ") + p;
  return common::Fail(fmt::format("its task is not one the configuration gives for its URL (it differs in {})", parts));
}

}  // namespace brimfetch::queue
