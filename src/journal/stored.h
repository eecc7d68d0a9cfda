// How both journals store the parts of a task that are not plain text. Files
// and streams written by earlier runs hold these forms, so they never change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "process/task.h"

namespace brimfetch::journal {

// The bit of the packed switches that stands for Task::Once; the SQLite
// journal's index of such tasks names it.
inline constexpr int64_t kOnceFlag = 16;

// The task's switches packed into one integer.
int64_t PackFlags(const process::Task& t);
void UnpackFlags(int64_t flags, process::Task& t);

// The argument list as a JSON array of strings.
std::string EncodeArgList(const std::vector<std::string>& args);
// The strings of a JSON array; nothing for any other text, an empty one included.
std::vector<std::string> DecodeArgList(std::string_view text);

}  // namespace brimfetch::journal
