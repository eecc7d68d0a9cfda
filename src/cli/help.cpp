#include "cli/help.h"

#include <algorithm>

#include <fmt/format.h>

namespace brimfetch::cli {
namespace {

std::string spellingsText(const FlagInfo& f) {
  std::string out;
  for (const auto& s : f.Spellings()) {
    if (!out.empty()) out += ", ";
    out += s;
    if (f.kind != FlagKind::kSwitch) out += " value";
  }
  return out;
}

std::string flagLine(const FlagInfo& f) {
  std::string usage = f.usage;
  if (!f.defaultText.empty()) usage += " (default: " + f.defaultText + ")";
  return usage;
}

void appendTable(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) out += fmt::format("   {:<{}}  {}\n", left, width, right);
}

void appendFlags(std::string& out, const std::vector<FlagInfo>& flags) {
  // Categories in the order their first flag appears; flags without one last.
  std::vector<std::string> categories;
  for (const auto& f : flags) {
    if (!f.category.empty() && std::find(categories.begin(), categories.end(), f.category) == categories.end()) {
      categories.push_back(f.category);
    }
  }
  categories.emplace_back();
  for (const auto& cat : categories) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& f : flags) {
      if (f.category == cat) rows.emplace_back(spellingsText(f), flagLine(f));
    }
    if (rows.empty()) continue;
    out += cat.empty() ? "\n" : "\n" + cat + ":\n";
    appendTable(out, rows);
  }
}

}  // namespace

std::vector<std::string> FlagInfo::Spellings() const {
  std::vector<std::string> out{"--" + name};
  for (const auto& a : aliases) out.push_back((a.size() == 1 ? "-" : "--") + a);
  return out;
}

const CommandInfo* FindCommand(const RootInfo& root, const std::string& name) {
  for (const auto& c : root.commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string RootHelp(const RootInfo& root) {
  std::string out = fmt::format("NAME:\n   {} - {}\n\nUSAGE:\n   {} [global options] command [command options] [arguments...]\n",
                                root.name, root.usage, root.name);
  out += fmt::format("\nVERSION:\n   {}\n\nCOMMANDS:\n", root.version);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : root.commands) {
    if (!c.hidden) rows.emplace_back(c.name, c.usage);
  }
  appendTable(out, rows);
  out += "\nGLOBAL OPTIONS:";
  appendFlags(out, root.flags);
  return out;
}

std::string CommandHelp(const RootInfo& root, const CommandInfo& cmd) {
  std::string out = fmt::format("NAME:\n   {} {} - {}\n\nUSAGE:\n   {} {} [command options]{}\n", root.name,
                                cmd.name, cmd.usage, root.name, cmd.name,
                                cmd.argsText.empty() ? "" : " " + cmd.argsText);
  if (!cmd.flags.empty()) {
    // Category headings stand on their own; only a command without any gets
    // the general one.
    bool categorized = std::any_of(cmd.flags.begin(), cmd.flags.end(),
                                   [](const FlagInfo& f) { return !f.category.empty(); });
    if (!categorized) out += "\nOPTIONS:";
    appendFlags(out, cmd.flags);
  }
  return out;
}

double JaroWinkler(const std::string& a, const std::string& b) {
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const size_t range = std::max<size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> aMatch(a.size()), bMatch(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > range ? i - range : 0;
    size_t hi = std::min(b.size(), i + range + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!bMatch[j] && a[i] == b[j]) {
        aMatch[i] = bMatch[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!aMatch[i]) continue;
    while (!bMatch[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
                       (m - static_cast<double>(transpositions) / 2.0) / m) / 3.0;
  size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

std::optional<std::string> Suggest(const std::string& typo, const std::vector<std::string>& candidates) {
  // Below this, suggestions are more often noise than help.
  constexpr double kThreshold = 0.7;
  std::optional<std::string> best;
  double bestScore = kThreshold;
  for (const auto& c : candidates) {
    double score = JaroWinkler(typo, c);
    if (score > bestScore) {
      bestScore = score;
      best = c;
    }
  }
  return best;
}

}  // namespace brimfetch::cli
