#include "journal/redis/redis_journal.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "redis_support.h"
#include "support.h"

namespace brimfetch::journal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RedisServer;

process::Task MakeTask(const std::string& url) {
  process::Task t;
  t.URL = url;
  t.Tool = "yt-dlp";
  t.Args = "-f best";
  t.ArgList = {"-o", "%(title)s - x.%(ext)s", ""};
  t.OutputDir = "/srv/out";
  t.Proxy = "socks5://127.0.0.1:9050";
  t.Delay = std::chrono::seconds(7);
  t.LogError = true;
  t.NullInput = true;
  return t;
}

std::vector<process::Task> MakeTasks(std::initializer_list<const char*> urls) {
  std::vector<process::Task> out;
  for (const char* u : urls) out.push_back(MakeTask(u));
  return out;
}

std::vector<std::string> URLs(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.task.URL);
  return out;
}

TEST(RedisIds, StreamIdsMapToOrderedTaskIds) {
  const char* ordered[] = {"0-1", "1-0", "1-5", "1700000000000-0", "1700000000000-524287", "1700000000001-0"};
  TaskId previous = 0;
  for (const char* sid : ordered) {
    common::Result<TaskId> id = TaskIdOf(sid);
    ASSERT_TRUE(id) << sid;
    EXPECT_GT(*id, previous) << sid;
    EXPECT_EQ(StreamIdOf(*id), sid);
    previous = *id;
  }
  for (const char* bad : {"0-0", "", "17", "1-", "-1", "1-524288", "17592186044416-0", "a-1", "1-2-3"}) {
    EXPECT_FALSE(TaskIdOf(bad)) << bad;
  }
}

TEST(RedisOptionsTest, PasswordsAreMaskedWhereverTheURLIsShown) {
  const std::pair<const char*, const char*> cases[] = {
      {"redis://dl:hunter2@h:6379/0", "redis://dl:***@h:6379/0"},
      {"redis://:hunter2@h", "redis://:***@h"},
      {"redis://a:b@c:hunter2@h/1", "redis://a:***@h/1"},
      {"redis://hunter2@h", "redis://***@h"},
      {"redis://h:6379/0", "redis://h:6379/0"},
      {"rediss://dl:hunter2@h:6380/1", "rediss://dl:***@h:6380/1"},
      {"rediss://:hunter2@h", "rediss://:***@h"},
      {"redis://h/a@b", "redis://h/a@b"},
      {"unix:///run/r.sock", "unix:///run/r.sock"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redis::MaskPassword(url), shown) << url;
  // Nor does a refusal of the URL show it.
  for (const char* bad : {"redis://dl:hunter2@h:99999", "rediss://dl:hunter2@h:99999"}) {
    common::Result<redis::Address> a = redis::ParseAddress(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_THAT(a.error().Text(), ::testing::Not(HasSubstr("hunter2"))) << bad;
  }
}

TEST(RedisOptionsTest, AddressesAndDefaults) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* unixPath;
    int64_t db;
    bool tls = false;
    const char* user = "";
    const char* password = "";
  } cases[] = {
      {"redis://cache.lan:6390/2", "cache.lan", 6390, "", 2},
      {"redis://cache.lan", "cache.lan", 6379, "", 0},
      {"redis://[::1]:7000/", "::1", 7000, "", 0},
      {"unix:///run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", 0},
      {"unix:///run/r.sock?db=3", "", 6379, "/run/r.sock", 3},
      {"rediss://cache.lan", "cache.lan", 6379, "", 0, true},
      {"rediss://dl:s3cr%40t@cache.lan:6390/4", "cache.lan", 6390, "", 4, true, "dl", "s3cr@t"},
      {"rediss://:pw@[::1]:7000", "::1", 7000, "", 0, true, "", "pw"},
  };
  for (const Case& c : cases) {
    common::Result<redis::Address> a = redis::ParseAddress(c.url);
    ASSERT_TRUE(a) << c.url << ": " << a.error().Text();
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->unixPath, c.unixPath) << c.url;
    EXPECT_EQ(a->db, c.db) << c.url;
    EXPECT_EQ(a->tls, c.tls) << c.url;
    EXPECT_EQ(a->user, c.user) << c.url;
    EXPECT_EQ(a->password, c.password) << c.url;
  }
  for (const char* bad : {"", "http://h:1", "redis://", "redis://h:0", "redis://h:70000", "redis://h:x",
                          "redis://h/db", "redis://u@h", "redis://u:@h", "redis://u:%zz@h", "redis://u:p%4@h",
                          "rediss://", "rediss://h:0", "rediss://u@h", "redis:/h", "unix://relative.sock",
                          "unix:///r.sock?db=x"}) {
    common::Result<redis::Address> a = redis::ParseAddress(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_THAT(a.error().Text(), HasSubstr("invalid queue.redis")) << bad;
  }

  config::QueueConfig q;
  q.Redis = "redis://dl:s3cr%40t@cache.lan:6390/2";
  common::Result<RedisOptions> withCredentials = QueueOptions(q, "host-a");
  ASSERT_TRUE(withCredentials) << withCredentials.error().Text();
  EXPECT_EQ(withCredentials->address.user, "dl");
  EXPECT_EQ(withCredentials->address.password, "s3cr@t");
  EXPECT_EQ(withCredentials->address.host, "cache.lan");
  EXPECT_EQ(withCredentials->address.port, 6390);
  EXPECT_EQ(withCredentials->address.db, 2);
  EXPECT_EQ(withCredentials->url, "redis://dl:***@cache.lan:6390/2");

  q.Redis = "unix:///r.sock";
  common::Result<RedisOptions> o = QueueOptions(q, "host-a");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->stream, "brimfetch:tasks");
  EXPECT_EQ(o->group, "brimfetch");
  EXPECT_EQ(o->consumer, "host-a");
  EXPECT_EQ(o->reclaimAfter, std::chrono::minutes(2));
  q.ReclaimAfter = "90s";
  q.Consumer = "worker-7";
  o = QueueOptions(q, "host-a");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->consumer, "worker-7");
  EXPECT_EQ(o->reclaimAfter, std::chrono::seconds(90));
  for (const char* bad : {"soon", "500ms", "-1m"}) {
    q.ReclaimAfter = bad;
    EXPECT_FALSE(QueueOptions(q, "h")) << bad;
  }
}

