/*
 * Converts a task's five switches to and from one integer, and its argument list to and from JSON
 * text. Packing and unpacking share the same bit constants, so a new switch needs its own bit in
 * both.
 */
#include "journal/stored.h"

#include <nlohmann/json.hpp>

namespace brimfetch::journal {
namespace {

constexpr int64_t kLogOutput = 1;
constexpr int64_t kLogError = 2;
constexpr int64_t kNullInput = 4;
constexpr int64_t kAllowFolderConfig = 8;

}  // namespace

int64_t PackFlags(const process::Task& t) {
  // LogOutput and NullInput alone give 1 | 4 = 5.
  return (t.LogOutput ? kLogOutput : 0) | (t.LogError ? kLogError : 0) | (t.NullInput ? kNullInput : 0) |
         (t.AllowFolderConfig ? kAllowFolderConfig : 0) | (t.Once ? kOnceFlag : 0);
}

void UnpackFlags(int64_t flags, process::Task& t) {
  t.LogOutput = (flags & kLogOutput) != 0;
  t.LogError = (flags & kLogError) != 0;
  t.NullInput = (flags & kNullInput) != 0;
  t.AllowFolderConfig = (flags & kAllowFolderConfig) != 0;
  t.Once = (flags & kOnceFlag) != 0;
}

std::string EncodeArgList(const std::vector<std::string>& args) { return nlohmann::json(args).dump(); }

std::vector<std::string> DecodeArgList(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  // With exceptions off, malformed text yields a discarded value, which fails the array test
  // below.
  const nlohmann::json items = nlohmann::json::parse(text, nullptr, false);
  if (!items.is_array()) return args;
  for (const auto& item : items) {
    if (item.is_string()) args.push_back(item.get<std::string>());
  }
  return args;
}

}  // namespace brimfetch::journal
