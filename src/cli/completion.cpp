/*
 * Generates the completion scripts for bash, zsh, fish and PowerShell as text from the command
 * tree. CompletionScript picks one generator by shell name; each walks the root and its commands,
 * leaves out hidden ones and fills a template, with texts and word lists quoted by the rules of
 * the target shell. The tree's flags must be filled beforehand: CommandLine::Run defines every
 * command when "completion" is among the arguments. In the fmt templates a doubled brace stands
 * for one brace of the script.
 */
#include <fmt/format.h>

#include "cli/help.h"

namespace brimfetch::cli {
namespace {

std::string joinSpellings(const std::vector<FlagInfo>& flags) {
  std::string out;
  for (const auto& f : flags) {
    for (const auto& s : f.Spellings()) {
      if (!out.empty()) out += ' ';
      out += s;
    }
  }
  return out;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string visibleCommands(const RootInfo& root) {
  std::string out;
  for (const auto& c : root.commands) {
    if (c.hidden) continue;
    if (!out.empty()) out += ' ';
    out += c.name;
  }
  return out;
}

// What may follow a command: the other commands after help, else its own
// fixed words and flags.
std::string followers(const RootInfo& root, const CommandInfo& c) {
  if (c.name == "help") return visibleCommands(root);
  std::string out = joinWords(c.words);
  const std::string flags = joinSpellings(c.flags);
  return out.empty() ? flags : out + " " + flags;
}

// Inside single quotes of a POSIX shell.
std::string shQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string opened again: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Inside single quotes of fish, where \ and ' are escaped.
std::string fishQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Inside single quotes of PowerShell, where ' is doubled.
std::string psQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A description inside the brackets of a zsh _arguments item.
std::string zshDescription(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Brackets would end the description and a colon separates parts of the item. The shell's own
    // quoting is added later by shQuoted around the whole item.
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string bashScript(const RootInfo& root) {
  std::string cases;
  for (const auto& c : root.commands) {
    if (c.hidden) continue;
    std::string valueFlags;
    for (const auto& f : c.flags) {
      // Only flags that take a value matter here: after a switch the next word is completed from
      // the list as usual.
      if (f.kind == FlagKind::kSwitch) continue;
      for (const auto& s : f.Spellings()) valueFlags += (valueFlags.empty() ? "" : "|") + s;
    }
    std::string words = followers(root, c);
    cases += fmt::format("    {})\n", c.name);
    if (!valueFlags.empty()) {
      // A flag value: leave it to the default (file name) completion.
      cases += fmt::format("      case \"$prev\" in {}) return ;; esac\n", valueFlags);
    }
    cases += fmt::format("      COMPREPLY=($(compgen -W {} -- \"$cur\")) ;;\n", shQuoted(words));
  }
  // The command is the first word without a dash before the cursor; the word being typed is not
  // examined, so a half-typed command leaves cmd empty and gets the command list. With "-o
  // default" bash falls back to file names when COMPREPLY stays empty, which the early return for
  // flag values relies on.
  return fmt::format(R"(# bash completion for {0}; load with: source <({0} completion bash)
_{0}_complete() {{
  local cur prev cmd i
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  cmd=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${{COMP_WORDS[i]}}" in
      -*) ;;
      *) cmd="${{COMP_WORDS[i]}}"; break ;;
    esac
  done
  COMPREPLY=()
  case "$cmd" in
    "")
      COMPREPLY=($(compgen -W {1} -- "$cur")) ;;
{2}  esac
}}
complete -o default -F _{0}_complete {0}
)",
                     root.name, shQuoted(visibleCommands(root) + " " + joinSpellings(root.flags)), cases);
}

std::string zshScript(const RootInfo& root) {
  std::string commands;
  std::string cases;
  for (const auto& c : root.commands) {
    if (c.hidden) continue;
    // _describe reads each entry as name, colon, description.
    std::string entry = c.name + ":" + c.usage;
    commands += "    " + shQuoted(entry) + "\n";
    cases += fmt::format("    {})\n      _arguments -s", c.name);
    for (const auto& f : c.flags) {
      for (const auto& s : f.Spellings()) {
        std::string item = s + "[" + zshDescription(f.usage) + "]";
        // Tells _arguments that a value follows the flag and is completed as a file name.
        if (f.kind != FlagKind::kSwitch) item += ":value:_files";
        cases += " \\\n        " + shQuoted(item);
      }
    }
    if (c.name == "help") {
      cases += " \\\n        " + shQuoted("1:command:(" + visibleCommands(root) + ")");
    } else if (!c.words.empty()) {
      cases += " \\\n        " + shQuoted("1:" + c.name + " command:(" + joinWords(c.words) + ")");
    } else if (!c.argsText.empty()) {
      // Any number of arguments, shown with a message but no candidates.
      cases += " \\\n        " + shQuoted("*:url: ");
    }
    cases += " ;;\n";
  }
  // Works in two ways: "#compdef" serves a file found through zsh's fpath, and the last lines
  // register the function when the script is sourced. CURRENT is 2 while the command itself is
  // typed; later words go to the case for words[2].
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}; load with: source <({0} completion zsh)
_{0}() {{
  local -a commands
  commands=(
{1}  )
  if (( CURRENT == 2 )); then
    _describe -t commands '{0} command' commands
    return
  fi
  case "${{words[2]}}" in
{2}  esac
}}
if (( $+functions[compdef] )); then
  compdef _{0} {0}
