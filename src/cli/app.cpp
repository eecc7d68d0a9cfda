/*
 * Builds the command tree, parses the command line and runs the chosen command. Main adds the
 * commands to a CommandLine; Add only stores a description and two callbacks. Run then calls
 * define for the commands named in the arguments, where a Builder enters each flag both into the
 * CLI11 parser and into the tree, and afterwards parses and calls one action at most. Help, usage
 * errors and completion are rendered from the tree, so a command's flags are known there only once
 * define has run.
 */
#include "cli/app.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "buildinfo/buildinfo.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "common/log.h"
#include "common/parse.h"
#include "common/quote.h"
#include "common/suggest.h"
#include "module/module.h"

namespace brimfetch::cli {
namespace {

const char* const kRootUsage = "Gorble data en-mass via your favourite downloading tools";

FlagInfo helpFlag() { return {"help", {"h"}, FlagKind::kSwitch, "show help", "", ""}; }

// Joins the spellings with commas, the form in which CLI11 takes several names for one option.
std::string cliNames(const FlagInfo& f) {
  std::string names;
  for (const auto& s : f.Spellings()) names += (names.empty() ? "" : ",") + s;
  return names;
}

}  // namespace

CommandLine::CommandLine() : app_(std::make_unique<CLI::App>(kRootUsage, "brimfetch")) {
  root_.name = "brimfetch";
  root_.usage = kRootUsage;
  root_.version = buildinfo::VersionText(buildinfo::Version, buildinfo::Commit);
  app_->set_help_flag("--help,-h", "show help");
  app_->set_version_flag("--version,-v", root_.version, "print the version");
  // The same two flags the parser has just been given: RootHelp and usageError work from the tree,
  // not from the parser.
  root_.flags = {helpFlag(), {"version", {"v"}, FlagKind::kSwitch, "print the version", "", ""}};
  // Zero is allowed so that a call without a command gets through the parser and ends at the root
  // help in Run.
  app_->require_subcommand(0, 1);
  // Collects words that name no command, so Run can report the first with a suggestion instead of
  // CLI11 rejecting them.
  app_->add_option("command", rootExtras_)->group("");
}

void CommandLine::Add(CommandInfo info, std::function<void(Builder&)> define,
                      std::function<common::Status()> action) {
  // Both lists grow together, as define and Run use one index for the two.
  root_.commands.push_back(std::move(info));
  pending_.push_back({std::move(define), std::move(action), nullptr});
}

void CommandLine::define(size_t index) {
  Pending& p = pending_[index];
  // A second pass would append the flags to the tree again and add the same subcommand name twice,
  // which CLI11 refuses.
  if (p.sub != nullptr) return;
  CommandInfo& info = root_.commands[index];
  p.sub = app_->add_subcommand(info.name, info.usage);
  p.sub->set_help_flag("--help,-h", "show help");
  if (info.hidden) p.sub->group("");
  Builder b{p.sub, &info};
  p.define(b);
  // Added after the command's own flags, so it stands last in the list.
  info.flags.push_back(helpFlag());
  for (const auto& f : info.flags) {
    // Spellings of flags that take a value, which normalise needs to recognise "--config=" as such
    // a flag.
    if (f.kind != FlagKind::kSwitch) {
      for (const auto& s : f.Spellings()) valueFlags_.insert(s);
    }
  }
}

// CLI11 reads "--config=" as a flag waiting for its value; here it is an
// empty value, as users expect from "--config ''".
std::vector<std::string> CommandLine::normalise(int argc, char** argv) const {
  std::vector<std::string> args;
  bool rest = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!rest && a == "--") rest = true;
    // Splits "--config=" into "--config" and an empty argument. Switches and unknown flags are not
    // in valueFlags_ and pass unchanged, as does everything from "--" on.
    if (!rest && a.size() > 3 && a.back() == '=' && valueFlags_.count(a.substr(0, a.size() - 1)) > 0) {
      args.push_back(a.substr(0, a.size() - 1));
      args.emplace_back();
      continue;
    }
    args.push_back(std::move(a));
  }
  return args;
}