// queue.ca_file goes with a rediss:// server only, and must be readable.
TEST(RedisOptionsTest, CaFile) {
  testing::TempDir dir;
  const std::string ca = dir / "ca.pem";
  testing::WriteFile(ca, "not checked here\n");
  config::QueueConfig q;
  q.Redis = "rediss://cache.lan";
  q.CaFile = ca;
  auto o = ParseQueueOptions(q, "h");
  ASSERT_TRUE(o) << o.error().error.Text();
  EXPECT_TRUE(o->address.tls);
  EXPECT_EQ(o->address.caFile, ca);

  const std::pair<const char*, std::string> bad[] = {
      {"redis://cache.lan", ca},
      {"unix:///r.sock", ca},
      {"rediss://cache.lan", dir / "missing.pem"},
  };
  for (const auto& [redisURL, caFile] : bad) {
    q.Redis = redisURL;
    q.CaFile = caFile;
    auto refused = ParseQueueOptions(q, "h");
    ASSERT_FALSE(refused) << redisURL << " " << caFile;
    EXPECT_EQ(refused.error().key, "queue.ca_file") << redisURL;
    EXPECT_THAT(refused.error().error.Text(), HasSubstr("queue.ca_file")) << redisURL;
  }
}

class RedisJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveRedisServer()) GTEST_SKIP() << "redis-server is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(server_.Start()) << testing::ReadFile(dir_ / "redis.log");
  }

  std::unique_ptr<RedisJournal> open(const std::string& consumer, int64_t historyMax = kDefaultHistoryMax,
                                     int64_t onceMost = 0) {
    config::QueueConfig q;
    q.Redis = server_.url();
    q.Consumer = consumer;
    q.ReclaimAfter = "2s";
    common::Result<RedisOptions> o = QueueOptions(q, "");
    EXPECT_TRUE(o);
    if (o) o->historyMax = historyMax;
    if (o && onceMost > 0) o->onceMost = onceMost;
    common::Result<std::unique_ptr<RedisJournal>> j = RedisJournal::Open(*o);
    EXPECT_TRUE(j) << j.error().Text();
    return j ? std::move(*j) : nullptr;
  }

  // Makes entries look idle for `ms` as if their owner had died that long ago.
  void age(const std::string& owner, const std::vector<Entry>& entries, int ms) {
    std::vector<std::string> cmd = {"XCLAIM", kDefaultStream, kDefaultGroup, owner, "0"};
    for (const Entry& e : entries) cmd.push_back(StreamIdOf(e.id));
    for (const char* a : {"IDLE", "", "JUSTID"}) cmd.emplace_back(a);
    cmd[cmd.size() - 2] = std::to_string(ms);
    ASSERT_FALSE(server_.Run(cmd).IsError());
  }

  int64_t length(const std::string& stream = kDefaultStream) { return server_.Run({"XLEN", stream}).integer; }

  testing::TempDir dir_;
  RedisServer server_{dir_.path()};
};