fi
)",
                     root.name, commands, cases);
}

std::string fishScript(const RootInfo& root) {
  // The -f here turns file names off for the whole program; flags with a value turn them on again
  // below with -F.
  std::string out = fmt::format("# fish completion for {0}; load with: {0} completion fish | source\n"
                                "complete -c {0} -f\n",
                                root.name);
  for (const auto& f : root.flags) {
    out += fmt::format("complete -c {} -n __fish_use_subcommand -l {}", root.name, f.name);
    // One letter is a short option, more a long one: "h" gives "-s h".
    for (const auto& a : f.aliases) out += (a.size() == 1 ? " -s " : " -l ") + a;
    out += " -d " + fishQuoted(f.usage) + "\n";
  }
  for (const auto& c : root.commands) {
    if (c.hidden) continue;
    out += fmt::format("complete -c {} -n __fish_use_subcommand -a {} -d {}\n", root.name, c.name,
                       fishQuoted(c.usage));
    const std::string cond = fishQuoted("__fish_seen_subcommand_from " + c.name);
    for (const auto& f : c.flags) {
      out += fmt::format("complete -c {} -n {} -l {}", root.name, cond, f.name);
      for (const auto& a : f.aliases) out += (a.size() == 1 ? " -s " : " -l ") + a;
      if (f.kind != FlagKind::kSwitch) out += " -r -F";
      out += " -d " + fishQuoted(f.usage) + "\n";
    }
    if (c.name == "help") {
      out += fmt::format("complete -c {} -n {} -a {}\n", root.name, cond, fishQuoted(visibleCommands(root)));
    } else if (!c.words.empty()) {
      out += fmt::format("complete -c {} -n {} -a {}\n", root.name, cond, fishQuoted(joinWords(c.words)));
    }
  }
  return out;
}

std::string powershellScript(const RootInfo& root) {
  std::string table;
  for (const auto& c : root.commands) {
    if (c.hidden) continue;
    std::string items;
    std::string words = followers(root, c);
    size_t i = 0;
    // Splits at single blanks: "check --help" gives j = 5 and 'check', then i = 6 and '--help' up
    // to the end at 12; i = 13 stops the loop.
    while (i < words.size()) {
      size_t j = words.find(' ', i);
      if (j == std::string::npos) j = words.size();
      if (!items.empty()) items += ", ";
      items += psQuoted(words.substr(i, j - i));
      i = j + 1;
    }
    table += fmt::format("        {} = @({})\n", psQuoted(c.name), items);
  }
  std::string rootWords;
  for (const auto& s : {visibleCommands(root), joinSpellings(root.flags)}) {
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find(' ', i);
      if (j == std::string::npos) j = s.size();
      if (!rootWords.empty()) rootWords += ", ";
      rootWords += psQuoted(s.substr(i, j - i));
      i = j + 1;
    }
  }
  // The first word that is a key of the table selects its candidates; with none, the root words
  // are offered. The typed prefix is matched by -like with a trailing star.
  return fmt::format(R"(# PowerShell completion for {0}; load with: {0} completion pwsh | Out-String | Invoke-Expression
Register-ArgumentCompleter -Native -CommandName {1} -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)
    $commands = @{{
{2}    }}
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object {{ $_.ToString() }})
    $command = $words | Where-Object {{ $commands.ContainsKey($_) }} | Select-Object -First 1
    if ($command) {{ $candidates = $commands[$command] }} else {{ $candidates = @({3}) }}
    $candidates | Where-Object {{ $_ -like "$wordToComplete*" }} | ForEach-Object {{
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }}
}}
)",
                     root.name, psQuoted(root.name), table, rootWords);
}

}  // namespace

std::optional<std::string> CompletionScript(const RootInfo& root, const std::string& shell) {
  if (shell == "bash") return bashScript(root);
  if (shell == "zsh") return zshScript(root);
  if (shell == "fish") return fishScript(root);
  if (shell == "pwsh" || shell == "powershell") return powershellScript(root);
  return std::nullopt;
}

}  // namespace brimfetch::cli
