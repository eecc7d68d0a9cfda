// The rates of the sites whose rate_scope is cluster, kept in Redis beside
// the shared queue: one key per site, `<stream>:rate:<site>`, taken by one
// script per start that counts on the server's clock, so the daemons'
// clocks never matter. A server that cannot be reached is not waited for:
// starts then go by each daemon's own bucket, and the log says so once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "config/pacing.h"
#include "journal/redis/connection.h"
#include "process/gates.h"

namespace brimfetch::journal {

class RedisRates final : public process::SharedRates {
 public:
  // `where` names the server in the log (its password masked).
  RedisRates(redis::Address address, std::string stream, std::string where,
             std::chrono::milliseconds retryAfter = kRetryAfter);
  ~RedisRates() override;

  // One EVAL. After a failure the server is asked again only once
  // `retryAfter` has passed; until then every start is refused an answer
  // at once, so an outage costs no start a connect timeout.
  common::Result<std::chrono::nanoseconds> Take(std::string_view site, const config::Rate& rate,
                                                int64_t burst) override EXCLUDES(mu_);

  // The key of `site`'s rate.
  std::string KeyOf(std::string_view site) const { return stream_ + ":rate:" + std::string(site); }

  static constexpr std::chrono::milliseconds kRetryAfter{2000};

 private:
  common::Result<std::unique_ptr<redis::Connection>> lease() EXCLUDES(mu_);
  void giveBack(std::unique_ptr<redis::Connection> c) EXCLUDES(mu_);
  void failed(const common::Error& err) EXCLUDES(mu_);

  const redis::Address address_;
  const std::string stream_;
  const std::string where_;
  const std::chrono::milliseconds retryAfter_;
  common::Mutex mu_;
  std::vector<std::unique_ptr<redis::Connection>> idle_ GUARDED_BY(mu_);
  bool down_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point retryAt_ GUARDED_BY(mu_){};
  std::string reason_ GUARDED_BY(mu_);
};

}  // namespace brimfetch::journal
