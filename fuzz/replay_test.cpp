// Replays every seed and every input a fuzzer once failed on through the same
// target function the fuzzer runs, so the ordinary test build keeps them fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz.h"

namespace brimfetch::fuzz {
namespace {

namespace fs = std::filesystem;

struct Named {
  const char* name;
  Target target;
};

const Named kTargets[] = {
    {"url", UrlTarget},         {"cron", CronTarget},   {"config", ConfigTarget},
    {"submit", SubmitTarget},   {"answer", AnswerTarget}, {"lines", LinesTarget},
    {"shellquote", ShellQuoteTarget},
};

std::vector<fs::path> inputsOf(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  return out;
}

void PrintTo(const Named& n, std::ostream* os) { *os << n.name; }

class Replay : public ::testing::TestWithParam<Named> {};

TEST_P(Replay, SeedsAndRegressionsKeepTheirProperties) {
  const fs::path root = fs::path(BRIMFETCH_SOURCE_DIR) / "fuzz";
  const std::vector<fs::path> seeds = inputsOf(root / "corpus" / GetParam().name);
  std::vector<fs::path> inputs = inputsOf(root / "regressions" / GetParam().name);
  inputs.insert(inputs.end(), seeds.begin(), seeds.end());
  // A target without seeds would replay nothing and prove nothing.
  ASSERT_FALSE(seeds.empty()) << "no seeds under " << (root / "corpus" / GetParam().name);
  for (const fs::path& path : inputs) {
    SCOPED_TRACE(path.string());
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> failures;
    {
      FailureSink sink([&](std::string what) { failures.push_back(std::move(what)); });
      GetParam().target(bytes);
    }
    for (const std::string& f : failures) ADD_FAILURE() << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimfetch::fuzz
