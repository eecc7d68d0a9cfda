/*
 * Turns command descriptions into aligned plain text. RootHelp and CommandHelp build the NAME and
 * USAGE head as a string, then pass their flags to appendFlags, which groups them by category and
 * has appendTable pad each group on its own. Both return the text and leave printing to the
 * caller. WriteTable is a separate path: it measures rows of any number of cells itself and writes
 * straight to a stream.
 */
#include "cli/help.h"

#include <algorithm>

#include <fmt/format.h>

namespace brimfetch::cli {
namespace {

// The word "value" follows each spelling, so a text flag "input" with alias "i" reads "--input
// value, -i value"; a switch takes none.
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

// Two passes, since the widest left cell must be known before the first row is padded. With left
// cells of 4 and 9 characters, both right cells start after 3 + 9 + 2 = 14.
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
  // The empty name matches the flags without a category; when there are none, the loop below skips
  // it.
  categories.emplace_back();
  for (const auto& cat : categories) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& f : flags) {
      if (f.category == cat) rows.emplace_back(spellingsText(f), flagLine(f));
    }
    if (rows.empty()) continue;
    // Callers leave a heading such as "OPTIONS:" without a line end, so this newline closes it;
    // after a table it makes a blank line instead.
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

// Finds hidden commands too. The pointer reaches into root.commands and holds only while that
// vector is unchanged; null means no such name.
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

void WriteTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows, std::string_view indent,
                bool trimEnd) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    // Rows may differ in length: the widths grow to the longest row so far and never shrink.
    width.resize(std::max(width.size(), row.size()), 0);
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line(indent);
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    // Trimming stops at the indent, so a row of empty cells keeps it.
    if (trimEnd) {
      while (line.size() > indent.size() && line.back() == ' ') line.pop_back();
    }
    out << line << "\n";
  }
}

}  // namespace brimfetch::cli
