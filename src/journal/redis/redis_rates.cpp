#include "journal/redis/redis_rates.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"

namespace brimfetch::journal {
namespace {

// Short, unlike the journal's: a start waits for this, and a server that
// does not answer soon is better paced without.
constexpr std::chrono::milliseconds kConnectTimeout{500};
constexpr std::chrono::milliseconds kReadTimeout{1000};
constexpr size_t kIdleConnections = 8;

// The bucket of the local gate kept as the time its next start would be
// due with an empty bucket (the theoretical arrival time, in microseconds
// of the server's clock): a start may go once `burst` - 1 intervals before
// it, and pushes it one interval on. An absent key is a full bucket, so
// the key lives only until that time. Replies 0 when the start is taken,
// else the microseconds until one may be. TIME before a write needs effects
// replication, the default since Redis 5; asked for on older servers.
constexpr const char* kTakeRate = R"lua(
if redis.replicate_commands then redis.replicate_commands() end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local interval = tonumber(ARGV[1])
local burst = tonumber(ARGV[2])
local due = tonumber(redis.call('GET', KEYS[1])) or now
if due < now then due = now end
local wait = due - (burst - 1) * interval - now
if wait > 0 then return wait end
due = due + interval
redis.call('SET', KEYS[1], string.format('%d', due), 'PX', math.floor((due - now) / 1000) + 1)
return 0
)lua";

}  // namespace

RedisRates::RedisRates(redis::Address address, std::string stream, std::string where,
                       std::chrono::milliseconds retryAfter)
    : address_(std::move(address)), stream_(std::move(stream)), where_(std::move(where)), retryAfter_(retryAfter) {}

RedisRates::~RedisRates() = default;

common::Result<std::chrono::nanoseconds> RedisRates::Take(std::string_view site, const config::Rate& rate,
                                                          int64_t burst) {
  {
    common::MutexLock lock(mu_);
    if (down_ && std::chrono::steady_clock::now() < retryAt_) {
      return common::Fail(reason_, common::ErrorKind::kUnavailable);
    }
  }
  common::Result<std::unique_ptr<redis::Connection>> conn = lease();
  if (!conn) {
    failed(conn.error());
    return common::Fail(std::move(conn.error()));
  }
  // Rounded up: the cluster never starts faster than the rate.
  const int64_t interval = (rate.Interval().count() + 999) / 1000;
  common::Result<redis::Reply> reply = (*conn)->Run(
      {"EVAL", kTakeRate, "1", KeyOf(site), std::to_string(interval), std::to_string(std::max<int64_t>(burst, 1))});
  giveBack(std::move(*conn));
  if (!reply || reply->type != redis::Reply::Type::kInteger) {
    common::Error err = reply ? common::Error(fmt::format("redis EVAL: unexpected reply to the rate of {}", site))
                              : std::move(reply.error());
    failed(err);
    return common::Fail(std::move(err));
  }
  {
    common::MutexLock lock(mu_);
    if (down_) {
      down_ = false;
      reason_.clear();
      common::log::Info("the cluster's rates answer again", {{"queue", where_}});
    }
  }
  return std::chrono::microseconds(reply->integer);
}

common::Result<std::unique_ptr<redis::Connection>> RedisRates::lease() {
  {
    common::MutexLock lock(mu_);
    while (!idle_.empty()) {
      std::unique_ptr<redis::Connection> c = std::move(idle_.back());
      idle_.pop_back();
      // One the server closed (a restart, its idle timeout) reads as readable.
      if (!c->Broken() && !c->Readable()) return c;
    }
  }
  return redis::Connection::Open(address_, kConnectTimeout, kReadTimeout);
}

void RedisRates::giveBack(std::unique_ptr<redis::Connection> c) {
  if (c->Broken()) return;
  common::MutexLock lock(mu_);
  if (idle_.size() < kIdleConnections) idle_.push_back(std::move(c));
}

void RedisRates::failed(const common::Error& err) {
  common::MutexLock lock(mu_);
  reason_ = err.Text();
  retryAt_ = std::chrono::steady_clock::now() + retryAfter_;
  if (down_) return;
  down_ = true;
  common::log::Warn("the cluster's rates cannot be reached: each daemon paces its sites alone until they can",
                    {{"queue", where_}, {"error", err.Text()}});
}

}  // namespace brimfetch::journal
