#include "server/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "server/server.h"
#include "socket_support.h"

namespace brimfetch::server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::ConnectUnix;
using testing::ReadToEnd;

constexpr std::chrono::milliseconds kBound = 30s;

std::vector<uint64_t> IdsOf(const Events::Backlog& b) {
  std::vector<uint64_t> ids;
  for (const auto& e : b.events) ids.push_back(e->id);
  return ids;
}

TEST(Events, AReaderResumesAfterAHeldIdAndIsToldOfAGapOtherwise) {
  Events ev(3, 100);
  EXPECT_EQ(ev.Last(), 100u);
  EXPECT_EQ(ev.First(), 101u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ev.Publish("queued", {{"n", i}}, Events::kOwnersOnly), 101u + i);
  // The ring keeps 103..105.
  EXPECT_EQ(ev.First(), 103u);
  struct Row {
    const char* name;
    uint64_t after;
    std::vector<uint64_t> ids;
    bool gap;
  } rows[] = {
      {"up to date", 105, {}, false},
      {"one behind", 104, {105}, false},
      {"just before the oldest held", 102, {103, 104, 105}, false},
      {"an id no longer held", 101, {103, 104, 105}, true},
      {"the base, whose successors are gone", 100, {103, 104, 105}, true},
      {"an id of an earlier run", 7, {103, 104, 105}, true},
      {"an id this run never gave", 999, {103, 104, 105}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Events::Backlog b = ev.After(r.after);
    EXPECT_EQ(IdsOf(b), r.ids);
    EXPECT_EQ(b.gap, r.gap);
    EXPECT_EQ(b.last, 105u);
  }
  // Nothing lost yet: the base itself is a place to resume from.
  Events fresh(3, 100);
  fresh.Publish("queued", {}, Events::kOwnersOnly);
  Events::Backlog b = fresh.After(100);
  EXPECT_THAT(IdsOf(b), ElementsAre(101u));
  EXPECT_FALSE(b.gap);
}

TEST(Events, IdsOfALaterRunFollowThoseOfAnEarlierOne) {
  Events first;
  const uint64_t last = first.Publish("reload", {{"ok", true}}, Events::kEveryone);
  Events second;
  EXPECT_GT(second.Last(), last);
  // An id of the earlier run is a gap to the later one, not a place in it.
  second.Publish("reload", {{"ok", true}}, Events::kEveryone);
  EXPECT_TRUE(second.After(last).gap);
}

TEST(Events, DataIsOneJsonLineLedByTheTypeAndEndedByTheTime) {
  Events ev(8, 1);
  ev.Publish("started", {{"task", {{"id", "12"}, {"url", "https://a.example/\xff"}}}}, 65534);
  Events::Backlog b = ev.After(1);
  ASSERT_EQ(b.events.size(), 1u);
  const Event& e = *b.events[0];
  EXPECT_EQ(e.type, "started");
  EXPECT_EQ(e.owner, 65534);
  EXPECT_EQ(e.data.find('\n'), std::string::npos);
  EXPECT_THAT(e.data, MatchesRegex(R"(\{"type":"started","task":\{"id":"12","url":"https://a\.example/.+"\},)"
                                   R"("time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"\})"));
  EXPECT_EQ(EventFrame(e), "id: 2\nevent: started\ndata: " + e.data + "\n\n");
  EXPECT_THAT(GapFrame(5, 9),
              MatchesRegex("event: gap\ndata: \\{\"type\":\"gap\",\"after\":5,\"first\":9,\"time\":\"[^\"]+\"\\}\n\n"));
}

// What this daemon publishes goes to the tap (the cluster's channel); what
// another daemon published is put in the ring as it came, time and all, and
// never handed back to the tap, or daemons would echo each other for ever.
TEST(Events, TheTapHearsOwnEventsAndNotThoseRepublished) {
  Events ev(8, 1);
  std::vector<std::string> tapped;
  ev.Tap([&](const Event& e) { tapped.push_back(e.type + " " + e.data); });
  ev.Publish("started", {{"task", {{"id", "3"}}}}, Events::kOwnersOnly);
  ev.Republish("finished", {{"task", {{"id", "4"}}}, {"time", "2026-01-02T03:04:05Z"}, {"daemon", "b"}},
               Events::kOwnersOnly);
  ev.Tap(nullptr);
  ev.Publish("queued", {{"task", {{"id", "5"}}}}, Events::kOwnersOnly);
  ASSERT_EQ(tapped.size(), 1u);
  EXPECT_THAT(tapped[0], StartsWith(R"(started {"type":"started","task":{"id":"3"},"time":)"));
  Events::Backlog b = ev.After(1);
  ASSERT_EQ(b.events.size(), 3u);
  EXPECT_EQ(b.events[1]->type, "finished");
  EXPECT_EQ(b.events[1]->data,
            R"({"type":"finished","task":{"id":"4"},"time":"2026-01-02T03:04:05Z","daemon":"b"})");
}

TEST(Events, AnotherAccountSeesItsOwnTasksAndTheDaemonsNews) {
  Peer owner;
  owner.uid = 1000;
  owner.trusted = true;
  Peer nobody;
  nobody.uid = 65534;
  Peer other;
  other.uid = 1001;
  struct Row {
    int64_t eventOwner;
    bool byOwner, byNobody, byOther;
  } rows[] = {
      {Events::kOwnersOnly, true, false, false},
      {Events::kEveryone, true, true, true},
      {65534, true, true, false},
      {1001, true, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.eventOwner);
    Event e;
    e.owner = r.eventOwner;
    EXPECT_EQ(Visible(e, owner), r.byOwner);
    EXPECT_EQ(Visible(e, nobody), r.byNobody);
    EXPECT_EQ(Visible(e, other), r.byOther);
  }
}

TEST(Events, LastEventIdIsADecimalNumber) {
  EXPECT_EQ(LastEventId("42"), 42u);
  EXPECT_EQ(LastEventId(" 1765869123000001 "), 1765869123000001u);
  EXPECT_EQ(LastEventId("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "-1", "4x", "0x10", "18446744073709551616", "99999999999999999999"}) {
    EXPECT_EQ(LastEventId(bad), std::nullopt) << bad;
  }
}

// Reads from `fd` until `done(text so far)` holds; nullopt when the bound
// passed or the peer closed first.
std::optional<std::string> ReadUntil(int fd, const std::function<bool(const std::string&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  std::string out;
  while (!done(out)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The ids of the "id:" lines of a stream's bytes.
std::vector<uint64_t> StreamIds(const std::string& text) {
  std::vector<uint64_t> ids;
  for (size_t at = text.find("\nid: "); at != std::string::npos; at = text.find("\nid: ", at + 1)) {
    ids.push_back(std::stoull(text.substr(at + 5, text.find('\n', at + 1) - at - 5)));
  }
  return ids;
}

class EventStream : public ::testing::Test {
 protected:
  EventStream() {
    std::string tmpl = ::testing::TempDir() + "events-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    cfg_->Tools.Default = "fake";
    cfg_->Socket.Path = dir_ + "/s.sock";
    cb_.currentConfig = [this] { return cfg_; };
    cb_.accept = [](std::vector<process::Task> tasks, std::string) -> common::Result<int64_t> {
      return static_cast<int64_t>(tasks.size());
    };
    cb_.events = events_;
  }
  ~EventStream() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Server> Start(Limits limits = {}) {
    auto s = Server::Start(cb_, limits);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // A connection that asked for the stream, with `extra` header lines.
  int Open(const std::string& extra = "") {
    int fd = ConnectUnix(cfg_->Socket.Path);
    const std::string req = "GET /v1/events HTTP/1.1\r\nHost: u\r\n" + extra + "\r\n";
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    return fd;
  }

  std::string dir_;
  std::shared_ptr<config::Config> cfg_ = std::make_shared<config::Config>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>(16, 1000);
  Callbacks cb_;
};

TEST_F(EventStream, FollowsNewEventsAndResumesAfterLastEventId) {
  auto server = Start();
  ASSERT_NE(server, nullptr);
  events_->Publish("queued", {{"n", 0}}, Events::kOwnersOnly);  // before anyone watched
  int fd = Open();
  ASSERT_GE(fd, 0);
  auto head = ReadUntil(fd, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; });
  ASSERT_TRUE(head.has_value());
  EXPECT_THAT(*head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*head, HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(*head, HasSubstr("Connection: close\r\n"));
  // Only what came after the connection, in order.
  for (int i = 1; i <= 3; ++i) events_->Publish("started", {{"n", i}}, Events::kOwnersOnly);
  std::string text = *head;
  auto rest = ReadUntil(fd, [&](const std::string& t) { return StreamIds(text + t).size() >= 3; });
  ASSERT_TRUE(rest.has_value());
  text += *rest;
  EXPECT_THAT(StreamIds(text), ElementsAre(1002u, 1003u, 1004u));
  EXPECT_THAT(text, HasSubstr("id: 1002\nevent: started\ndata: {\"type\":\"started\",\"n\":1,"));
  ::close(fd);

  // Dropped after 1003: the next connection picks up at 1004, then follows.
  fd = Open("Last-Event-ID: 1003\r\n");
  ASSERT_GE(fd, 0);
  events_->Publish("finished", {{"n", 4}}, Events::kOwnersOnly);
  auto resumed = ReadUntil(fd, [](const std::string& t) { return StreamIds(t).size() >= 2; });
  ASSERT_TRUE(resumed.has_value());
  EXPECT_THAT(StreamIds(*resumed), ElementsAre(1004u, 1005u));
  EXPECT_EQ(resumed->find("event: gap"), std::string::npos);
  ::close(fd);

  // An id older than the ring holds: told so, then given what is held.
  for (int i = 0; i < 20; ++i) events_->Publish("queued", {}, Events::kOwnersOnly);
  fd = Open("Last-Event-ID: 1001\r\n");
  auto gapped = ReadUntil(fd, [](const std::string& t) { return StreamIds(t).size() >= 16; });
  ASSERT_TRUE(gapped.has_value());
  EXPECT_THAT(*gapped, HasSubstr("\r\n\r\nevent: gap\ndata: {\"type\":\"gap\",\"after\":1001,\"first\":1010,"));
  std::vector<uint64_t> want;
  for (uint64_t id = 1010; id <= 1025; ++id) want.push_back(id);
  EXPECT_THAT(StreamIds(*gapped), ElementsAreArray(want));
  ::close(fd);
}

TEST_F(EventStream, OtherMethodsAndAServerWithoutEventsAreRefused) {
  auto server = Start();
  ASSERT_NE(server, nullptr);
  auto post = testing::Exchange(cfg_->Socket.Path, testing::Request("POST", "/v1/events", "{}"), kBound);
  ASSERT_TRUE(post.has_value());
  EXPECT_THAT(*post, StartsWith("HTTP/1.1 405 "));
  server.reset();

  cb_.events = nullptr;
  server = Start();
  ASSERT_NE(server, nullptr);
  auto get = testing::Exchange(cfg_->Socket.Path, testing::Request("GET", "/v1/events"), kBound);
  ASSERT_TRUE(get.has_value());
  EXPECT_THAT(*get, StartsWith("HTTP/1.1 404 "));
}

// A reader that never reads is dropped once what waits for it passes the
// bound; publishing never waits for it, and other requests are answered.
TEST_F(EventStream, AReaderThatFallsBehindIsDroppedWithoutHoldingAnyoneUp) {
  Limits limits;
  limits.streamBytes = 4096;
  auto server = Start(limits);
  ASSERT_NE(server, nullptr);
  int stuck = Open();
  ASSERT_GE(stuck, 0);
  // Wait until the stream is open: its head is written at once.
  ASSERT_TRUE(ReadUntil(stuck, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; }));
  const std::string big(1024, 'x');
  // Far more than the socket's buffers and the bound together.
  size_t published = 0;
  for (; published < 4000; ++published) cb_.events->Publish("queued", {{"pad", big}}, Events::kOwnersOnly);
  auto health = testing::Exchange(cfg_->Socket.Path, testing::Request("GET", "/health"), kBound);
  ASSERT_TRUE(health.has_value());
  EXPECT_THAT(*health, HasSubstr("\r\n\r\nok"));
  // The server closes it: reading what it got then ends, well short of everything.
  auto got = ReadToEnd(stuck, kBound);
  ::close(stuck);
  ASSERT_TRUE(got.has_value()) << "the stream was not closed";
  EXPECT_LT(StreamIds(*got).size(), published);
}

TEST_F(EventStream, AStopEndsOpenStreamsWithoutWaitingForThem) {
  auto server = Start();
  ASSERT_NE(server, nullptr);
  int fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ReadUntil(fd, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; }));
  // A stream counted as a request in progress would hold the stop for its whole limit.
  auto stopped = std::async(std::launch::async, [&] { server->Stop(std::chrono::hours(1)); });
  ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(ReadToEnd(fd, kBound).has_value());
  ::close(fd);
  server.reset();
  // No listener is left behind for a publisher to call.
  events_->Publish("reload", {{"ok", true}}, Events::kEveryone);
}

}  // namespace
}  // namespace brimfetch::server
