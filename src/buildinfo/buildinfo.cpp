/*
 * Works out the version, commit and date strings while static objects are initialised, taking the
 * build stamps where they are set and the clock otherwise. The commit depends on the version:
 * startCommit calls stampedVersion itself, so it does not rely on Version being built first.
 * VersionText shortens the commit for display.
 */
#include "buildinfo/buildinfo.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "buildinfo/stamp.h"
#include "common/crypto.h"

namespace brimfetch::buildinfo {
namespace {

std::string stampedVersion() {
  std::string v = BRIMFETCH_VERSION;
  return v.empty() ? "dev" : v;
}

// A development build carries a different commit text at every start: the
// digest of the current time to the nanosecond, with its zone.
std::string startCommit() {
  std::string stamped = BRIMFETCH_COMMIT;
  if (stampedVersion() != "dev" && !stamped.empty()) return stamped;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  char zone[16] = "";
  std::strftime(zone, sizeof zone, "%z %Z", &local);
  std::string now = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09} {}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec, ts.tv_nsec, zone);
  return common::SHAHash(now);
}

std::string startDate() {
  std::string stamped = BRIMFETCH_DATE;
  if (!stamped.empty()) return stamped;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

// A static object in another source file may be initialised before these, so its constructor must
// not read them.
const std::string Version = stampedVersion();
const std::string Commit = startCommit();
const std::string Date = startDate();

std::string VersionText(const std::string& version, const std::string& commit) {
  // substr stops at the end, so a commit shorter than five characters is kept whole.
  return fmt::format("{} - {}", version, commit.substr(0, 5));
}

}  // namespace brimfetch::buildinfo