TEST_F(RedisJournalTest, AppendTakeFinishKeepsEveryField) {
  auto j = open("a");
  ASSERT_TRUE(j);
  common::Result<std::vector<TaskId>> ids = j->Append(MakeTasks({"u1", "u2", "u3"}), "uid 1000");
  ASSERT_TRUE(ids) << ids.error().Text();
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_LT((*ids)[0], (*ids)[1]);
  EXPECT_LT((*ids)[1], (*ids)[2]);

  std::stop_source never;
  // No more than asked for: the rest waits for a daemon with free workers.
  common::Result<std::vector<Entry>> taken = j->Take(2, never.get_token());
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_THAT(URLs(*taken), ElementsAre("u1", "u2"));
  const Entry& e = taken->front();
  const process::Task want = MakeTask("u1");
  EXPECT_EQ(e.id, (*ids)[0]);
  EXPECT_EQ(e.task.JournalId, e.id);
  EXPECT_EQ(e.task.Tool, want.Tool);
  EXPECT_EQ(e.task.Args, want.Args);
  EXPECT_EQ(e.task.ArgList, want.ArgList);
  EXPECT_EQ(e.task.OutputDir, want.OutputDir);
  EXPECT_EQ(e.task.Proxy, want.Proxy);
  EXPECT_EQ(e.task.Delay, want.Delay);
  EXPECT_FALSE(e.task.LogOutput);
  EXPECT_TRUE(e.task.LogError);
  EXPECT_TRUE(e.task.NullInput);
  EXPECT_EQ(e.origin, "uid 1000");
  EXPECT_EQ(e.attempts, 1);

  common::Result<ClusterView> v = j->View();
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->length, 3);
  EXPECT_EQ(v->pending, 2);
  EXPECT_EQ(v->pendingBy, (std::map<std::string, int64_t>{{"a", 2}}));
  EXPECT_THAT(v->consumers, ElementsAre("a"));

  for (const Entry& t : *taken) ASSERT_TRUE(j->MarkFinished(t.id));
  v = j->View();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->length, 1);  // the entry nobody took yet
  EXPECT_EQ(v->pending, 0);
}

