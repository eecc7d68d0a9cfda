// File-system helpers with the path semantics the configuration relies on.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace brimfetch::common {

// True unless asking for the path's status reports that it is missing; any
// other failure (a permission refusal) counts as existing.
bool Exists(const std::string& path);

// Lexical path cleaning: doubled separators, "." and ".." elements removed;
// a relative path stays relative; the empty path becomes ".".
std::string CleanPath(std::string_view path);
// Everything before the last separator, cleaned ("." when there is none).
std::string DirPath(std::string_view path);
// The joined, cleaned path; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);
bool IsAbsPath(std::string_view path);

// mkdir -p with mode 0777 (less the umask). The error names the folder that
// could not be made: "mkdir /a/b: permission denied". Folders it makes get
// `mode` (less the umask) instead when one is given.
Status MkdirAll(const std::string& path, unsigned mode = 0777);

}  // namespace brimfetch::common
