// Build identity: fixed before main() runs, only read afterwards.
#pragma once

#include <string>

namespace brimfetch::buildinfo {

// "dev" for a development build.
extern const std::string Version;
// The stamped revision; in a development build a fresh SHA-256 per start.
extern const std::string Commit;
// The stamped build time, else the local start time "YYYY-MM-DD hh:mm:ss".
extern const std::string Date;

// "%s - %s" with Version and the first five characters of Commit.
std::string VersionText(const std::string& version, const std::string& commit);

}  // namespace brimfetch::buildinfo