// `once` across daemons: a task joins the entry of its URL, tool and folder
// that waits or runs, is skipped after a success, runs again after a
// failure, and the successes remembered are bounded.
TEST_F(RedisJournalTest, OnceJoinsSkipsAndForgets) {
  auto a = open("a", kDefaultHistoryMax, 2);
  auto b = open("b", kDefaultHistoryMax, 2);
  ASSERT_TRUE(a && b);
  auto once = [](std::initializer_list<const char*> urls) {
    std::vector<process::Task> tasks = MakeTasks(urls);
    for (process::Task& t : tasks) t.Once = true;
    return tasks;
  };
  auto fates = [](const common::Result<std::vector<Appended>>& r) {
    std::vector<OnceFate> out;
    if (r) {
      for (const Appended& x : *r) out.push_back(x.fate);
    }
    return out;
  };
  using enum OnceFate;
  common::Result<std::vector<Appended>> first = a->AppendOnce(once({"u1", "u2", "u1"}), "uid 1");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_THAT(fates(first), ElementsAre(kQueued, kQueued, kJoined));
  EXPECT_EQ((*first)[2].id, (*first)[0].id);
  // Another daemon joins the entries while they wait; a task without once
  // and another folder are other tasks.
  std::vector<process::Task> mixed = once({"u1", "u1"});
  mixed[0].Once = false;
  mixed[1].OutputDir = "/srv/elsewhere";
  common::Result<std::vector<Appended>> second = b->AppendOnce(once({"u2"}), "uid 1");
  EXPECT_THAT(fates(second), ElementsAre(kJoined));
  EXPECT_EQ((*second)[0].id, (*first)[1].id);
  EXPECT_THAT(fates(b->AppendOnce(mixed, "uid 1")), ElementsAre(kQueued, kQueued));
  EXPECT_EQ(length(), 4);

  const process::Task u1 = MakeTask("u1");
  const process::Task u2 = MakeTask("u2");
  const Ending done{TaskState::kDone, 0, 0, ""};
  const Ending failed{TaskState::kFailed, 1, 0, "exit status 1"};
  ASSERT_TRUE(a->MarkEndedOnce((*first)[0].id, done, OnceKey(u1)));
  ASSERT_TRUE(a->MarkEndedOnce((*first)[1].id, failed, OnceKey(u2)));
  EXPECT_THAT(fates(b->AppendOnce(once({"u1", "u2"}), "uid 1")), ElementsAre(kSkipped, kQueued));

  // Parked or deleted by hand: nothing waits to be joined.
  common::Result<std::vector<Appended>> third = a->AppendOnce(once({"u3"}), "uid 1");
  ASSERT_TRUE(third);
  ASSERT_EQ(server_.Run({"XDEL", kDefaultStream, StreamIdOf((*third)[0].id)}).integer, 1);
  EXPECT_THAT(fates(a->AppendOnce(once({"u3"}), "uid 1")), ElementsAre(kQueued));

  // Two successes are remembered here: a third forgets the oldest.
  for (const char* url : {"u4", "u5"}) {
    common::Result<std::vector<Appended>> r = a->AppendOnce(once({url}), "uid 1");
    ASSERT_TRUE(r);
    ASSERT_TRUE(a->MarkEndedOnce((*r)[0].id, done, OnceKey(MakeTask(url))));
  }
  EXPECT_THAT(fates(a->AppendOnce(once({"u1", "u4", "u5"}), "uid 1")), ElementsAre(kQueued, kSkipped, kSkipped));
}

