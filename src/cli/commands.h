// The command tree: each command declares its flags once, through Builder,
// into both the parser and the description that help is rendered from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/help.h"
#include "common/env.h"
#include "common/error.h"
#include "config/config.h"

// The parser's header stays in app.cpp alone: each file that includes it
// pays for its validators' construction at every start.
namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace brimfetch::cli {

// Whether the flag of `opt` was given on the command line.
bool Given(const CLI::Option* opt);

class Builder {
 public:
  Builder(CLI::App* app, CommandInfo* info);
  // Each returns the option, whose count() tells whether it was given.
  CLI::Option* bindText(FlagInfo f, std::string& var);
  CLI::Option* bindInt(FlagInfo f, int64_t& var);
  CLI::Option* bindSwitch(FlagInfo f, bool& var);
  // A text flag that may be given again: each value appended, as written.
  CLI::Option* bindTextList(FlagInfo f, std::vector<std::string>& var);
  // Positional arguments, not listed as flags.
  void Positional(std::vector<std::string>& rest);

 private:
  CLI::App* app_;
  CommandInfo* info_;
};

class CommandLine {
 public:
  CommandLine();
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Adds a command, listed in the order of the calls; `define` declares its
  // flags, `action` runs when it is the command given. `define` runs only
  // when the command line needs the command's flags (start-up cost), so
  // what it captures must outlive Run.
  void Add(CommandInfo info, std::function<void(Builder&)> define, std::function<common::Status()> action);
  const RootInfo& Root() const { return root_; }
  // Parses and runs. Help and version requests succeed; usage errors are
  // written with the help to standard error and returned.
  common::Status Run(int argc, char** argv);

 private:
  // Declares a command to the parser and fills its flags in the tree.
  void define(size_t index);
  std::vector<std::string> normalise(int argc, char** argv) const;
  common::Status usageError(const std::string& description, const std::string& typo, const CommandInfo* cmd);

  std::unique_ptr<CLI::App> app_;
  RootInfo root_;
  std::vector<std::string> rootExtras_;
  std::set<std::string> valueFlags_;
  struct Pending {
    std::function<void(Builder&)> define;
    std::function<common::Status()> action;
    CLI::App* sub = nullptr;  // set once defined
  };
  std::vector<Pending> pending_;  // parallel to root_.commands
};

// The --verbose and --config flags of run and daemon, declared by each
// command through BindSharedFlags.
struct SharedFlags {
  bool verbose = false;
  std::string config;
  CLI::Option* verboseOpt = nullptr;

  // Valid once the command line has been parsed.
  config::CommandOptions Options() const;
};
void BindSharedFlags(Builder& b, SharedFlags& f);
// The --config flag alone, for a command without --verbose.
FlagInfo configFlag();

// `env` outlives the command line.
void AddRunCommand(CommandLine& cl, const common::Env& env);
void AddDaemonCommand(CommandLine& cl, const common::Env& env);
void AddSubmitCommand(CommandLine& cl, const common::Env& env);
void AddConfigCommand(CommandLine& cl, const common::Env& env);
void AddStatusCommand(CommandLine& cl, const common::Env& env);
void AddTasksCommands(CommandLine& cl, const common::Env& env);
void AddJobsCommand(CommandLine& cl, const common::Env& env);
void AddWatchCommand(CommandLine& cl, const common::Env& env);
void AddNotifyCommand(CommandLine& cl, const common::Env& env);
void AddTokenCommand(CommandLine& cl, const common::Env& env);

}  // namespace brimfetch::cli