common::Status CommandLine::usageError(const std::string& description, const std::string& typo,
                                       const CommandInfo* cmd) {
  std::string out = "Incorrect Usage: " + description + "\n\n";
  // Candidates fit what was mistyped: the command's flags when a command is given, the root flags
  // for a word with a dash, else the visible commands. An empty typo skips the suggestion.
  if (!typo.empty()) {
    std::vector<std::string> candidates;
    if (cmd != nullptr) {
      for (const auto& f : cmd->flags) {
        for (const auto& s : f.Spellings()) candidates.push_back(s);
      }
    } else if (typo[0] == '-') {
      for (const auto& f : root_.flags) {
        for (const auto& s : f.Spellings()) candidates.push_back(s);
      }
    } else {
      for (const auto& c : root_.commands) {
        if (!c.hidden) candidates.push_back(c.name);
      }
    }
    if (auto s = common::Suggest(typo, candidates)) out += "Did you mean " + common::Quote(*s) + "?\n\n";
  }
  out += cmd != nullptr ? CommandHelp(root_, *cmd) : RootHelp(root_);
  std::fputs(out.c_str(), stderr);
  return common::Fail(description);
}

common::Status CommandLine::Run(int argc, char** argv) {
  // Building a command's parser costs more than the rest of a start, so only
  // the commands this command line names are built: a command the parser
  // never meets cannot change how it parses. The completion script lists
  // every flag, so it needs them all.
  std::set<std::string_view> words;
  // Any word before "--" counts, even a flag's value, so a command may be built without being the
  // one given; parsed() tells them apart below.
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) words.insert(argv[i]);
  const bool all = words.count("completion") > 0;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (all || words.count(root_.commands[i].name) > 0) define(i);
  }
  // Must follow the loop above, since define fills valueFlags_.
  std::vector<std::string> args = normalise(argc, argv);
  // The command concerned by help and usage errors: the first word naming one.
  const CommandInfo* cmd = nullptr;
  for (const auto& a : args) {
    if (a == "--") break;
    if (!a.empty() && a[0] != '-') {
      // Null when the word names no command; help and errors then show the root help.
      cmd = FindCommand(root_, a);
      break;
    }
  }
  // CLI11's parse takes a vector of arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << (cmd != nullptr ? CommandHelp(root_, *cmd) : RootHelp(root_)) << std::flush;
    return {};
  } catch (const CLI::CallForVersion&) {
    std::cout << root_.name << " version " << root_.version << std::endl;
    return {};
  } catch (const CLI::ExtrasError& e) {
    std::string what = e.what();
    // The leftover words follow the first ": "; only the first of them is reported, so "--foo bar"
    // gives "--foo".
    std::string item = what.substr(what.find(": ") + 2);
    item = item.substr(0, item.find(' '));
    if (!item.empty() && item[0] == '-') return usageError("flag provided but not defined: " + item, item, cmd);
    return usageError("unexpected argument: " + item, "", cmd);
  } catch (const CLI::ArgumentMismatch& e) {
    std::string what = e.what();
    return usageError("flag needs an argument: " + what.substr(0, what.find(':')), "", cmd);
  } catch (const CLI::ConversionError& e) {
    // "Could not convert: --delay = abc"
    std::string what = e.what();
    size_t colon = what.find(": ");
    size_t eq = what.find(" = ");
    if (colon != std::string::npos && eq != std::string::npos && eq > colon) {
      // In the example the colon is at 17 and " = " at 26, so the flag is the 7 characters from
      // 19, "--delay", and the value starts at 29.
      std::string flag = what.substr(colon + 2, eq - colon - 2);
      std::string value = what.substr(eq + 3);
      return usageError("invalid value " + common::Quote(value) + " for flag " + flag + ": parse error", "", cmd);
    }
    return usageError(what, "", cmd);
  } catch (const CLI::ParseError& e) {
    return usageError(e.what(), "", cmd);
  }

  if (!rootExtras_.empty()) {
    // The null command makes usageError look for a near command name.
    return usageError("command not found: " + rootExtras_.front(), rootExtras_.front(), nullptr);
  }
  for (auto& p : pending_) {
    if (p.sub != nullptr && p.sub->parsed()) return p.action();
  }
  std::cout << RootHelp(root_) << std::flush;
  return {};
}

// Defined here because unique_ptr needs the complete CLI::App to delete it, and the header only
// declares that class.
CommandLine::~CommandLine() = default;

// Null means the flag was never declared, as in a SharedFlags not passed to BindSharedFlags, and
// counts as not given.
bool Given(const CLI::Option* opt) { return opt != nullptr && opt->count() > 0; }

Builder::Builder(CLI::App* app, CommandInfo* info) : app_(app), info_(info) {}

CLI::Option* Builder::bindText(FlagInfo f, std::string& var) {
  f.kind = FlagKind::kText;
  auto* opt = app_->add_option(cliNames(f), var, f.usage);
  // A repeated flag keeps its last value: "--config a --config b" gives b.
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  info_->flags.push_back(std::move(f));
  return opt;
}