TEST_F(RedisJournalTest, TakeBlocksUntilAnAppendOrTheStop) {
  auto reader = open("a");
  auto writer = open("b");
  ASSERT_TRUE(reader && writer);
  std::stop_source stop;
  auto taken = std::async(std::launch::async, [&] { return reader->Take(10, stop.get_token()); });
  ASSERT_TRUE(writer->Append(MakeTasks({"late"}), "job 0"));
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  common::Result<std::vector<Entry>> got = taken.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(URLs(*got), ElementsAre("late"));

  // A stop ends a read that nothing would wake otherwise, and the next read
  // opens a fresh connection.
  auto stopped = std::async(std::launch::async, [&] { return reader->Take(10, stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  common::Result<std::vector<Entry>> none = stopped.get();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  std::stop_source fresh;
  ASSERT_TRUE(writer->Append(MakeTasks({"after"}), "job 0"));
  got = reader->Take(10, fresh.get_token());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(URLs(*got), ElementsAre("after"));
}

TEST_F(RedisJournalTest, StaleEntriesAreTakenOverAndFreshOnesAreNot) {
  auto dead = open("dead");
  auto live = open("live");
  ASSERT_TRUE(dead && live);
  ASSERT_TRUE(dead->Append(MakeTasks({"s1", "s2"}), "uid 1"));
  std::stop_source never;
  common::Result<std::vector<Entry>> held = dead->Take(2, never.get_token());
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 2u);

  // Idle for less than reclaim_after (2 s): not taken over.
  age("dead", *held, 1500);
  common::Result<RedisJournal::Claimed> claimed = live->ClaimStale(10, 3);
  ASSERT_TRUE(claimed) << claimed.error().Text();
  EXPECT_TRUE(claimed->entries.empty());

  // Idle long enough, but its owner refreshed one of them meanwhile.
  age("dead", *held, 60000);
  const TaskId second = (*held)[1].id;
  ASSERT_TRUE(dead->Refresh(std::span<const TaskId>(&second, 1)));
  claimed = live->ClaimStale(10, 3);
  ASSERT_TRUE(claimed) << claimed.error().Text();
  EXPECT_THAT(URLs(claimed->entries), ElementsAre("s1"));
  EXPECT_EQ(claimed->entries[0].attempts, 2);
  EXPECT_EQ(claimed->entries[0].task.ArgList, MakeTask("s1").ArgList);
  common::Result<ClusterView> v = live->View();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pendingBy, (std::map<std::string, int64_t>{{"dead", 1}, {"live", 1}}));
}

// A daemon cut off longer than reclaim_after comes back to find its entry
// taken over: its refresh says so and leaves the entry with its new owner.
TEST_F(RedisJournalTest, ARefreshNeverTakesBackAnEntryAnotherConsumerTookOver) {
  auto cut = open("cut");
  auto other = open("other");
  ASSERT_TRUE(cut && other);
  ASSERT_TRUE(cut->Append(MakeTasks({"p1", "p2"}), "uid 1"));
  std::stop_source never;
  common::Result<std::vector<Entry>> held = cut->Take(2, never.get_token());
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 2u);
  const std::vector<TaskId> ids = {(*held)[0].id, (*held)[1].id};

  common::Result<std::vector<TaskId>> lost = cut->Refresh(ids);
  ASSERT_TRUE(lost) << lost.error().Text();
  EXPECT_TRUE(lost->empty());

  age("cut", {(*held)[0]}, 60000);
  common::Result<RedisJournal::Claimed> claimed = other->ClaimStale(10, 3);
  ASSERT_TRUE(claimed) << claimed.error().Text();
  ASSERT_THAT(URLs(claimed->entries), ElementsAre("p1"));

  lost = cut->Refresh(ids);
  ASSERT_TRUE(lost) << lost.error().Text();
  EXPECT_THAT(*lost, ElementsAre(ids[0]));
  common::Result<ClusterView> v = other->View();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pendingBy, (std::map<std::string, int64_t>{{"cut", 1}, {"other", 1}}));

  // Finished by its new owner: gone for the old one too.
  ASSERT_TRUE(other->MarkFinished(ids[0]));
  lost = cut->Refresh(ids);
  ASSERT_TRUE(lost);
  EXPECT_THAT(*lost, ElementsAre(ids[0]));
}

TEST_F(RedisJournalTest, TasksDeliveredTooOftenAreParked) {
  auto a = open("a");
  auto b = open("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Append(MakeTasks({"flaky"}), "uid 1"));
  std::stop_source never;
  common::Result<std::vector<Entry>> held = a->Take(1, never.get_token());
  ASSERT_TRUE(held);
  // Delivered three times without ever finishing, then a fourth take-over.
  RedisJournal* owners[] = {b.get(), a.get(), b.get()};
  const char* names[] = {"a", "b", "a"};
  for (int i = 0; i < 3; ++i) {
    age(names[i], *held, 60000);
    common::Result<RedisJournal::Claimed> c = owners[i]->ClaimStale(10, 3);
    ASSERT_TRUE(c) << c.error().Text();
    if (i < 2) {
      ASSERT_EQ(c->entries.size(), 1u) << i;
      EXPECT_EQ(c->entries[0].attempts, i + 2);
    } else {
      EXPECT_TRUE(c->entries.empty());
      ASSERT_EQ(c->parked.size(), 1u);
      EXPECT_EQ(c->parked[0].task.URL, "flaky");
      EXPECT_EQ(c->parked[0].attempts, 4);
    }
  }
  EXPECT_EQ(length(), 0);
  EXPECT_EQ(length(FailedStream(kDefaultStream)), 1);
  common::Result<ClusterView> v = a->View();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pending, 0);
}

