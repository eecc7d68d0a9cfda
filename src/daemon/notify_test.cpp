/*
 * Sends each kind of report through a ServiceNotifier to a real datagram socket and checks the
 * exact text that arrives, once over a socket file and once over an abstract name. The fixture
 * picks the address, and the test opens a sink on it before anything is sent. The remaining tests
 * need no sink: they judge unusable addresses, and no address, by the returned status and the
 * captured log.
 */
#include "daemon/notify.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "socket_support.h"

namespace brimfetch::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr std::chrono::milliseconds kBound = 30s;

// Rounds down to whole microseconds: 2 s and 1,999 ns give 2000001. Rounding down keeps readings
// in order, so equal values are possible and the bounds below are inclusive.
long long MonotonicUsec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The parameter is true for an abstract name and false for a path. With an abstract name dir_
// stays empty, so the destructor has nothing to remove.
class ServiceNotifierTest : public ::testing::TestWithParam<bool> {
 protected:
  // A socket file in a fresh folder, or an abstract name unique to this process.
  std::string Address() {
    if (GetParam()) return "@brimfetch-notify-test-" + std::to_string(getpid());
    char tmpl[] = "/tmp/brimfetch-notify-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    return dir_ + "/notify.sock";
  }
  ~ServiceNotifierTest() override {
    if (!dir_.empty()) {
      // The socket file goes first, because rmdir removes only an empty folder.
      unlink((dir_ + "/notify.sock").c_str());
      rmdir(dir_.c_str());
    }
  }
  std::string dir_;
};

TEST_P(ServiceNotifierTest, EachStateArrivesAsOneDatagramInOrder) {
  const std::string address = Address();
  testing::DatagramSink sink(address);
  ASSERT_TRUE(sink.ok());
  ServiceNotifier notifier(address);
  ASSERT_TRUE(notifier.Enabled());

  // These two readings bracket Reloading(), the one report here whose text carries a time.
  const long long before = MonotonicUsec();
  notifier.Ready();
  notifier.Reloading();
  const long long after = MonotonicUsec();
  notifier.Ready();
  notifier.Stopping();

  EXPECT_EQ(sink.Next(kBound), "READY=1");
  std::optional<std::string> reloading = sink.Next(kBound);
  ASSERT_TRUE(reloading.has_value());
  // Checked before the number is cut out: "RELOADING=1" and its newline fill indexes 0 to 11, so
  // the search from 12 passes the first '=' and finds the one before the digits.
  ASSERT_THAT(*reloading, MatchesRegex("RELOADING=1\nMONOTONIC_USEC=[0-9]+"));
  // The manager compares the stamp with its own monotonic clock.
  const long long stamp = std::atoll(reloading->substr(reloading->find('=', 12) + 1).c_str());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(sink.Next(kBound), "READY=1");
  EXPECT_EQ(sink.Next(kBound), "STOPPING=1");
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstract, ServiceNotifierTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Abstract" : "Path"; });

TEST(ServiceNotifier, UnusableAddressesFailAndAreLoggedWithoutStoppingAnything) {
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"relative/notify.sock", "unusable NOTIFY_SOCKET relative/notify.sock"},
      {"/" + std::string(200, 'x'), "unusable NOTIFY_SOCKET"},
      {"/nonexistent-brimfetch-dir/notify.sock", "sendto /nonexistent-brimfetch-dir/notify.sock: no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ServiceNotifier notifier(c.address);
    common::Status st = notifier.Send("READY=1");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr(c.error));
    // Capturing starts after the direct Send, so the warning checked below comes from Stopping().
    common::log::Capture log;
    notifier.Stopping();
    EXPECT_THAT(log.Text(), HasSubstr("WARN failed to notify the service manager: "));
  }
}

TEST(ServiceNotifier, NoAddressSendsNothing) {
  ServiceNotifier notifier;
  EXPECT_FALSE(notifier.Enabled());
  common::log::Capture log;
  notifier.Ready();
  notifier.Reloading();
  // Having no address counts as success, unlike the unusable addresses above.
  EXPECT_TRUE(notifier.Send("READY=1"));
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace brimfetch::daemon
