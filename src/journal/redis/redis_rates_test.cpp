#include "journal/redis/redis_rates.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "config/pacing.h"
#include "redis_support.h"
#include "support.h"

namespace brimfetch::journal {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class RedisRatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveRedisServer()) GTEST_SKIP() << "redis-server is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(server_.Start()) << testing::ReadFile(dir_ / "redis.log");
  }

  RedisRates open(std::chrono::milliseconds retryAfter = RedisRates::kRetryAfter) {
    common::Result<redis::Address> a = redis::ParseAddress(server_.url());
    EXPECT_TRUE(a);
    return RedisRates(a ? *a : redis::Address{}, "s", server_.url(), retryAfter);
  }

  static config::Rate rate(const char* text) { return *config::ParseRate(text); }

  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  testing::TempDir dir_;
  testing::RedisServer server_{dir_.path()};
};

// Two daemons draw on one bucket per site: its burst, then one start per
// interval, told as the wait; the key lasts only while the bucket is short.
TEST_F(RedisRatesTest, DaemonsShareOneBucketPerSite) {
  RedisRates a = open(), b = open();
  const config::Rate hourly = rate("1/1h");
  EXPECT_EQ(a.Take("x.example", hourly, 2).value(), 0ns);
  EXPECT_EQ(b.Take("x.example", hourly, 2).value(), 0ns);
  for (RedisRates* d : {&a, &b}) {
    const std::chrono::nanoseconds wait = d->Take("x.example", hourly, 2).value();
    EXPECT_GT(wait, 59min);
    EXPECT_LE(wait, 1h);
  }
  EXPECT_EQ(b.Take("y.example", hourly, 1).value(), 0ns) << "another site has a bucket of its own";
  const int64_t ttl = server_.Run({"PTTL", "s:rate:x.example"}).integer;
  EXPECT_GT(ttl, 3600 * 1000);
  EXPECT_LE(ttl, 2 * 3600 * 1000 + 1);
}

// An unreachable server is an error at once, logged once per outage, and
// asked again only after the retry time; then it answers as before.
TEST_F(RedisRatesTest, AnOutageIsLoggedOnceAndAskedAgainAfterItsTime) {
  common::log::Capture log;
  RedisRates retrying = open(0ms), waiting = open(1h);
  const config::Rate rate1s = rate("1/1s");
  ASSERT_TRUE(retrying.Take("x.example", rate1s, 1));
  server_.Stop();
  for (RedisRates* d : {&retrying, &retrying, &waiting}) {
    common::Result<std::chrono::nanoseconds> r = d->Take("z.example", rate1s, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(common::ErrorKind::kUnavailable)) << r.error().Text();
  }
  EXPECT_EQ(count(log.Text(), "the cluster's rates cannot be reached"), 2u) << log.Text();
  ASSERT_TRUE(server_.Start());
  EXPECT_FALSE(waiting.Take("z.example", rate1s, 1)) << "asked again before its time";
  EXPECT_EQ(retrying.Take("z.example", rate1s, 1).value(), 0ns);
  EXPECT_EQ(count(log.Text(), "the cluster's rates answer again"), 1u) << log.Text();
}

}  // namespace
}  // namespace brimfetch::journal