TEST_F(RedisJournalTest, AStartResumesItsOwnEntriesAndParksWornOnes) {
  {
    auto before = open("host");
    ASSERT_TRUE(before);
    ASSERT_TRUE(before->Append(MakeTasks({"r1", "r2", "r3"}), "uid 1"));
    std::stop_source never;
    common::Result<std::vector<Entry>> held = before->Take(3, never.get_token());
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 3u);
    // r2 has already been delivered three times.
    ASSERT_FALSE(server_.Run({"XCLAIM", kDefaultStream, kDefaultGroup, "host", "0", StreamIdOf((*held)[1].id),
                              "RETRYCOUNT", "3", "JUSTID"})
                     .IsError());
  }
  auto after = open("host");
  ASSERT_TRUE(after);
  common::Result<Reclaimed> r = after->Reclaim(3);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->unfinished, 2);
  EXPECT_THAT(URLs(r->failed), ElementsAre("r2"));
  EXPECT_EQ(length(FailedStream(kDefaultStream)), 1);

  common::Result<std::vector<Entry>> page = after->ListUnfinished(0, r->last, 1);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_THAT(URLs(*page), ElementsAre("r1"));
  EXPECT_EQ((*page)[0].attempts, 2);  // delivered again
  page = after->ListUnfinished((*page)[0].id, r->last, 10);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_THAT(URLs(*page), ElementsAre("r3"));
  page = after->ListUnfinished((*page)[0].id, r->last, 10);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->empty());
}

TEST_F(RedisJournalTest, AFiringIsClaimedOnce) {
  auto a = open("a");
  auto b = open("b");
  ASSERT_TRUE(a && b);
  common::Result<bool> first = a->ClaimOnce("brimfetch:tasks:firing:x:0:100", std::chrono::seconds(60));
  common::Result<bool> second = b->ClaimOnce("brimfetch:tasks:firing:x:0:100", std::chrono::seconds(60));
  common::Result<bool> next = b->ClaimOnce("brimfetch:tasks:firing:x:0:160", std::chrono::seconds(60));
  ASSERT_TRUE(first && second && next);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(*next);
  EXPECT_GT(server_.Run({"TTL", "brimfetch:tasks:firing:x:0:100"}).integer, 0);
}

TEST_F(RedisJournalTest, AnUnreachableServerIsAnErrorUntilItIsBack) {
  auto j = open("a");
  ASSERT_TRUE(j);
  ASSERT_TRUE(j->Append(MakeTasks({"before"}), "uid 1"));
  server_.Stop();
  common::Result<std::vector<TaskId>> down = j->Append(MakeTasks({"lost"}), "uid 1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(common::ErrorKind::kUnavailable)) << down.error().Text();
  EXPECT_FALSE(j->View());

  ASSERT_TRUE(server_.Start());
  // The pooled connections died with the server; fresh ones are opened.
  common::Result<std::vector<TaskId>> up = j->Append(MakeTasks({"after"}), "uid 1");
  ASSERT_TRUE(up) << up.error().Text();
  // Without persistence the restarted server lost the group too: the read
  // makes it again.
  std::stop_source never;
  common::Result<std::vector<Entry>> got = j->Take(10, never.get_token());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(URLs(*got), ElementsAre("after"));

  common::Result<std::unique_ptr<RedisJournal>> none = RedisJournal::Open([&] {
    RedisOptions o = j->Options();
    o.address.unixPath = dir_ / "missing.sock";
    return o;
  }());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(common::ErrorKind::kUnavailable)) << none.error().Text();
}

// The ids a listing gives, newest first.
std::vector<TaskId> Ids(const std::vector<Record>& records) {
  std::vector<TaskId> out;
  for (const Record& r : records) out.push_back(r.id);
  return out;
}

