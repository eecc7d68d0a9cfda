// What the command line offers, described once: the help texts, the typo
// suggestions and the completion scripts are all rendered from it.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace brimfetch::cli {

enum class FlagKind { kText, kInt, kSwitch };

struct FlagInfo {
  std::string name;                  // long name without dashes: "input"
  std::vector<std::string> aliases;  // "i", "file": one letter → "-i", longer → "--file"
  FlagKind kind = FlagKind::kText;
  std::string usage;
  std::string category;  // empty: listed after the categories
  std::string defaultText;  // shown as "(default: ...)" when not empty

  // "--input", "-i", "--file"
  std::vector<std::string> Spellings() const;
};

struct CommandInfo {
  std::string name;
  std::string usage;
  std::string argsText;  // "[url]"
  std::vector<FlagInfo> flags;
  bool hidden = false;
  // The fixed words its first argument takes ("check" for config), offered
  // by the completion scripts.
  std::vector<std::string> words{};
};

struct RootInfo {
  std::string name;
  std::string usage;
  std::string version;
  std::vector<CommandInfo> commands;  // in the order they are listed
  std::vector<FlagInfo> flags;        // --help, --version
};

std::string RootHelp(const RootInfo& root);
std::string CommandHelp(const RootInfo& root, const CommandInfo& cmd);

const CommandInfo* FindCommand(const RootInfo& root, const std::string& name);

// Rows padded into columns two blanks apart (the last column is not
// padded), each line after `indent`; `trimEnd` drops the blanks an empty
// last cell leaves.
void WriteTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows, std::string_view indent = "",
                bool trimEnd = false);

// A completion script for "bash", "zsh", "fish" or "pwsh"/"powershell".
std::optional<std::string> CompletionScript(const RootInfo& root, const std::string& shell);

}  // namespace brimfetch::cli