CLI::Option* Builder::bindTextList(FlagInfo f, std::vector<std::string>& var) {
  f.kind = FlagKind::kText;
  auto* opt = app_->add_option(cliNames(f), var, f.usage);
  // One value per occurrence: "--arg a b" leaves b a positional argument.
  opt->expected(1);
  // A list option otherwise keeps taking the words after its value.
  opt->allow_extra_args(false);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  info_->flags.push_back(std::move(f));
  return opt;
}

CLI::Option* Builder::bindInt(FlagInfo f, int64_t& var) {
  f.kind = FlagKind::kInt;
  // Parsed here rather than by CLI11, which saturates numbers too large for
  // 64 bits instead of refusing them.
  CLI::callback_t convert = [&var, flag = "--" + f.name](const CLI::results_t& values) {
    const std::string& text = values.back();
    auto parsed = common::ParseInt64(text, 0);
    if (!parsed) {
      // A ValidationError is a ParseError, so the last handler in Run turns it into a usage error;
      // var keeps its old value.
      throw CLI::ValidationError("invalid value " + common::Quote(text) + " for flag " + flag + ": " +
                                 (parsed.error().Code() == ERANGE ? "value out of range" : "parse error"));
    }
    var = *parsed;
    return true;
  };
  auto* opt = app_->add_option(cliNames(f), convert, f.usage);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  info_->flags.push_back(std::move(f));
  return opt;
}

CLI::Option* Builder::bindSwitch(FlagInfo f, bool& var) {
  f.kind = FlagKind::kSwitch;
  auto* opt = app_->add_flag(cliNames(f), var, f.usage);
  info_->flags.push_back(std::move(f));
  return opt;
}

void Builder::Positional(std::vector<std::string>& rest) { app_->add_option("args", rest)->group(""); }

config::CommandOptions SharedFlags::Options() const {
  return {config, Given(verboseOpt)};
}

FlagInfo configFlag() {
  return {"config",
          {},
          FlagKind::kText,
          "path to config.yaml; defaults to /etc/brimfetch/config.yaml when present, else the per-user config",
          "Config Options",
          ""};
}

void BindSharedFlags(Builder& b, SharedFlags& f) {
  f.verboseOpt =
      b.bindSwitch({"verbose", {}, FlagKind::kSwitch, "enable stdout and stderr logging", "Logging Options", ""},
                   f.verbose);
  b.bindText(configFlag(), f.config);
}

int Main(int argc, char** argv) {
  // The only read of the process environment; everything below gets it passed.
  const common::Env env = common::Env::FromProcess();
  // Before the first entry, which is styled already.
  if (env.NoColor) common::log::SetStyled(false);

  module::RegisterAll();
  common::log::Infof("Running brimfetch {} | SHA: {} | Build Time: {}", buildinfo::Version, buildinfo::Commit,
                     buildinfo::Date);
  CommandLine cl;
  AddRunCommand(cl, env);
  AddDaemonCommand(cl, env);
  AddSubmitCommand(cl, env);
  AddConfigCommand(cl, env);
  AddStatusCommand(cl, env);
  AddTasksCommands(cl, env);
  AddJobsCommand(cl, env);
  AddWatchCommand(cl, env);
  AddNotifyCommand(cl, env);
  AddTokenCommand(cl, env);
  // The help and completion commands render the tree, so they come last and
  // read it at run time.
  std::vector<std::string> topics;
  // The callbacks hold topics and cl by reference; both live in Main until Run has returned.
  cl.Add({"help", "Shows a list of commands or help for one command", "[command]", {}, false},
         [&](Builder& b) { b.Positional(topics); },
         [&]() -> common::Status {
           if (topics.empty()) {
             std::cout << RootHelp(cl.Root()) << std::flush;
             return {};
           }
           const CommandInfo* c = FindCommand(cl.Root(), topics.front());
           if (c == nullptr || c->hidden) return common::Fail("No help topic for " + common::Quote(topics.front()));
           std::cout << CommandHelp(cl.Root(), *c) << std::flush;
           return {};
         });
  std::vector<std::string> shells;
  cl.Add({"completion", "Output shell completion script for bash, zsh, fish, or Powershell", "[shell]", {}, true},
         [&](Builder& b) { b.Positional(shells); },
         [&]() -> common::Status {
           std::string shell = shells.empty() ? "bash" : shells.front();
           auto script = CompletionScript(cl.Root(), shell);
           if (!script) return common::Fail("unknown shell " + common::Quote(shell) + ": use bash, zsh, fish or pwsh");
           std::cout << *script << std::flush;
           return {};
         });

  // Usage errors were already printed with the help; their description comes back here for the
  // fatal entry.
  if (auto status = cl.Run(argc, argv); !status) common::log::Fatal(status.error().Text());
  return 0;
}

}  // namespace brimfetch::cli