// A task's record follows it from the stream (waiting) through its start
// (running on its daemon) into the history, and a listing gives the
// cluster's tasks from both places, newest first, as the filter selects.
TEST_F(RedisJournalTest, RecordsFollowATaskAndTheListingMergesStreamAndHistory) {
  auto a = open("a");
  auto b = open("b");
  ASSERT_TRUE(a && b);
  common::Result<std::vector<TaskId>> ids = a->Append(MakeTasks({"https://x/1", "https://x/2", "https://y/3"}), "uid 7");
  ASSERT_TRUE(ids);
  const TaskId t1 = (*ids)[0], t2 = (*ids)[1], t3 = (*ids)[2];
  std::stop_source never;
  ASSERT_TRUE(a->Take(2, never.get_token()));

  common::Result<Begun> begun = a->Begin(t1);
  ASSERT_TRUE(begun) << begun.error().Text();
  EXPECT_EQ(*begun, Begun::kRun);
  // Held by a: b may not start it.
  EXPECT_EQ(b->Begin(t2).value(), Begun::kLost);
  common::Result<std::optional<Record>> r = b->GetTask(t1);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->state, TaskState::kRunning);
  EXPECT_EQ((*r)->daemon, "a");
  EXPECT_EQ((*r)->attempts, 1);
  EXPECT_EQ((*r)->url, "https://x/1");
  EXPECT_EQ((*r)->origin, "uid 7");
  EXPECT_TRUE((*r)->started.has_value());

  ASSERT_TRUE(a->MarkEnded(t1, Ending{TaskState::kFailed, 3, 0, "exit status 3"}));
  r = b->GetTask(t1);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->state, TaskState::kFailed);
  EXPECT_EQ((*r)->exitStatus, 3);
  EXPECT_EQ((*r)->reason, "exit status 3");
  EXPECT_EQ((*r)->daemon, "a");
  EXPECT_TRUE((*r)->ended.has_value());
  EXPECT_EQ(length(), 2);
  // Its stored task, to run it again, is whole.
  common::Result<std::optional<Entry>> stored = b->StoredTask(t1);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->task.ArgList, MakeTask("").ArgList);
  EXPECT_EQ((*stored)->task.Proxy, MakeTask("").Proxy);
  EXPECT_FALSE(b->GetTask(t3 + 1).value().has_value());

  struct Case {
    const char* name;
    TaskFilter filter;
    std::vector<TaskId> want;
  };
  auto filter = [](auto set) {
    TaskFilter f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"all", {}, {t3, t2, t1}},
      {"failed", filter([](TaskFilter& f) { f.state = TaskState::kFailed; }), {t1}},
      {"queued", filter([](TaskFilter& f) { f.state = TaskState::kQueued; }), {t3, t2}},
      {"url part", filter([](TaskFilter& f) { f.urlPart = "x/"; }), {t2, t1}},
      {"other origin", filter([](TaskFilter& f) { f.origin = "uid 8"; }), {}},
      {"before", filter([&](TaskFilter& f) { f.before = t3; }), {t2, t1}},
      {"limit", filter([](TaskFilter& f) { f.limit = 1; }), {t3}},
  };
  for (const Case& c : cases) {
    common::Result<Listing> got = b->ListPage(c.filter);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Ids(got->records), c.want) << c.name;
  }
}

// Pages walk the whole cluster once, in order, however many ids share a
// millisecond; the history keeps its bound, dropping the oldest records.
TEST_F(RedisJournalTest, PagesCoverEveryTaskOnceAndTheHistoryIsBounded) {
  auto a = open("a", 50);
  ASSERT_TRUE(a);
  std::vector<process::Task> tasks;
  for (int i = 0; i < 90; ++i) tasks.push_back(MakeTask("https://x/" + std::to_string(i)));
  common::Result<std::vector<TaskId>> ids = a->Append(tasks, "uid 7");
  ASSERT_TRUE(ids);
  std::stop_source never;
  common::Result<std::vector<Entry>> taken = a->Take(80, never.get_token());
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 80u);
  for (const Entry& e : *taken) {
    ASSERT_EQ(a->Begin(e.id).value(), Begun::kRun);
    ASSERT_TRUE(a->MarkEnded(e.id, Ending{}));
  }
  EXPECT_EQ(server_.Run({"ZCARD", "brimfetch:tasks:history"}).integer, 50);
  // The 30 oldest went with their records.
  EXPECT_FALSE(a->GetTask((*ids)[29]).value().has_value());
  EXPECT_TRUE(a->GetTask((*ids)[30]).value().has_value());
  EXPECT_EQ(server_.Run({"EXISTS", "brimfetch:tasks:task:" + StreamIdOf((*ids)[0])}).integer, 0);

  std::vector<TaskId> want(ids->begin() + 30, ids->end());
  std::reverse(want.begin(), want.end());
  std::vector<TaskId> seen;
  TaskFilter f;
  f.limit = 7;
  for (int page = 0; page < 100; ++page) {
    common::Result<Listing> got = a->ListPage(f);
    ASSERT_TRUE(got) << got.error().Text();
    for (const Record& rec : got->records) seen.push_back(rec.id);
    if (got->records.size() < f.limit) break;
    f.before = got->records.back().id;
  }
  EXPECT_EQ(seen, want);
}

