/*
 * Checks the status document and the cluster metrics against each other by building both from one
 * hand-filled ClusterStatus. The JSON is parsed back and compared by key, while the metrics are
 * searched as text. No daemon or queue runs; fields a test leaves alone keep their defaults.
 */
#include "daemon/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brimfetch::daemon {
namespace {

// A daemon that ran on after another took its entry over says so, in both.
TEST(StatusAndMetrics, LostClaimsAreShownAndCounted) {
  ClusterStatus c;
  c.consumer = "host-a";
  c.held = 2;
  c.lostClaims = {"1700000000000-3"};
  c.lostClaimsTotal = 4;
  std::string metrics;
  WriteClusterMetrics(metrics, c, true);
  // Matching the TYPE line and the sample as one string also proves that they are adjacent. The 4
  // is the running total, not the single claim listed in `lostClaims`.
  EXPECT_NE(metrics.find("# TYPE brimfetch_queue_lost_claims_total counter\nbrimfetch_queue_lost_claims_total 4\n"),
            std::string::npos)
      << metrics;
  StatusInputs in;
  in.cluster = c;
  RunningTask lost, kept;
  lost.url = "https://a.example/lost";
  lost.lostClaim = true;
  kept.url = "https://a.example/kept";
  lost.id = 42;
  // `kept` has no id set, so the second entry covers the null id as well as a false "lost_claim".
  in.tasks.running = {lost, kept};
  in.configuredTools = {"fake", "yt-dlp"};
  const auto doc = nlohmann::json::parse(StatusDocument(in, true));
  EXPECT_EQ(doc["running"][0]["id"], "42");
  EXPECT_TRUE(doc["running"][1]["id"].is_null()) << "outside a queue";
  EXPECT_EQ(doc["configured_tools"], nlohmann::json::array({"fake", "yt-dlp"}));
  EXPECT_FALSE(nlohmann::json::parse(StatusDocument(in, false)).contains("configured_tools"));
  EXPECT_EQ(doc["cluster"]["lost_claims"], nlohmann::json::array({"1700000000000-3"}));
  ASSERT_EQ(doc["running"].size(), 2u) << doc.dump();
  EXPECT_EQ(doc["running"][0]["lost_claim"], true);
  EXPECT_EQ(doc["running"][1]["lost_claim"], false);
}

// Another account learns counts, never the names of the cluster's consumers
// nor the digest of the configuration.
TEST(StatusAndMetrics, RestrictedFormsHoldCountsOnly) {
  ClusterStatus c;
  c.queue = "unix:///run/r.sock media";
  c.consumer = "host-a";
  c.view.length = 5;
  c.view.pending = 2;
  c.view.consumers = {"host-a", "host-b"};
  c.view.pendingBy = {{"host-b", 2}};
  c.held = 1;

  std::string full, restricted;
  WriteClusterMetrics(full, c, true);
  WriteClusterMetrics(restricted, c, false);
  // None of these gauges names a consumer, so both forms must hold them with the same values.
  for (const std::string gauge : {"brimfetch_queue_up 1\n", "brimfetch_queue_stream_length 5\n",
                                  "brimfetch_queue_consumers 2\n", "brimfetch_queue_held 1\n"}) {
    EXPECT_NE(full.find(gauge), std::string::npos) << gauge;
    EXPECT_NE(restricted.find(gauge), std::string::npos) << gauge;
  }
  EXPECT_NE(full.find("brimfetch_queue_pending{consumer=\"host-b\"} 2"), std::string::npos) << full;
  // Both consumer names start with "host-", so this one search catches either of them under
  // whatever metric it might appear.
  EXPECT_EQ(restricted.find("host-"), std::string::npos) << restricted;

  StatusInputs in;
  in.configDigest = std::string(64, 'a');
  in.cluster = c;
  const auto whole = nlohmann::json::parse(StatusDocument(in, true));
  const auto counts = nlohmann::json::parse(StatusDocument(in, false));
  EXPECT_EQ(whole["config"]["digest"], in.configDigest);
  EXPECT_FALSE(counts["config"].contains("digest"));
  EXPECT_TRUE(counts["config"].contains("loaded"));
  EXPECT_EQ(counts["cluster"]["consumer_count"], 2);
  // Searches the raw text rather than single keys, so a consumer's name turning up in a newly
  // added key fails the test too.
  EXPECT_EQ(StatusDocument(in, false).find("host-"), std::string::npos);
}

}  // namespace
}  // namespace brimfetch::daemon
