/*
 * Checks the order and splitting of the arguments buildArgv makes from a tool, proxy, URL and Args
 * text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "common/log.h"
#include "process/execute.h"
#include "process/input.h"
#include "process/module.h"
#include "process/runner.h"
#include "process/task.h"
#include "support.h"

namespace brimfetch::process {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using V = std::vector<std::string>;

// Quotes and backslashes in Args are ordinary characters: "a b" becomes two arguments that keep
// their quote marks. Runs of spaces yield no empty arguments.
TEST(BuildArgv, Shapes) {
  struct Case {
    std::string proxy, args;
    V want;
  } cases[] = {
      {"", "", {"tool", "https://x.io/v"}},
      {"http://p:1", "", {"tool", "--proxy", "http://p:1", "https://x.io/v"}},
      {"", "  --format   bestaudio  ", {"tool", "https://x.io/v", "--format", "bestaudio"}},
      {"", "--title \"a b\" 'c'", {"tool", "https://x.io/v", "--title", "\"a", "b\"", "'c'"}},
      {"p", "a\\ b", {"tool", "--proxy", "p", "https://x.io/v", "a\\", "b"}},
  };
  for (const auto& c : cases) {
    Task t;
    t.Tool = "tool";
    t.URL = "https://x.io/v";
    t.Proxy = c.proxy;
    t.Args = c.args;
    // Vectors compare by length and order, so a stray empty argument fails too.
    EXPECT_EQ(buildArgv(t), c.want) << c.args;
  }
}

}  // namespace
}  // namespace brimfetch::process
