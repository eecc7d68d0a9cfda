// What must be free before a task of a pool starts: a slot of its tool's
// cap and of its site's cap, a start of its site's rate, its window, and the
// free space its folder must keep. A pool asks these under its own lock and
// starts a task only once all are open, so a task that waits holds no
// worker. Not thread-safe: its pool serializes every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/error.h"
#include "config/config.h"
#include "config/pacing.h"
#include "config/routes.h"
#include "cron/zone.h"
#include "process/task.h"

namespace brimfetch::process {

using config::toolCaps;

// Why a task waits; also the label of the count of such waits.
enum class Wait { kToolCap, kSiteCap, kRate, kWindow, kDisk };
inline constexpr int kWaitKinds = 5;
const char* WaitName(Wait w);  // "tool_cap", "site_cap", "rate", "window", "disk"

// A site's rate as /status shows it.
struct RateView {
  std::string site;
  std::string rate;  // as written: "10/1m"
  int64_t burst = 1;
  const char* scope = "daemon";  // whose starts it counts: "daemon" or "cluster" (config::RateScopeName)
  double tokens = 0;  // starts that may begin now
  // When the next start may begin, on the system clock; now when a token is there.
  std::chrono::system_clock::time_point nextStart;
};

// A file system below a task's floor.
struct DiskHold {
  std::string folder;    // the folder of the task that found it
  uint64_t free = 0;     // bytes free when last checked
  uint64_t floor = 0;    // the min_free that holds
};

struct GatesView {
  std::vector<RateView> rates;
  std::vector<DiskHold> disk;
  int64_t waits[kWaitKinds] = {};    // tasks that had to wait, by reason, since the pool started
  int64_t waiting[kWaitKinds] = {};  // tasks waiting now, by reason (filled by the pool)
};

// The rates of the sites whose rate_scope is cluster: one bucket per site
// for every daemon sharing the queue. Safe from any thread; a pool asks it
// with no lock held, once per start of such a site.
class SharedRates {
 public:
  virtual ~SharedRates() = default;
  // Takes a start of `site`'s rate for the cluster: zero when taken, else
  // how long until the cluster's next start of it may be. An error when
  // the cluster cannot be asked now; the start then goes by this daemon's
  // own bucket.
  virtual common::Result<std::chrono::nanoseconds> Take(std::string_view site, const config::Rate& rate,
                                                         int64_t burst) = 0;
};

// A start the cluster must confirm: its site's rate, as SharedRates::Take wants it.
struct SharedStart {
  config::Rate rate;
  int64_t burst = 1;
};

class Gates {
 public:
  using Clock = std::chrono::steady_clock;

  // `shared`: the queue is a cluster's, whose SharedRates keeps the rates
  // of rate_scope cluster (config::RateScopeOf).
  Gates(const config::ToolsConfig& tools, const config::PacingConfig& global, const common::Env& env,
        bool shared = false);

  // Why `task` cannot start at `now`, or nothing when it can. `due`, when the
  // wait ends by itself (a rate or a window), is lowered to when it does.
  std::optional<Wait> Blocked(const Task& task, Clock::time_point now, Clock::time_point& due);
  // The task starts: its slots and a start of its rate are taken. When its
  // site's rate is the cluster's, the start is this daemon's share of it
  // and still needs the cluster's (SharedRates::Take, then Defer or not).
  std::optional<SharedStart> Take(const Task& task, Clock::time_point now);
  // The cluster refused a start of the task's site: tasks of that site wait
  // until `until`, then ask again.
  void Defer(const std::string& site, Clock::time_point until);
  // Its tool has ended (or it never started: `refund` gives back its start).
  void Give(const Task& task, bool refund);
  // Counts a task's first wait of each kind; `counted` holds the kinds counted
  // for that task so far.
  void Count(Wait w, uint8_t& counted);

  // Disk: the folder of a task (on file system `fs`) was found below the
  // task's floor: tasks of that folder wait until it is looked at again.
  // True when the file system had no folder held before.
  bool Hold(const std::string& folder, uint64_t fs, uint64_t free, uint64_t floor, Clock::time_point now);
  // The folder was found at or above its task's floor. True when that was
  // the last held folder of its file system.
  bool Release(const std::string& folder);
  // Makes the next start of each held folder look again: when a task ends,
  // and at the recheck time.
  void Recheck();
  // When held folders are looked at again; nothing while none is held.
  std::optional<Clock::time_point> RecheckAt() const;

  // True when the queue's closing should leave `task` unstarted: its
  // window is closed or its disk is held, neither of which ends soon.
  static bool Stranded(Wait w) { return w == Wait::kWindow || w == Wait::kDisk; }

  GatesView View(Clock::time_point now) const;

  // How long a held file system waits before it is looked at again.
  static constexpr std::chrono::seconds kRecheck{5};

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at{};  // when `tokens` was counted
  };
  struct SiteRule {
    std::optional<config::Rate> rate;
    std::string rateText;
    int64_t burst = 1;
    std::optional<config::Window> window;
    int64_t maxPerSite = 0;
    bool cluster = false;  // the rate is the cluster's (see SharedRates)
  };
  const SiteRule& ruleOf(const std::string& site) const;
  // The starts `site` may make at `now`: its burst, less what recent starts
  // took and the time since has not given back.
  double tokensOf(const std::string& site, const SiteRule& rule, Clock::time_point now) const;
  bool windowOpen(const config::Window& w, Clock::time_point now, Clock::time_point& opens) const;
  static SiteRule ruleFrom(const config::PacingConfig& own, const config::PacingConfig& global, bool shared);

  std::map<std::string, int64_t> toolCaps_;
  std::map<std::string, int64_t> toolUsed_;
  std::map<std::string, SiteRule, std::less<>> sites_;  // by folded domain: the first mapping's
  SiteRule global_;
  bool paced_ = false;  // any site rule sets something
  std::map<std::string, int64_t, std::less<>> siteUsed_;
  std::map<std::string, Bucket, std::less<>> buckets_;
  // Sites whose cluster rate refused a start, until when: entries past are
  // dropped as the site starts again.
  std::map<std::string, Clock::time_point, std::less<>> deferred_;
  std::optional<cron::TimeZone> local_;  // read only when a window is in local time
  std::string zoneDatabase_;
  std::map<std::string, cron::TimeZone> zones_;  // named in windows
  struct Held {
    DiskHold hold;
    uint64_t fs = 0;
    Clock::time_point checked{};
    bool known = true;  // false once due for another look: starts go ahead and look
  };
  std::map<std::string, Held, std::less<>> holds_;  // by folder
  std::map<uint64_t, int64_t> heldFolders_;          // by file system: folders held on it
  int64_t waits_[kWaitKinds] = {};
};

}  // namespace brimfetch::process
