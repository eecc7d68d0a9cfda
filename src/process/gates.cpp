/*
 * Decides whether a task may start now and keeps the counts behind that answer. Blocked only
 * looks; when it names no reason, Take books the start with the same `now`, and Give ends the
 * booking, so the two must stay paired or a cap loses a place. Rates are token buckets, refilled
 * by arithmetic at each look and not by a timer. Disk holds come with Hold and go with Release.
 * Nothing here locks, so calls from several threads must be serialised by the caller.
 */
#include "process/gates.h"

#include <algorithm>
#include <utility>

#include "common/fold.h"

namespace brimfetch::process {

const char* WaitName(Wait w) {
  switch (w) {
    case Wait::kToolCap: return "tool_cap";
    case Wait::kSiteCap: return "site_cap";
    case Wait::kRate: return "rate";
    case Wait::kWindow: return "window";
    case Wait::kDisk: return "disk";
  }
  return "";
}

Gates::SiteRule Gates::ruleFrom(const config::PacingConfig& own, const config::PacingConfig& global, bool shared) {
  SiteRule r;
  const std::string& rate = !own.Rate.empty() ? own.Rate : global.Rate;
  if (!rate.empty()) {
    if (common::Result<config::Rate> parsed = config::ParseRate(rate)) {
      r.rate = *parsed;
      r.rateText = rate;
      // The burst goes with the rate: an own rate without a burst gets 1, not the global burst.
      // Under the global rate an own burst still counts: own 2 over global 5 gives 2, own 0 gives
      // 5.
      const int64_t burst = !own.Rate.empty() ? own.Burst : (own.Burst != 0 ? own.Burst : global.Burst);
      r.burst = std::max<int64_t>(burst, 1);
      r.cluster = config::RateScopeOf(own, global, shared) == config::RateScope::kCluster;
    }
  }
  const std::string& window = !own.Window.empty() ? own.Window : global.Window;
  if (!window.empty()) {
    if (common::Result<config::Window> parsed = config::ParseWindow(window)) r.window = *parsed;
  }
  return r;
}

Gates::Gates(const config::ToolsConfig& tools, const config::PacingConfig& global, const common::Env& env,
             bool shared)
    : toolCaps_(toolCaps(tools)), zoneDatabase_(cron::TimeZone::DatabaseOf(env)) {
  global_ = ruleFrom({}, global, shared);
  // Stays false when no rule limits a site, which lets Blocked, Take and Give skip the site
  // tables.
  paced_ = global_.rate || global_.window;
  for (const config::ToolMapping& m : tools.Map) {
    const std::string site = common::FoldCase(m.Domain);
    if (sites_.contains(site)) continue;  // the first mapping of a domain is the one URLs meet
    SiteRule rule = ruleFrom(m.Pacing, global, shared);
    rule.maxPerSite = std::max<int64_t>(m.MaxPerSite, 0);
    paced_ = paced_ || rule.rate || rule.window || rule.maxPerSite > 0;
    sites_.emplace(site, std::move(rule));
  }
  // Zones of windows, read once here rather than at each look, and only
  // when a window needs one: a start without windows reads no zone file.
  auto loadZone = [this, &env](const SiteRule& r) {
    if (!r.window) return;
    if (r.window->zoneName.empty()) {
      if (!local_) local_ = cron::TimeZone::Local(env);
      return;
    }
    if (zones_.contains(r.window->zoneName)) return;
    if (auto z = cron::TimeZone::Load(r.window->zoneName, zoneDatabase_)) zones_.emplace(r.window->zoneName, *z);
  };
  loadZone(global_);
  for (const auto& [site, r] : sites_) loadZone(r);
}

const Gates::SiteRule& Gates::ruleOf(const std::string& site) const {
  auto it = sites_.find(site);
  return it != sites_.end() ? it->second : global_;
}

// Works out the tokens at `now` without storing them. With burst 3, 0.5 tokens left and 10 s a
// token, 15 s later gives 2.0, and a minute later the cap of 3. `rule.rate` must be set, as it is
// read unchecked.
double Gates::tokensOf(const std::string& site, const SiteRule& rule, Clock::time_point now) const {
  const double cap = static_cast<double>(rule.burst);
  auto it = buckets_.find(site);
  if (it == buckets_.end()) return cap;  // a site that has not started lately has its whole burst
  double tokens = it->second.tokens;
  if (tokens < cap && now > it->second.at) {
    tokens += static_cast<double>((now - it->second.at).count()) / static_cast<double>(rule.rate->Interval().count());
  }
  return std::min(tokens, cap);
}

// Sets `opens` only when it returns false. A named zone that did not load falls back to the local
// zone if that was loaded, else to UTC.
bool Gates::windowOpen(const config::Window& w, Clock::time_point now, Clock::time_point& opens) const {
  const cron::TimeZone utc;
  const cron::TimeZone* zone = local_ ? &*local_ : &utc;
  if (!w.zoneName.empty()) {
    auto it = zones_.find(w.zoneName);
    if (it != zones_.end()) zone = &it->second;
  }
  const auto wall = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const cctz::civil_second civil = zone->ToCivil(wall).time;
  const int minute = civil.hour() * 60 + civil.minute();
  // A start after the end wraps past midnight: 22:00 to 06:00 is 1320 and 360, so minute 1390 is
  // open and 750 closed. Equal ends are open all day.
  const bool open = w.start < w.end ? (minute >= w.start && minute < w.end) : (minute >= w.start || minute < w.end);
  if (open) return true;
  // Until the start minute's wall time; a change of the clocks in between
  // is met by the look at that time, which finds the window still closed.
  const int minutes = (w.start - minute + 24 * 60) % (24 * 60);
  // At 12:30:20 with a start of 22:00, 570 minutes less 20 seconds lands on 22:00:00.
  opens = now + std::chrono::minutes(minutes) - std::chrono::seconds(civil.second());
  return false;
}

// Gives the first reason found and changes no count. `due` only moves earlier, so one value can
// gather the next look over many tasks. The caps and the disk leave it alone: they clear through
// Give, Release or Recheck, not at a time known here.
std::optional<Wait> Gates::Blocked(const Task& task, Clock::time_point now, Clock::time_point& due) {
  if (!toolCaps_.empty()) {
    if (auto cap = toolCaps_.find(task.Tool); cap != toolCaps_.end()) {
      auto used = toolUsed_.find(task.Tool);
      if (used != toolUsed_.end() && used->second >= cap->second) return Wait::kToolCap;
    }
  }
  if (paced_ && !task.Site.empty()) {
    const SiteRule& rule = ruleOf(task.Site);
    if (rule.maxPerSite > 0) {
      auto used = siteUsed_.find(task.Site);
      if (used != siteUsed_.end() && used->second >= rule.maxPerSite) return Wait::kSiteCap;
    }
    if (rule.window) {
      Clock::time_point opens;
      if (!windowOpen(*rule.window, now, opens)) {
        due = std::min(due, opens);
        return Wait::kWindow;
      }
    }
    if (rule.rate) {
      const double tokens = tokensOf(task.Site, rule, now);
      if (tokens < 1.0) {
        const double interval = static_cast<double>(rule.rate->Interval().count());
        // One nanosecond is added because the cast cuts the fraction off, and a look at `due`
        // should find a whole token. 0.25 tokens at 8 s a token wait 6 s and 1 ns.
        const auto wait = std::chrono::nanoseconds(static_cast<int64_t>((1.0 - tokens) * interval) + 1);
        due = std::min(due, now + wait);
        return Wait::kRate;
      }
      if (rule.cluster && !deferred_.empty()) {
        if (auto until = deferred_.find(task.Site); until != deferred_.end() && until->second > now) {
          due = std::min(due, until->second);
          return Wait::kRate;
        }
      }
    }
  }
  // The free space last measured is held against this task's own MinFree, so a task asking for
  // less may pass where another waits.
  if (task.MinFree > 0 && !holds_.empty()) {
    auto held = holds_.find(task.OutputDir);
    if (held != holds_.end() && held->second.known && held->second.hold.free < task.MinFree) return Wait::kDisk;
  }
  return std::nullopt;
}

// Expects that Blocked has just let the task by; otherwise the bucket could fall below zero. Tool
// and site are counted before the returns for sites without a rate. Only a rate of cluster scope
// yields a SharedStart.
std::optional<SharedStart> Gates::Take(const Task& task, Clock::time_point now) {
  if (toolCaps_.contains(task.Tool)) ++toolUsed_[task.Tool];
  if (!paced_ || task.Site.empty()) return std::nullopt;
  const SiteRule& rule = ruleOf(task.Site);
  if (rule.maxPerSite > 0) ++siteUsed_[task.Site];
  if (!rule.rate) return std::nullopt;
  const double tokens = tokensOf(task.Site, rule, now);
  buckets_[task.Site] = Bucket{tokens - 1.0, now};
  if (!rule.cluster) return std::nullopt;
  // Blocked let it by: any deferral of the site has passed.
  if (!deferred_.empty()) {
    if (auto until = deferred_.find(task.Site); until != deferred_.end()) deferred_.erase(until);
  }
  return SharedStart{*rule.rate, rule.burst};
}

void Gates::Defer(const std::string& site, Clock::time_point until) {
  auto [it, fresh] = deferred_.try_emplace(site, until);
  // The later time wins, so a shorter deferral cannot cut a longer one short.
  if (!fresh) it->second = std::max(it->second, until);
}

// Undoes Take's counts, erasing those that reach zero; `refund` also returns the token, up to the
// burst.
void Gates::Give(const Task& task, bool refund) {
  if (auto used = toolUsed_.find(task.Tool); used != toolUsed_.end() && --used->second <= 0) toolUsed_.erase(used);
  if (!paced_ || task.Site.empty()) return;
  const SiteRule& rule = ruleOf(task.Site);
  if (auto used = siteUsed_.find(task.Site); used != siteUsed_.end() && --used->second <= 0) siteUsed_.erase(used);
  if (rule.rate) {
    auto b = buckets_.find(task.Site);
    if (b == buckets_.end()) return;
    if (refund) b->second.tokens = std::min(static_cast<double>(rule.burst), b->second.tokens + 1.0);
    // A full bucket is what no bucket means: dropped, so the table holds
    // only the sites paced now.
    if (tokensOf(task.Site, rule, Clock::now()) >= static_cast<double>(rule.burst)) buckets_.erase(b);
  }
}

// `counted` is the caller's mask with one bit a reason, so repeated looks with one mask count a
// reason once.
void Gates::Count(Wait w, uint8_t& counted) {
  const auto bit = static_cast<uint8_t>(1u << static_cast<int>(w));
  if ((counted & bit) != 0) return;
  counted |= bit;
  ++waits_[static_cast<int>(w)];
}

// True only for the first folder held on a filesystem. With /a and /b on one, /a gives true, /b
// false, and /a again false without a second count, because `fresh` is tested before the
// increment.
bool Gates::Hold(const std::string& folder, uint64_t fs, uint64_t free, uint64_t floor, Clock::time_point now) {
  auto [it, fresh] = holds_.try_emplace(folder);
  Held& h = it->second;
  // A folder now on another filesystem leaves the old one's count and is counted anew.
  if (!fresh && h.fs != fs) {
    if (--heldFolders_[h.fs] <= 0) heldFolders_.erase(h.fs);
    fresh = true;
  }
  h.hold = DiskHold{folder, free, floor};
  h.fs = fs;
  h.checked = now;
  h.known = true;
  return fresh && heldFolders_[fs]++ == 0;
}

// The mirror of Hold: true only when the filesystem's last held folder goes.
bool Gates::Release(const std::string& folder) {
  auto it = holds_.find(folder);
  if (it == holds_.end()) return false;
  const uint64_t fs = it->second.fs;
  holds_.erase(it);
  auto n = heldFolders_.find(fs);
  if (n == heldFolders_.end()) return false;
  if (--n->second > 0) return false;
  heldFolders_.erase(n);
  return true;
}

void Gates::Recheck() {
  for (auto& [folder, h] : holds_) h.known = false;
}

std::optional<Gates::Clock::time_point> Gates::RecheckAt() const {
  std::optional<Clock::time_point> at;
  for (const auto& [folder, h] : holds_) {
    // A hold marked by Recheck is skipped, or its old `checked` would keep naming a time already
    // past.
    if (!h.known) continue;
    const Clock::time_point t = h.checked + kRecheck;
    if (!at || t < *at) at = t;
  }
  return at;
}

GatesView Gates::View(Clock::time_point now) const {
  GatesView v;
  const auto wallNow = std::chrono::system_clock::now();
  // Reads `rule.rate` unchecked, so it is called only for rules with one.
  auto rateOf = [&](const std::string& site, const SiteRule& rule) {
    RateView r;
    r.site = site;
    r.rate = rule.rateText;
    r.burst = rule.burst;
    r.scope = config::RateScopeName(rule.cluster ? config::RateScope::kCluster : config::RateScope::kDaemon);
    r.tokens = static_cast<double>(rule.burst);
    r.nextStart = wallNow;
    r.tokens = tokensOf(site, rule, now);
    {
      const double interval = static_cast<double>(rule.rate->Interval().count());
      if (r.tokens < 1.0) {
        r.nextStart += std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(static_cast<int64_t>((1.0 - r.tokens) * interval)));
      }
    }
    // The cluster's refusal holds this daemon's starts too.
    if (rule.cluster) {
      if (auto until = deferred_.find(site); until != deferred_.end() && until->second > now) {
        r.tokens = 0;
        r.nextStart = std::max(r.nextStart, wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                          until->second - now));
      }
    }
    v.rates.push_back(std::move(r));
  };
  for (const auto& [site, rule] : sites_) {
    if (rule.rate) rateOf(site, rule);
  }
  // Sites under the global rate alone, while they are paced.
  if (global_.rate) {
    for (const auto& [site, b] : buckets_) {
      if (!sites_.contains(site)) rateOf(site, global_);
    }
    // A deferral can outlast its bucket, which Give drops when full; the bucket test keeps a site
    // from being listed twice.
    for (const auto& [site, until] : deferred_) {
      if (!sites_.contains(site) && !buckets_.contains(site) && until > now) rateOf(site, global_);
    }
  }
  for (const auto& [folder, h] : holds_) v.disk.push_back(h.hold);
  std::copy(std::begin(waits_), std::end(waits_), std::begin(v.waits));
  return v;
}

}  // namespace brimfetch::process
