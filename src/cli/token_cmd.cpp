/*
 * Registers the "token" subcommand, which loads the configuration, derives the token's path from
 * the state folder and prints the token that the server code ensures or rotates there. The parser
 * fills a static set of flags through bound references, and the action reads them once parsing is
 * over. Standard output carries the token alone, while the note about a rotation goes to standard
 * error, so a script can capture the output as it is.
 */
#include <iostream>

#include <fmt/format.h>

#include "cli/commands.h"
#include "config/config.h"
#include "server/door.h"

namespace brimfetch::cli {
namespace {

struct TokenFlags {
  bool rotate = false;
  std::string config;
};

common::Status tokenAction(const TokenFlags& f, const common::Env& env) {
  auto loaded = config::LoadForCommand({f.config, false}, env);
  if (!loaded) return common::Fail(std::move(loaded.error()));
  // Checked before the path is built, so that the user reads which setting is missing.
  if (loaded->Cfg.State.Dir.empty()) {
    return common::Fail("the network token lives in the state folder, and the configuration has none (state.dir)");
  }
  const std::string path = server::TokenPath(loaded->Cfg.State.Dir);
  // A system service's group reads its token, as its members may log in.
  const bool group = loaded->Paths.System;
  common::Result<std::string> token = f.rotate ? server::RotateToken(path, group) : server::EnsureToken(path, group);
  if (!token) return common::Fail(fmt::format("network token: {}", token.error().Text()));
  std::cout << *token << "\n" << std::flush;
  if (f.rotate) {
    std::cerr << "the daemon takes the new token at once; sessions opened with the old one have ended\n";
  }
  return {};
}

}  // namespace

void AddTokenCommand(CommandLine& cl, const common::Env& env) {
  // Owned by the process: the parser writes into it until the action runs.
  static TokenFlags f;
  // `env` is captured by reference and must outlive the action.
  cl.Add({"token", "Print the token of the daemon's network listener", "", {}, false},
         [](Builder& b) {
           b.bindSwitch({"rotate", {}, FlagKind::kSwitch,
                         "replace the token by a new one: clients and browsers must use the new one", "Token Options",
                         ""},
                        f.rotate);
           b.bindText(configFlag(), f.config);
         },
         [&env] { return tokenAction(f, env); });
}

}  // namespace brimfetch::cli