// A waiting task is taken out for good; a running one's daemon is asked,
// and the request stays in its record: a daemon that takes the task over
// from a holder that never heard it ends it as cancelled.
TEST_F(RedisJournalTest, CancelsOfWaitingRunningEndedAndUnknownTasks) {
  auto a = open("a");
  auto b = open("b");
  ASSERT_TRUE(a && b);
  common::Result<std::vector<TaskId>> ids = a->Append(MakeTasks({"run", "wait"}), "uid 7");
  ASSERT_TRUE(ids);
  const TaskId run = (*ids)[0], wait = (*ids)[1];
  std::stop_source never;
  common::Result<std::vector<Entry>> held = a->Take(2, never.get_token());
  ASSERT_TRUE(held);
  ASSERT_EQ(a->Begin(run).value(), Begun::kRun);

  common::Result<Cancelled> c = b->Cancel(wait, "{}");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->what, Cancelled::What::kDone);
  EXPECT_EQ(length(), 1);
  EXPECT_EQ(b->GetTask(wait).value()->state, TaskState::kCancelled);
  // Its holder had it on the way to a worker: it never starts.
  EXPECT_EQ(a->Begin(wait).value(), Begun::kCancelled);
  EXPECT_EQ(b->Cancel(wait, "{}").value().what, Cancelled::What::kEnded);
  EXPECT_EQ(b->Cancel(wait + 1000, "{}").value().what, Cancelled::What::kUnknown);

  c = b->Cancel(run, "{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->what, Cancelled::What::kRunning);
  EXPECT_EQ(c->daemon, "a");
  EXPECT_EQ(c->heard, 0);
  const std::vector<TaskId> both = {run, wait};
  EXPECT_THAT(a->CancelRequested(both).value(), ElementsAre(run));

  age("a", {(*held)[0]}, 60000);
  common::Result<RedisJournal::Claimed> claimed = b->ClaimStale(10, 3);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->entries.size(), 1u);
  EXPECT_EQ(b->Begin(run).value(), Begun::kCancelled);
  EXPECT_EQ(b->GetTask(run).value()->state, TaskState::kCancelled);
  EXPECT_EQ(length(), 0);
}

// The pause is kept in its set and every change is announced, whole, on
// the control channel; a listener ends with its stop.
TEST_F(RedisJournalTest, PauseChangesAreKeptAndAnnounced) {
  auto a = open("a");
  ASSERT_TRUE(a);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> heard;
  bool subscribed = false;
  std::stop_source stop;
  std::thread listener([&] {
    common::Status st = a->Listen(
        {ControlChannel(kDefaultStream)},
        [&] {
          std::lock_guard l(mu);
          subscribed = true;
          cv.notify_all();
        },
        [&](const std::string& channel, const std::string& message) {
          std::lock_guard l(mu);
          heard.push_back(channel + " " + message);
          cv.notify_all();
        },
        stop.get_token());
    EXPECT_TRUE(st) << st.error().Text();
  });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return subscribed; }));
  }
  EXPECT_EQ(a->ChangePaused(true, "curl").value(), (std::set<std::string>{"curl"}));
  EXPECT_EQ(a->ChangePaused(true, kAllTools).value(), (std::set<std::string>{"*", "curl"}));
  EXPECT_EQ(a->ChangePaused(false, "curl").value(), (std::set<std::string>{"*"}));
  EXPECT_EQ(a->ChangePaused(false, kAllTools).value(), (std::set<std::string>{}));
  ASSERT_TRUE(a->ChangePaused(true, "wget"));
  EXPECT_EQ(a->Paused().value(), (std::set<std::string>{"wget"}));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return heard.size() == 5; }));
    const std::string c = ControlChannel(kDefaultStream) + " ";
    EXPECT_THAT(heard, ElementsAre(c + R"({"from":"a","paused":["curl"]})", ::testing::StartsWith(c),
                                   c + R"({"from":"a","paused":["*"]})", c + R"({"from":"a","paused":[]})",
                                   c + R"({"from":"a","paused":["wget"]})"));
  }
  stop.request_stop();
  listener.join();
}

}  // namespace
}  // namespace brimfetch::journal
