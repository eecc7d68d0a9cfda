/*
 * Keeps a task queue in a Redis stream that several daemons share through one consumer group, next
 * to a hash for each task that began or ended, a bounded history, a paused set and the bookkeeping
 * of `once` tasks. Prepare makes the group. A task then goes from Append to one daemon's Take, is
 * confirmed by Begin, kept from other daemons by Refresh and taken off the stream by MarkEnded.
 * Reclaim and ClaimStale handle deliveries that never finished, parking those tried too often in a
 * second stream. Steps that must not interleave run as Lua scripts or MULTI transactions.
 */
#include "journal/redis/redis_journal.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/quote.h"
#include "cron/duration.h"
#include "journal/stored.h"

namespace brimfetch::journal {
namespace {

using redis::Command;
using redis::Connection;
using redis::Reply;

constexpr std::chrono::milliseconds kConnectTimeout{2000};
// Bounds every short command, so a server that stopped answering turns into
// an error instead of a request held forever.
constexpr std::chrono::milliseconds kReadTimeout{5000};
// Caps the connections kept for reuse, not those open at once: under load more are opened, and
// giveBack lets the surplus close.
constexpr size_t kIdleConnections = 8;

// A TaskId packs the stream id's milliseconds above its sequence number.
constexpr int kSeqBits = 19;
// 2^19 = 524288 sequence numbers for each millisecond.
constexpr uint64_t kSeqLimit = uint64_t{1} << kSeqBits;
// 63 - 19 leaves 44 bits for the milliseconds, so a packed id stays under 2^63 and is never
// negative as a signed 64-bit number.
constexpr uint64_t kMsLimit = uint64_t{1} << (63 - kSeqBits);

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lenient on purpose of its callers' needs: text that is empty, not a number or out of range
// leaves 0, and anything after the leading digits is ignored, so "12ab" gives 12.
int64_t toInt(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Flat name and value pairs, as XADD and HSET take them. The number of elements is the same for
// each task (10 pairs, so 20), and the kAppendOnce script relies on that to cut its arguments into
// tasks. entryOf reads the same names back, so the two change together. accepted_ns is the clock
// at the time of this call.
Command taskFields(const process::Task& t, std::string_view origin) {
  return {"url",    t.URL,
          "tool",   t.Tool,
          "args",   t.Args,
          "arglist", EncodeArgList(t.ArgList),
          "folder", t.OutputDir,
          "proxy",  t.Proxy,
          "delay_ns", std::to_string(t.Delay.count()),
          "flags",  std::to_string(PackFlags(t)),
          "origin", std::string(origin),
          "accepted_ns", std::to_string(nowNanos())};
}

// The entry [id, [field, value, ...]] as a journal Entry; nullopt for an
// entry deleted while it was pending (its fields are nil).
std::optional<Entry> entryOf(const Reply& r) {
  if (r.elements.size() != 2 || r.elements[1].type != Reply::Type::kArray) return std::nullopt;
  // An id outside the range of a TaskId also gives nullopt, since nothing else here could name the
  // entry afterwards.
  common::Result<TaskId> id = TaskIdOf(r.elements[0].str);
  if (!id) return std::nullopt;
  Entry e;
  e.id = *id;
  e.task.JournalId = *id;
  const std::vector<Reply>& f = r.elements[1].elements;
  // Names not listed below are skipped, which lets entryOfHash pass a whole task record through
  // here, with its extra fields such as state and daemon. A trailing name without a value is
  // ignored.
  for (size_t i = 0; i + 1 < f.size(); i += 2) {
    const std::string& k = f[i].str;
    const std::string& v = f[i + 1].str;
    if (k == "url") e.task.URL = v;
    else if (k == "tool") e.task.Tool = v;
    else if (k == "args") e.task.Args = v;
    else if (k == "arglist") {
      e.task.ArgList = DecodeArgList(v);
      // What a daemon writes reads back whole; anything else would run
      // with part of its arguments.
      if (EncodeArgList(e.task.ArgList) != v && !(v.empty() && e.task.ArgList.empty())) {
        // The entry is still returned, with the reason in `malformed`, so the caller can tell a
        // damaged task from a deleted one and still knows its id.
        e.malformed = "its argument list is not a JSON array of UTF-8 strings";
      }
    }
    else if (k == "folder") e.task.OutputDir = v;
    else if (k == "proxy") e.task.Proxy = v;
    else if (k == "delay_ns") e.task.Delay = std::chrono::nanoseconds(toInt(v));
    else if (k == "flags") UnpackFlags(toInt(v), e.task);
    else if (k == "origin") e.origin = v;
    else if (k == "accepted_ns") {
      // Goes through duration_cast because the system clock's tick may be coarser than a
      // nanosecond, and then there is no implicit conversion.
      e.accepted = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(toInt(v))));
    }
  }
  return e;
}

// The entries of an XREADGROUP or XREAD reply: [[stream, [entry, ...]]].
// Ids of entries deleted meanwhile go to `gone`.
std::vector<Entry> entriesOfRead(const Reply& r, std::vector<std::string>* gone) {
  std::vector<Entry> out;
  // A read that was stopped or found nothing answers nil, which becomes an empty list and not an
  // error.
  if (r.type != Reply::Type::kArray) return out;
  for (const Reply& stream : r.elements) {
    if (stream.elements.size() != 2) continue;
    for (const Reply& item : stream.elements[1].elements) {
      if (std::optional<Entry> e = entryOf(item)) {
        out.push_back(std::move(*e));
      } else if (gone != nullptr && !item.elements.empty()) {
        gone->push_back(item.elements[0].str);
      }
    }
  }
  return out;
}

// Reads a reply's array of alternating names and values into a lookup.
const Reply* field(const Reply& flat, std::string_view name) {
  // Scans in order and returns the first match as a pointer into `flat`, so the reply has to
  // outlive the result. A missing name gives nullptr.
  for (size_t i = 0; i + 1 < flat.elements.size(); i += 2) {
    if (flat.elements[i].str == name) return &flat.elements[i + 1];
  }
  return nullptr;
}

// Searches the whole text, because Impl::run puts "redis <command>: " in front of the server's
// message.
bool isNoGroup(const common::Error& e) { return e.Text().find("NOGROUP") != std::string::npos; }

// The group or its stream went away under a command: a server restarted
// without its data, the stream deleted, the group destroyed. A blocked read
// learns of a deleted stream as UNBLOCKED.
bool lostGroup(const Reply& r) {
  // A raw reply still begins with the server's error code, so a prefix test is enough here, and
  // text that merely mentions the code further on does not match.
  return r.IsError() && (r.str.starts_with("NOGROUP") || r.str.starts_with("UNBLOCKED"));
}
bool lostGroup(const common::Error& e) {
  return isNoGroup(e) || e.Text().find("UNBLOCKED") != std::string::npos;
}

}  // namespace

// Packs "ms-seq" into one number, so comparing two task ids compares milliseconds first and
// sequence second, as Redis orders its stream. For example "5-3" becomes 5 * 524288 + 3 = 2621443.
// "0-0" is refused because 0 stands for "no id" in ListUnfinished and ListPage.
common::Result<TaskId> TaskIdOf(std::string_view streamId) {
  const size_t dash = streamId.find('-');
  uint64_t ms = 0;
  uint64_t seq = 0;
  // Accepts a part only if it is digits to its end: in "5-3-1" the second part is "3-1", parsing
  // stops at the dash, and the id is refused.
  auto parse = [](std::string_view s, uint64_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  if (dash == std::string_view::npos || !parse(streamId.substr(0, dash), ms) ||
      !parse(streamId.substr(dash + 1), seq) || ms >= kMsLimit || seq >= kSeqLimit || (ms == 0 && seq == 0)) {
    return common::Fail(fmt::format("stream id {} does not fit a task id", streamId),
                        common::ErrorKind::kInvalidArgument);
  }
  return static_cast<TaskId>((ms << kSeqBits) | seq);
}

// The inverse of TaskIdOf: 2621443 gives 2621443 >> 19 = 5 and the low 19 bits = 3, so "5-3". Ids
// sent to Redis and keys in the delivery maps are built here, and must match the server's spelling
// exactly.
std::string StreamIdOf(TaskId id) {
  const auto u = static_cast<uint64_t>(id);
  return fmt::format("{}-{}", u >> kSeqBits, u & (kSeqLimit - 1));
}

std::string FailedStream(const std::string& stream) { return stream + ":failed"; }
std::string ControlChannel(const std::string& stream) { return stream + ":control"; }
std::string EventsChannel(const std::string& stream) { return stream + ":events"; }
std::string PausedKey(const std::string& stream) { return stream + ":paused"; }

// Two tasks are the same `once` task when URL, tool and folder agree; arguments, proxy and flags
// do not count. Each part is preceded by its length so that parts cannot run into each other: "ab"
// then "c" gives "2:ab1:c", while "a" then "bc" gives "1:a2:bc".
std::string OnceKey(const process::Task& task) {
  std::string text;
  for (const std::string* f : {&task.URL, &task.Tool, &task.OutputDir}) text += std::to_string(f->size()) + ":" + *f;
  return common::SHAHash(text).substr(0, 32);
}

namespace {

// A hash from a task's key to the stream id of its live entry. The done key below is a sorted set
// of keys that succeeded, scored by the time of success.
std::string onceActive(const std::string& stream) { return stream + ":once:active"; }
std::string onceDone(const std::string& stream) { return stream + ":once:done"; }

// One submission with `once` tasks. ARGV: the number of field values per
// task, then per task its once flag, its key and its field values. A key's
// live entry is checked in the stream itself, so one deleted without its
// end being told (parked, removed by hand) is not joined.
constexpr const char* kAppendOnce = R"(
local per = tonumber(ARGV[1])
local out = {}
local fresh = {}
local i = 2
while i <= #ARGV do
  local once, key = ARGV[i], ARGV[i + 1]
  local fields = {}
  for k = i + 2, i + 1 + per do fields[#fields + 1] = ARGV[k] end
  i = i + 2 + per
  local fate, id = 'queued', ''
  if once == '1' then
    if fresh[key] then
      fate, id = 'joined', fresh[key]
    else
      local live = redis.call('HGET', KEYS[2], key)
      if live and #redis.call('XRANGE', KEYS[1], live, live) > 0 then
        fate, id = 'joined', live
      elseif redis.call('ZSCORE', KEYS[3], key) then
        fate = 'skipped'
      end
    end
  end
  if fate == 'queued' then
    id = redis.call('XADD', KEYS[1], '*', unpack(fields))
    if once == '1' then
      redis.call('HSET', KEYS[2], key, id)
      fresh[key] = id
    end
  end
  out[#out + 1] = {fate, id}
end
return out
)";

// The end of a `once` task. ARGV: key, stream id, 1 for a success, the
// milliseconds a success is remembered, the most keys remembered. Scores
// are the server's microseconds, so that the oldest success goes first.
constexpr const char* kFinishOnce = R"(
if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then redis.call('HDEL', KEYS[1], ARGV[1]) end
if ARGV[3] ~= '1' then
  redis.call('ZREM', KEYS[2], ARGV[1])
  return 0
end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
redis.call('ZADD', KEYS[2], string.format('%.0f', now), ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', '(' .. string.format('%.0f', now - tonumber(ARGV[4]) * 1000))
local over = redis.call('ZCARD', KEYS[2]) - tonumber(ARGV[5])
if over > 0 then redis.call('ZREMRANGEBYRANK', KEYS[2], 0, over - 1) end
return 1
)";

}  // namespace

// Checks the settings in turn and stops at the first bad one, returning the name of that setting
// with the error. Settings left empty take a default, and the only outside check is whether the CA
// file can be read; the server is not contacted.
tl::expected<RedisOptions, BadSetting> ParseQueueOptions(const config::QueueConfig& queue, const std::string& host) {
  auto bad = [](std::string key, common::Error err) { return tl::unexpected(BadSetting{std::move(key), std::move(err)}); };
  RedisOptions o;
  // The masked form is for messages and for the journal's description. The connection uses
  // `address`, parsed from the unmasked setting.
  o.url = redis::MaskPassword(queue.Redis);
  common::Result<redis::Address> address = redis::ParseAddress(queue.Redis);
  if (!address) return bad("queue.redis", std::move(address.error()));
  o.address = std::move(*address);
  if (!queue.CaFile.empty()) {
    if (!o.address.tls) {
      return bad("queue.ca_file",
                 common::Error("queue.ca_file: only a rediss:// server is verified against it; queue.redis is " +
                                   common::Quote(o.url),
                               common::ErrorKind::kInvalidArgument));
    }
    // Tested while the settings are read, so an unreadable file is reported under its own setting
    // and not later as a failed connection. errno has to be used before another call can change
    // it.
    if (::access(queue.CaFile.c_str(), R_OK) != 0) {
      return bad("queue.ca_file", common::Error::FromErrno(errno, "queue.ca_file", queue.CaFile));
    }
    o.address.caFile = queue.CaFile;
  }
  o.stream = queue.Stream.empty() ? kDefaultStream : queue.Stream;
  o.group = queue.Group.empty() ? kDefaultGroup : queue.Group;
  // The group tells holders apart by this name alone: Begin and Refresh compare it, and
  // ListUnfinished and Reclaim read what is pending under it. Two daemons with the same name would
  // therefore count each other's tasks as their own.
  o.consumer = queue.Consumer.empty() ? host : queue.Consumer;
  if (o.consumer.empty()) {
    return bad("queue.consumer", common::Error("queue.consumer: no name given and no host name known"));
  }
  if (!queue.ReclaimAfter.empty()) {
    common::Result<std::chrono::nanoseconds> d = cron::ParseDuration(queue.ReclaimAfter);
    if (!d) return bad("queue.reclaim_after", common::Error::Wrap("queue.reclaim_after: ", std::move(d.error())));
    // The comparison is made in nanoseconds, before the cast below cuts to whole milliseconds, so
    // the value stored is at least 1000.
    if (*d < std::chrono::seconds(1)) {
      return bad("queue.reclaim_after",
                 common::Error(fmt::format("queue.reclaim_after: {} is under the least of 1s", queue.ReclaimAfter),
                               common::ErrorKind::kInvalidArgument));
    }
    o.reclaimAfter = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }
  return o;
}

// The same parsing for callers that need only the error and not which setting it belongs to.
common::Result<RedisOptions> QueueOptions(const config::QueueConfig& queue, const std::string& host) {
  auto o = ParseQueueOptions(queue, host);
  if (!o) return common::Fail(std::move(o.error().error));
  return std::move(*o);
}

// Short commands share a few idle connections; each blocking read has a
// connection of its own that another thread can interrupt.
class RedisJournal::Impl {
 public:
  explicit Impl(RedisOptions o) : o_(std::move(o)) {}

  // Commands outside a transaction are safe to send again: one that found
  // the group gone is, once the group is back.
  common::Result<std::vector<Reply>> pipeline(const std::vector<Command>& cmds) {
    common::Result<std::vector<Reply>> replies = pipelineOnce(cmds);
    // Only the top-level replies are looked at. Errors of commands inside MULTI arrive nested in
    // the reply to EXEC, so they do not trigger a second send of the transaction.
    if (!replies || !std::any_of(replies->begin(), replies->end(), [](const Reply& r) { return lostGroup(r); })) {
      return replies;
    }
    if (common::Status st = regroup(); !st) return common::Fail(std::move(st.error()));
    // Tried once more and no further: if the group is lost again in between, the error reply goes
    // to the caller as it is.
    return pipelineOnce(cmds);
  }

  // Borrows a connection for the whole round trip, so two threads never mix their replies on one.
  // The pool's lock is not held while waiting for the server.
  common::Result<std::vector<Reply>> pipelineOnce(const std::vector<Command>& cmds) {
    common::Result<std::unique_ptr<Connection>> conn = lease();
    if (!conn) return common::Fail(std::move(conn.error()));
    common::Result<std::vector<Reply>> replies = (*conn)->Pipeline(cmds);
    // Returned after a failure too; giveBack drops the connection if it broke.
    giveBack(std::move(*conn));
    return replies;
  }

  // Sends one command and turns an error reply into a failed Result, which pipeline leaves to its
  // caller. The "redis <command>: " prefix is why isNoGroup searches inside the text.
  common::Result<Reply> run(const Command& cmd) {
    common::Result<std::vector<Reply>> r = pipeline({cmd});
    if (!r) return common::Fail(std::move(r.error()));
    Reply& reply = r->front();
    if (reply.IsError()) return common::Fail(fmt::format("redis {}: {}", cmd.front(), reply.str));
    return std::move(reply);
  }

  // Creates the group (and the stream) when missing; reading from the
  // start, so entries added before the group existed are delivered too.
  // True when this call created it.
  common::Result<bool> ensureGroup() {
    // Uses pipelineOnce because pipeline itself ends up here through regroup when the group is
    // missing, and the two could otherwise call each other without end.
    common::Result<std::vector<Reply>> r = pipelineOnce({{"XGROUP", "CREATE", o_.stream, o_.group, "0", "MKSTREAM"}});
    if (!r) return common::Fail(std::move(r.error()));
    const Reply& reply = r->front();
    if (!reply.IsError()) return true;
    // The server's answer when the group already exists, which is as good as having made it.
    if (reply.str.starts_with("BUSYGROUP")) return false;
    return common::Fail("redis XGROUP: " + reply.str);
  }

  // Makes the group again after the server lost it. Whichever daemon of the
  // cluster makes it says so, once; the others find it there.
  common::Status regroup() {
    common::Result<bool> made = ensureGroup();
    if (!made) return common::Fail(std::move(made.error()));
    if (*made) {
      common::log::Warn("the shared queue's group was gone (a server restarted empty, the stream deleted or the group "
                        "destroyed); made it again",
                        {{"stream", o_.stream}, {"group", o_.group}});
    }
    return {};
  }

  // A command that blocks on the server, ended early by `stop`. Nil when
  // stopped.
  struct Blocking {
    // Guards `active` alone. The thread that requests the stop reaches the connection only through
    // that pointer, while the reader owns `conn` and replaces it without the lock at times when
    // `active` is null.
    common::Mutex mu;
    Connection* active GUARDED_BY(mu) = nullptr;
    std::unique_ptr<Connection> conn;  // touched by the reading thread only
  };
  // Runs one command that may wait without limit. A nil reply with no error can mean "stopped", so
  // callers treat it as an empty result. One thread at a time may use a given Blocking, which is
  // why taking, watching and listening each have their own.
  common::Result<Reply> blocking(Blocking& b, const Command& cmd, const std::stop_token& stop) {
    if (b.conn == nullptr || b.conn->Broken()) {
      b.conn.reset();
      // Passes 0 as the read timeout in place of kReadTimeout, since these commands use BLOCK 0
      // and may rightly wait longer than 5 seconds.
      common::Result<std::unique_ptr<Connection>> opened =
          Connection::Open(o_.address, kConnectTimeout, std::chrono::milliseconds(0));
      if (!opened) return common::Fail(std::move(opened.error()));
      b.conn = std::move(*opened);
    }
    {
      common::MutexLock lock(b.mu);
      // Testing for the stop and setting `active` happen under one lock. A stop made before this
      // point returns without sending anything; a later one finds the pointer set.
      if (stop.stop_requested()) return Reply{};
      b.active = b.conn.get();
    }
    common::Result<Reply> r;
    {
      // If the stop was already requested, the constructor runs the callback at once, so a stop
      // between the lock above and this line is not lost. The destructor waits for a callback
      // running on another thread, so b.mu must not be held when this scope ends, or the two would
      // deadlock.
      std::stop_callback interrupt(stop, [&b] {
        common::MutexLock lock(b.mu);
        if (b.active != nullptr) b.active->Interrupt();
      });
      r = b.conn->Run(cmd);
    }
    {
      common::MutexLock lock(b.mu);
      // Cleared after the callback is gone, so no pointer to the connection remains when a later
      // call resets it.
      b.active = nullptr;
    }
    // An interrupted read fails, and that failure is reported as a plain stop. A reply that
    // arrived just before the stop is dropped too; entries it delivered stay pending for this
    // consumer, where ListUnfinished finds them.
    if (stop.stop_requested()) return Reply{};
    return r;
  }

  // Moves entries to the failed stream and out of the group, in one
  // transaction; `reason`, when given, goes with each.
  common::Status park(const std::vector<Entry>& entries, const std::string& reason = "") {
    if (entries.empty()) return {};
    std::vector<Command> cmds{{"MULTI"}};
    for (const Entry& e : entries) {
      // The failed stream gives the entry a new id of its own, so the id it had in the queue is
      // kept as a field, with the number of attempts.
      Command c{"XADD", FailedStream(o_.stream), "*", "id", StreamIdOf(e.id), "attempts", std::to_string(e.attempts)};
      if (!reason.empty()) {
        c.push_back("reason");
        c.push_back(reason);
      }
      Command f = taskFields(e.task, e.origin);
      c.insert(c.end(), f.begin(), f.end());
      cmds.push_back(std::move(c));
      // XACK takes the entry off the group's pending list and XDEL takes it out of the stream.
      // Both are needed: after XDEL alone the id would remain pending with nothing behind it.
      cmds.push_back({"XACK", o_.stream, o_.group, StreamIdOf(e.id)});
      cmds.push_back({"XDEL", o_.stream, StreamIdOf(e.id)});
    }
    cmds.push_back({"EXEC"});
    common::Result<std::vector<Reply>> r = pipeline(cmds);
    if (!r) return common::Fail(std::move(r.error()));
    // The last reply is EXEC's: an array when the transaction ran, nil or an error when it did
    // not.
    if (r->back().type != Reply::Type::kArray) return common::Fail("redis EXEC: parking failed tasks was aborted");
    return {};
  }

  const RedisOptions o_;
  Blocking take_;
  Blocking watch_;
  Blocking listen_;
  // XAUTOCLAIM looks at a limited number of entries per call and answers where to go on. Keeping
  // that place lets successive calls walk the whole pending list; "0-0" means from its start.
  std::string claimCursor_ = "0-0";  // XAUTOCLAIM's place; ClaimStale's caller only

 private:
  // Hands out the connection returned last and discards idle ones whose server has gone, so a
  // command after a server restart does not fail on a stale connection. A new one is opened after
  // the lock is released, so a slow connect does not hold up other threads.
  common::Result<std::unique_ptr<Connection>> lease() {
    {
      common::MutexLock lock(mu_);
      while (!idle_.empty()) {
        std::unique_ptr<Connection> c = std::move(idle_.back());
        idle_.pop_back();
        if (alive(*c)) return c;
      }
    }
    return Connection::Open(o_.address, kConnectTimeout, kReadTimeout);
  }

  void giveBack(std::unique_ptr<Connection> c) {
    if (c->Broken()) return;
    common::MutexLock lock(mu_);
    // Beyond the cap the connection is not stored, and it closes as `c` goes out of scope.
    if (idle_.size() < kIdleConnections) idle_.push_back(std::move(c));
  }

  // An idle connection never has anything to read: anything there is the
  // end of the stream or an error, so the server has gone (a restart).
  static bool alive(Connection& c) { return !c.Broken() && !c.Readable(); }

  common::Mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
};

// where_ is built from options_, since `options` has been moved from by then. Members are
// initialised in the order of their declaration, so options_ has to be declared before where_.
RedisJournal::RedisJournal(std::unique_ptr<Impl> impl, RedisOptions options)
    : impl_(std::move(impl)),
      options_(std::move(options)),
      where_(fmt::format("{} stream {}", options_.url, options_.stream)) {}

RedisJournal::~RedisJournal() = default;

// Builds the journal without contacting the server; Prepare does that. Impl gets a copy of the
// options and the journal keeps the original.
std::unique_ptr<RedisJournal> RedisJournal::New(RedisOptions options) {
  auto impl = std::make_unique<Impl>(options);
  return std::unique_ptr<RedisJournal>(new RedisJournal(std::move(impl), std::move(options)));
}

common::Result<std::unique_ptr<RedisJournal>> RedisJournal::Open(RedisOptions options) {
  std::unique_ptr<RedisJournal> j = New(std::move(options));
  if (common::Status st = j->Prepare(); !st) return common::Fail(std::move(st.error()));
  return j;
}

common::Status RedisJournal::Prepare() {
  common::Result<bool> made = impl_->ensureGroup();
  if (!made) return common::Fail(std::move(made.error()));
  return {};
}

// Adds the tasks in one transaction, so readers see all of them or none yet, and returns their ids
// in the order of `tasks`.
common::Result<std::vector<TaskId>> RedisJournal::Append(std::span<const process::Task> tasks,
                                                        std::string_view origin) {
  // Without tasks there would be an empty transaction to send, so the answer is given here.
  if (tasks.empty()) return std::vector<TaskId>{};
  std::vector<Command> cmds;
  cmds.reserve(tasks.size() + 2);
  cmds.push_back({"MULTI"});
  for (const process::Task& t : tasks) {
    Command c{"XADD", options_.stream, "*"};
    Command f = taskFields(t, origin);
    c.insert(c.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
    cmds.push_back(std::move(c));
  }
  cmds.push_back({"EXEC"});
  common::Result<std::vector<Reply>> replies = impl_->pipeline(cmds);
  if (!replies) return common::Fail(std::move(replies.error()));
  // MULTI and each XADD get a top-level reply of their own first; the ids are in EXEC's array. For
  // 3 tasks there are 5 replies, and the last holds 3 elements.
  const Reply& exec = replies->back();
  if (exec.type != Reply::Type::kArray || exec.elements.size() != tasks.size()) {
    return common::Fail(fmt::format("redis EXEC: {}", exec.IsError() ? exec.str : "the transaction was aborted"));
  }
  std::vector<TaskId> ids;
  ids.reserve(tasks.size());
  for (const Reply& r : exec.elements) {
    if (r.IsError()) return common::Fail("redis XADD: " + r.str);
    common::Result<TaskId> id = TaskIdOf(r.str);
    if (!id) return common::Fail(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

// Looking for an earlier copy and adding the task happen in one script, so two daemons submitting
// the same `once` task at the same moment cannot both queue it. A copy still in the stream is
// joined, a key remembered as succeeded is skipped, and the rest is queued. Tasks without the flag
// are queued unconditionally. Results come in the order of `tasks`.
common::Result<std::vector<Appended>> RedisJournal::AppendOnce(std::span<const process::Task> tasks,
                                                               std::string_view origin) {
  std::vector<Appended> out;
  if (tasks.empty()) return out;
  // The empty string at the end holds the place of ARGV[1], the number of field values per task,
  // which is known only after taskFields has run.
  Command c{"EVAL", kAppendOnce, "3", options_.stream, onceActive(options_.stream), onceDone(options_.stream), ""};
  size_t per = 0;
  for (const process::Task& t : tasks) {
    Command f = taskFields(t, origin);
    per = f.size();
    c.push_back(t.Once ? "1" : "0");
    c.push_back(t.Once ? OnceKey(t) : "");
    c.insert(c.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
  }
  // Index 6 follows EVAL, the script, "3" and the three keys. With 20 values per task the script
  // moves on by 22 arguments each time: flag, key and values.
  c[6] = std::to_string(per);
  common::Result<Reply> r = impl_->run(c);
  if (!r) return common::Fail(std::move(r.error()));
  if (r->elements.size() != tasks.size()) return common::Fail("redis EVAL: a once submission got a short answer");
  out.reserve(tasks.size());
  for (const Reply& item : r->elements) {
    if (item.elements.size() != 2) return common::Fail("redis EVAL: a once submission got an odd answer");
    Appended a;
    const std::string& fate = item.elements[0].str;
    a.fate = fate == "joined" ? OnceFate::kJoined : fate == "skipped" ? OnceFate::kSkipped : OnceFate::kQueued;
    // A skipped task has no stream id; the script answers an empty string, which TaskIdOf would
    // refuse.
    if (a.fate != OnceFate::kSkipped) {
      common::Result<TaskId> id = TaskIdOf(item.elements[1].str);
      if (!id) return common::Fail(std::move(id.error()));
      a.id = *id;
    }
    out.push_back(a);
  }
  return out;
}

// Nothing to write: delivery by XREADGROUP already marks the entry as pending for this consumer,
// and Begin stores the running state.
common::Status RedisJournal::MarkStarted(TaskId) { return {}; }

// Takes the entry out of the group and the stream without writing a record or history; MarkEnded
// is the variant that does. Repeating it does no harm, since both commands answer 0 for an entry
// that is gone.
common::Status RedisJournal::MarkFinished(TaskId id) {
  const std::string sid = StreamIdOf(id);
  common::Result<std::vector<Reply>> r =
      impl_->pipeline({{"XACK", options_.stream, options_.group, sid}, {"XDEL", options_.stream, sid}});
  if (!r) return common::Fail(std::move(r.error()));
  for (const Reply& reply : *r) {
    if (reply.IsError()) return common::Fail("redis XACK: " + reply.str);
  }
  return {};
}

namespace {

struct PendingInfo {
  std::string id;
  std::string consumer;
  int64_t deliveries = 0;
};

std::vector<PendingInfo> pendingOf(const Reply& r) {
  std::vector<PendingInfo> out;
  for (const Reply& item : r.elements) {
    // A row is id, consumer, idle time in milliseconds and delivery count. The idle time at index
    // 2 is not used.
    if (item.elements.size() < 4) continue;
    out.push_back({item.elements[0].str, item.elements[1].str, item.elements[3].integer});
  }
  return out;
}

}  // namespace

// Reads back what this consumer was given and has not finished, for ids after `after` and, unless
// `through` is 0, up to `through`. Entries that were deleted or lie above `through` count against
// `limit` on the server, so a page can hold fewer than `limit` entries while more are pending.
common::Result<std::vector<Entry>> RedisJournal::ListUnfinished(TaskId after, TaskId through, size_t limit) {
  const std::string start = after == 0 ? "0" : StreamIdOf(after);
  // An id in place of ">" makes XREADGROUP read this consumer's own pending entries and no new
  // ones. Its start is already exclusive, whereas XPENDING needs the "(". XPENDING comes second,
  // so the counts are those that hold after the read.
  common::Result<std::vector<Reply>> r = impl_->pipeline(
      {{"XREADGROUP", "GROUP", options_.group, options_.consumer, "COUNT", std::to_string(limit), "STREAMS",
        options_.stream, start},
       {"XPENDING", options_.stream, options_.group, "(" + start, through == 0 ? "+" : StreamIdOf(through),
        std::to_string(limit), options_.consumer}});
  if (!r) return common::Fail(std::move(r.error()));
  if ((*r)[0].IsError()) return common::Fail("redis XREADGROUP: " + (*r)[0].str);
  std::vector<std::string> gone;
  std::vector<Entry> entries = entriesOfRead((*r)[0], &gone);
  std::map<std::string, int64_t> deliveries;
  for (const PendingInfo& p : pendingOf((*r)[1])) deliveries[p.id] = p.deliveries;
  // XREADGROUP has no upper bound to give, so the entries beyond `through` are removed here.
  std::erase_if(entries, [through](const Entry& e) { return through != 0 && e.id > through; });
  for (Entry& e : entries) e.attempts = deliveries[StreamIdOf(e.id)];
  // Deleted while this consumer held them: nothing left to run.
  for (const std::string& id : gone) (void)impl_->run({"XACK", options_.stream, options_.group, id});
  return entries;
}

// Walks this consumer's pending entries, counts those with attempts left and parks the others.
// `last` ends as the highest id still to run, which can serve as the `through` of ListUnfinished.
common::Result<Reclaimed> RedisJournal::Reclaim(int64_t maxAttempts) {
  Reclaimed out;
  std::string start = "-";
  std::vector<Entry> parked;
  for (;;) {
    common::Result<Reply> page =
        impl_->run({"XPENDING", options_.stream, options_.group, start, "+", "1000", options_.consumer});
    // No group means nothing was ever delivered to this consumer that is still pending, so the
    // empty result is the right answer.
    if (!page && isNoGroup(page.error())) return out;
    if (!page) return common::Fail(std::move(page.error()));
    std::vector<PendingInfo> infos = pendingOf(*page);
    if (infos.empty()) break;
    for (const PendingInfo& p : infos) {
      common::Result<TaskId> id = TaskIdOf(p.id);
      if (!id) continue;
      // With maxAttempts 3, an entry delivered once or twice stays, and one delivered 3 times is
      // parked.
      if (p.deliveries < maxAttempts) {
        ++out.unfinished;
        out.last = std::max(out.last, *id);
        continue;
      }
      // XPENDING tells ids and counts but not the fields, so the task is read from the stream. An
      // empty range means the entry was deleted, and there is nothing to park.
      common::Result<Reply> range = impl_->run({"XRANGE", options_.stream, p.id, p.id});
      if (!range) return common::Fail(std::move(range.error()));
      if (range->elements.empty()) continue;
      if (std::optional<Entry> e = entryOf(range->elements[0])) {
        e->attempts = p.deliveries;
        parked.push_back(std::move(*e));
      }
    }
    // The "(" excludes the last id seen, so the next page starts after it. Without it that entry
    // would come back on each page and the loop would not end.
    start = "(" + infos.back().id;
  }
  // Parking waits until the walk is over, and `failed` is filled only once the transaction went
  // through, so the caller is not told of entries that are still in the queue.
  if (common::Status st = impl_->park(parked); !st) return common::Fail(std::move(st.error()));
  out.failed = std::move(parked);
  return out;
}

// Waits without limit for entries that no consumer has been given yet (">"). A stop gives an empty
// list, so the caller has to look at its stop token to tell the end from an empty result.
common::Result<std::vector<Entry>> RedisJournal::Take(size_t limit, const std::stop_token& stop) {
  const Command cmd{"XREADGROUP", "GROUP", options_.group, options_.consumer, "COUNT", std::to_string(limit),
                    "BLOCK", "0", "STREAMS", options_.stream, ">"};
  common::Result<Reply> r = impl_->blocking(impl_->take_, cmd, stop);
  // Blocking reads bypass pipeline and its recovery, so a lost group is made again here, with one
  // further try.
  if (!r && lostGroup(r.error())) {
    if (common::Status st = impl_->regroup(); !st) return common::Fail(std::move(st.error()));
    r = impl_->blocking(impl_->take_, cmd, stop);
  }
  if (!r) return common::Fail(std::move(r.error()));
  std::vector<Entry> entries = entriesOfRead(*r, nullptr);
  // ">" yields first deliveries only, so the count is known without asking XPENDING.
  for (Entry& e : entries) e.attempts = 1;
  return entries;
}

// Refreshes each entry the consumer still holds, atomically with the look at
// who holds it: an XCLAIM alone would take back an entry another daemon took
// over while this one was cut off, and both would run it.
constexpr const char* kRefreshOwn = R"(
local lost = {}
for i = 3, #ARGV do
  local p = redis.call('XPENDING', KEYS[1], ARGV[1], ARGV[i], ARGV[i], 1)
  if p[1] ~= nil and p[1][2] == ARGV[2] then
    redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[2], 0, ARGV[i], 'JUSTID')
  else
    lost[#lost + 1] = ARGV[i]
  end
end
return lost
)";

// Resets the idle time of each task this consumer still holds and returns those it no longer does.
// The script's XCLAIM with JUSTID leaves the delivery count alone, so refreshing does not use up
// attempts. It has to be called more often than reclaimAfter, or ClaimStale on another daemon will
// take a task that is still running.
common::Result<std::vector<TaskId>> RedisJournal::Refresh(std::span<const TaskId> ids) {
  std::vector<TaskId> lost;
  if (ids.empty()) return lost;
  // ARGV is the group, the consumer and then the ids, which is why the script's loop starts at 3.
  Command c{"EVAL", kRefreshOwn, "1", options_.stream, options_.group, options_.consumer};
  for (TaskId id : ids) c.push_back(StreamIdOf(id));
  common::Result<Reply> r = impl_->run(c);
  if (!r) return common::Fail(std::move(r.error()));
  for (const Reply& id : r->elements) {
    if (common::Result<TaskId> t = TaskIdOf(id.str)) lost.push_back(*t);
  }
  return lost;
}

// Takes over entries that have been pending for at least reclaimAfter, from whichever consumer
// held them. Those with attempts left go to `entries`; the others are parked and returned in
// `parked`.
common::Result<RedisJournal::Claimed> RedisJournal::ClaimStale(size_t limit, int64_t maxAttempts) {
  Claimed out;
  common::Result<Reply> r =
      impl_->run({"XAUTOCLAIM", options_.stream, options_.group, options_.consumer,
                  std::to_string(options_.reclaimAfter.count()), impl_->claimCursor_, "COUNT", std::to_string(limit)});
  if (!r) return common::Fail(std::move(r.error()));
  if (r->elements.size() < 2) return out;
  // When the scan reached the end the server answers "0-0", so the next call begins again from the
  // oldest entry.
  impl_->claimCursor_ = r->elements[0].str;
  std::vector<Entry> entries;
  for (const Reply& item : r->elements[1].elements) {
    if (std::optional<Entry> e = entryOf(item)) entries.push_back(std::move(*e));
  }
  if (entries.empty()) return out;
  // XAUTOCLAIM does not tell delivery counts, so they are read for the span from the first to the
  // last claimed id. This consumer may hold other entries inside that span, and these use up
  // XPENDING's count as well, hence the generous margin.
  common::Result<Reply> pending =
      impl_->run({"XPENDING", options_.stream, options_.group, StreamIdOf(entries.front().id),
                  StreamIdOf(entries.back().id), std::to_string(entries.size() + 10000), options_.consumer});
  if (!pending) return common::Fail(std::move(pending.error()));
  std::map<std::string, int64_t> deliveries;
  for (const PendingInfo& p : pendingOf(*pending)) deliveries[p.id] = p.deliveries;
  for (Entry& e : entries) {
    e.attempts = deliveries[StreamIdOf(e.id)];
    // Each earlier delivery ended without the task finishing.
    (e.attempts - 1 >= maxAttempts ? out.parked : out.entries).push_back(std::move(e));
  }
  if (common::Status st = impl_->park(out.parked); !st) return common::Fail(std::move(st.error()));
  return out;
}

// Parks an entry the caller will not run, with the reason stored beside it in the failed stream.
common::Status RedisJournal::Refuse(const Entry& entry, const std::string& reason) {
  return impl_->park({entry}, reason);
}

// Gathers the figures in one round trip. A part the server answers with an error keeps its default
// values and does not fail the whole view.
common::Result<ClusterView> RedisJournal::View() {
  common::Result<std::vector<Reply>> r = impl_->pipeline({{"XINFO", "STREAM", options_.stream},
                                                          {"XPENDING", options_.stream, options_.group},
                                                          {"XINFO", "CONSUMERS", options_.stream, options_.group}});
  if (!r) return common::Fail(std::move(r.error()));
  ClusterView v;
  const Reply& info = (*r)[0];
  if (!info.IsError()) {
    if (const Reply* len = field(info, "length")) v.length = len->integer;
    if (const Reply* last = field(info, "last-generated-id")) v.lastId = last->str;
  }
  const Reply& summary = (*r)[1];
  if (summary.type == Reply::Type::kArray && !summary.elements.empty()) {
    v.pending = summary.elements[0].integer;
    if (summary.elements.size() >= 4) {
      // The fourth element lists [consumer, count] pairs. These counts come as text, unlike the
      // total, hence toInt. With nothing pending it is nil, so the loop does not run.
      for (const Reply& c : summary.elements[3].elements) {
        if (c.elements.size() == 2) v.pendingBy[c.elements[0].str] = toInt(c.elements[1].str);
      }
    }
  }
  for (const Reply& c : (*r)[2].elements) {
    if (const Reply* name = field(c, "name")) v.consumers.push_back(name->str);
  }
  return v;
}

// Watches with plain XREAD, outside the group, so looking does not deliver the entry to anyone. It
// returns at once if the stream already holds something after `lastId`, and a stop also returns
// success. An empty `lastId`, as View gives when there is no stream, watches from the beginning.
common::Status RedisJournal::WaitForAppend(const std::string& lastId, const std::stop_token& stop) {
  common::Result<Reply> r = impl_->blocking(
      impl_->watch_, {"XREAD", "COUNT", "1", "BLOCK", "0", "STREAMS", options_.stream, lastId.empty() ? "0-0" : lastId},
      stop);
  if (!r) return common::Fail(std::move(r.error()));
  return {};
}

common::Result<bool> RedisJournal::ClaimOnce(const std::string& key, std::chrono::seconds ttl) {
  // NX sets the key only when it is absent, and the server answers nil otherwise, so one caller
  // wins until the time runs out. `ttl` must be above 0, because Redis refuses an expiry of 0. The
  // key is used as given, without the stream's name in front.
  common::Result<Reply> r = impl_->run({"SET", key, "1", "NX", "EX", std::to_string(ttl.count())});
  if (!r) return common::Fail(std::move(r.error()));
  return !r->IsNil();
}

namespace {

// The scripts build the same names as prefix .. ':task:' .. id and prefix .. ':history', with the
// stream's name as prefix, so both spellings have to change together.
std::string taskKey(const std::string& stream, const std::string& sid) { return stream + ":task:" + sid; }
std::string historyKey(const std::string& stream) { return stream + ":history"; }

std::optional<std::chrono::system_clock::time_point> timeOfNanos(const Reply* r) {
  if (r == nullptr || r->str.empty()) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(toInt(r->str))));
}

// The stored task of a record (the entry's fields, which the record copies).
std::optional<Entry> entryOfHash(const std::string& sid, const Reply& hash) {
  if (hash.type != Reply::Type::kArray || hash.elements.empty()) return std::nullopt;
  Reply item;
  item.type = Reply::Type::kArray;
  item.elements.push_back(Reply{Reply::Type::kString, sid, 0, {}});
  item.elements.push_back(hash);
  return entryOf(item);
}

Record recordOfEntry(const Entry& e) {
  Record r;
  r.id = e.id;
  r.url = e.task.URL;
  r.tool = e.task.Tool;
  r.folder = e.task.OutputDir;
  r.origin = e.origin;
  r.priority = e.task.Priority;
  r.queued = e.accepted;
  return r;
}

// A task's record from its hash; nullopt when it holds none (trimmed).
std::optional<Record> recordOfHash(TaskId id, const Reply& hash) {
  // Begin and the ending scripts write the state, so a hash without it is no record, and an absent
  // key reads as an empty list and ends here too.
  const Reply* state = field(hash, "state");
  if (state == nullptr) return std::nullopt;
  std::optional<Entry> e = entryOfHash(StreamIdOf(id), hash);
  if (!e) return std::nullopt;
  Record r = recordOfEntry(*e);
  // A state name this program does not know is shown as queued, and the record is still returned.
  r.state = StateNamed(state->str).value_or(TaskState::kQueued);
  if (const Reply* f = field(hash, "attempts")) r.attempts = toInt(f->str);
  if (const Reply* f = field(hash, "daemon")) r.daemon = f->str;
  r.started = timeOfNanos(field(hash, "started_ns"));
  r.ended = timeOfNanos(field(hash, "ended_ns"));
  // MarkEnded stores an empty text when there was no exit status, so an empty value stays unset
  // and is not read as exit status 0.
  if (const Reply* f = field(hash, "exit"); f != nullptr && !f->str.empty()) r.exitStatus = static_cast<int>(toInt(f->str));
  if (const Reply* f = field(hash, "signal")) r.signal = static_cast<int>(toInt(f->str));
  if (const Reply* f = field(hash, "reason")) r.reason = f->str;
  return r;
}

// Ends a record in the history (ARGV of the caller: prefix, stream id,
// state, ended, exit, signal, reason, bound) and trims the history to its
// bound, oldest first, with the records of what it drops.
constexpr const char* kFinishLua = R"(
local function finish(prefix, sid, st, now, exit, sig, reason, max)
  local rec = prefix .. ':task:' .. sid
  redis.call('HSET', rec, 'state', st, 'ended_ns', now, 'exit', exit, 'signal', sig, 'reason', reason)
  redis.call('HDEL', rec, 'cancel')
  local hist = prefix .. ':history'
  redis.call('ZADD', hist, string.match(sid, '^(%d+)'), sid)
  local over = redis.call('ZCARD', hist) - tonumber(max)
  if over > 0 then
    -- Ids of one millisecond share a score and sort as text there ("-10"
    -- before "-9"): the oldest are found by their numbers.
    local last = redis.call('ZRANGE', hist, over - 1, over - 1, 'WITHSCORES')[2]
    local old = redis.call('ZRANGEBYSCORE', hist, '-inf', last)
    local function key(id)
      local ms, seq = string.match(id, '^(%d+)-(%d+)$')
      return tonumber(ms), tonumber(seq)
    end
    table.sort(old, function(a, b)
      local am, as = key(a)
      local bm, bs = key(b)
      return am < bm or (am == bm and as < bs)
    end)
    for i = 1, over do
      redis.call('ZREM', hist, old[i])
      redis.call('DEL', prefix .. ':task:' .. old[i])
    end
  end
end
)";

// KEYS: stream. ARGV: group, consumer, id, prefix, now, bound.
// 1: runs here; 0: another consumer holds it; 2: cancelled, never runs.
constexpr const char* kBeginLua = R"(
local rec = ARGV[4] .. ':task:' .. ARGV[3]
local p = redis.call('XPENDING', KEYS[1], ARGV[1], ARGV[3], ARGV[3], 1)
if p[1] == nil or p[1][2] ~= ARGV[2] then
  if redis.call('HGET', rec, 'state') == 'cancelled' then return 2 end
  return 0
end
if redis.call('HGET', rec, 'cancel') == '1' then
  redis.call('XACK', KEYS[1], ARGV[1], ARGV[3])
  redis.call('XDEL', KEYS[1], ARGV[3])
  finish(ARGV[4], ARGV[3], 'cancelled', ARGV[5], -1, 0, 'cancelled', ARGV[6])
  return 2
end
redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[2], 0, ARGV[3], 'JUSTID')
local e = redis.call('XRANGE', KEYS[1], ARGV[3], ARGV[3])
if e[1] ~= nil then redis.call('HSET', rec, unpack(e[1][2])) end
redis.call('HSET', rec, 'state', 'running', 'daemon', ARGV[2], 'started_ns', ARGV[5], 'attempts', p[1][4])
return 1
)";

// KEYS: stream. ARGV: group, id, prefix, state, now, exit, signal, reason, bound.
constexpr const char* kEndLua = R"(
local rec = ARGV[3] .. ':task:' .. ARGV[2]
redis.call('XACK', KEYS[1], ARGV[1], ARGV[2])
local e = redis.call('XRANGE', KEYS[1], ARGV[2], ARGV[2])
redis.call('XDEL', KEYS[1], ARGV[2])
if redis.call('EXISTS', rec) == 0 then
  if e[1] == nil then return 0 end
  redis.call('HSET', rec, unpack(e[1][2]))
end
finish(ARGV[3], ARGV[2], ARGV[4], ARGV[5], ARGV[6], ARGV[7], ARGV[8], ARGV[9])
return 1
)";

// KEYS: stream. ARGV: group, id, prefix, now, bound, channel, message.
constexpr const char* kCancelLua = R"(
local rec = ARGV[3] .. ':task:' .. ARGV[2]
local st = redis.call('HGET', rec, 'state')
if st and st ~= 'running' then return {'ended', st} end
local e = redis.call('XRANGE', KEYS[1], ARGV[2], ARGV[2])
if e[1] == nil then return {'unknown'} end
if st == 'running' then
  redis.call('HSET', rec, 'cancel', '1')
  local n = redis.call('PUBLISH', ARGV[6], ARGV[7])
  return {'running', redis.call('HGET', rec, 'daemon') or '', n}
end
redis.call('XACK', KEYS[1], ARGV[1], ARGV[2])
redis.call('XDEL', KEYS[1], ARGV[2])
redis.call('HSET', rec, unpack(e[1][2]))
finish(ARGV[3], ARGV[2], 'cancelled', ARGV[4], -1, 0, 'cancelled', ARGV[5])
redis.call('PUBLISH', ARGV[6], ARGV[7])
return {'cancelled'}
)";

// The scripts as sent, each after the shared ending, joined once rather
// than for every task.
const std::string& beginScript() {
  // The shared part must come first: `finish` is a local function in Lua and is visible only to
  // text after it. The static is built once, on first use, and that is safe across threads.
  static const std::string script = std::string(kFinishLua) + kBeginLua;
  return script;
}
const std::string& endScript() {
  static const std::string script = std::string(kFinishLua) + kEndLua;
  return script;
}
const std::string& cancelScript() {
  static const std::string script = std::string(kFinishLua) + kCancelLua;
  return script;
}

// KEYS: the paused set. ARGV: add (1 or 0), member, channel, consumer.
constexpr const char* kPauseLua = R"(
if ARGV[1] == '1' then
  redis.call('SADD', KEYS[1], ARGV[2])
elseif ARGV[2] == '*' then
  redis.call('DEL', KEYS[1])
else
  redis.call('SREM', KEYS[1], ARGV[2])
end
local m = redis.call('SMEMBERS', KEYS[1])
local names = {}
for i, v in ipairs(m) do names[i] = cjson.encode(v) end
redis.call('PUBLISH', ARGV[3], '{"from":' .. cjson.encode(ARGV[4]) .. ',"paused":[' .. table.concat(names, ',') .. ']}')
return m
)";

std::set<std::string> membersOf(const Reply& r) {
  std::set<std::string> out;
  for (const Reply& m : r.elements) out.insert(m.str);
  return out;
}

}  // namespace

// To be called after Take or ClaimStale and before the task runs. One script checks that this
// consumer still holds the entry, honours a cancellation and copies the entry's fields into the
// task's record. The record needs that copy because MarkEnded deletes the entry. An entry
// cancelled after delivery but before this call answers kCancelled.
common::Result<Begun> RedisJournal::Begin(TaskId id) {
  // The stream's name is passed twice: as the key and, as ARGV[4], as the prefix of the record and
  // history keys.
  common::Result<Reply> r = impl_->run({"EVAL", beginScript(), "1", options_.stream,
                                        options_.group, options_.consumer, StreamIdOf(id), options_.stream,
                                        std::to_string(nowNanos()), std::to_string(options_.historyMax)});
  if (!r) return common::Fail(std::move(r.error()));
  switch (r->integer) {
    case 1: return Begun::kRun;
    case 2: return Begun::kCancelled;
    default: return Begun::kLost;
  }
}

// Records how a task ended, removes it from the queue and trims the history. A task that never
// began has no record, so the script takes the fields from the stream entry before deleting it; if
// both are gone it does nothing and this still succeeds. With historyMax 1000, the 1001st ended
// task makes the script drop the oldest one along with its record.
common::Status RedisJournal::MarkEnded(TaskId id, const Ending& ending) {
  common::Result<Reply> r =
      impl_->run({"EVAL", endScript(), "1", options_.stream, options_.group, StreamIdOf(id),
                  options_.stream, std::string(StateName(ending.state)), std::to_string(nowNanos()),
                  ending.exitStatus >= 0 ? std::to_string(ending.exitStatus) : std::string(),
                  std::to_string(ending.signal), ending.reason, std::to_string(options_.historyMax)});
  if (!r) return common::Fail(std::move(r.error()));
  return {};
}

// Ends the task as MarkEnded does and then settles its `once` key, which has to be the OnceKey the
// task was added with. A success is remembered, so AppendOnce skips repeats; another ending
// forgets the key, so the task can be queued again. The live mark is removed only if it still
// names this id, as a newer entry may own it by then.
common::Status RedisJournal::MarkEndedOnce(TaskId id, const Ending& ending, const std::string& onceKey) {
  const std::string sid = StreamIdOf(id);
  common::Result<std::vector<Reply>> r = impl_->pipeline(
      {{"EVAL", endScript(), "1", options_.stream, options_.group, sid, options_.stream,
        std::string(StateName(ending.state)), std::to_string(nowNanos()),
        ending.exitStatus >= 0 ? std::to_string(ending.exitStatus) : std::string(), std::to_string(ending.signal),
        ending.reason, std::to_string(options_.historyMax)},
       {"EVAL", kFinishOnce, "2", onceActive(options_.stream), onceDone(options_.stream), onceKey, sid,
        ending.state == TaskState::kDone ? "1" : "0", std::to_string(options_.onceKeep.count()),
        std::to_string(options_.onceMost)}});
  if (!r) return common::Fail(std::move(r.error()));
  // pipeline does not turn error replies into failures the way run does, so both are checked here.
  for (const Reply& reply : *r) {
    if (reply.IsError()) return common::Fail("redis ending a once task: " + reply.str);
  }
  return {};
}

// A task not yet begun is taken off the queue and recorded as cancelled at once, even if a daemon
// already holds it; that daemon's Begin then refuses to run it. For a running task the script
// leaves a mark on the record and publishes `message`, and stopping it is up to the daemon running
// it. `heard` is the number of subscribers the message reached. An answer matching none of the
// names below leaves the default in `what`.
common::Result<Cancelled> RedisJournal::Cancel(TaskId id, const std::string& message) {
  common::Result<Reply> r = impl_->run({"EVAL", cancelScript(), "1", options_.stream,
                                        options_.group, StreamIdOf(id), options_.stream, std::to_string(nowNanos()),
                                        std::to_string(options_.historyMax), ControlChannel(options_.stream), message});
  if (!r) return common::Fail(std::move(r.error()));
  Cancelled out;
  const std::string what = r->elements.empty() ? "" : r->elements[0].str;
  if (what == "cancelled") {
    out.what = Cancelled::What::kDone;
  } else if (what == "running") {
    out.what = Cancelled::What::kRunning;
    if (r->elements.size() > 2) {
      out.daemon = r->elements[1].str;
      out.heard = r->elements[2].integer;
    }
  } else if (what == "ended") {
    out.what = Cancelled::What::kEnded;
  }
  return out;
}

// Reads the marks Cancel leaves on running tasks. Redis does not keep published messages, so a
// daemon that was not listening at that moment can still learn of the request this way.
common::Result<std::vector<TaskId>> RedisJournal::CancelRequested(std::span<const TaskId> ids) {
  std::vector<TaskId> out;
  if (ids.empty()) return out;
  std::vector<Command> cmds;
  for (TaskId id : ids) cmds.push_back({"HGET", taskKey(options_.stream, StreamIdOf(id)), "cancel"});
  common::Result<std::vector<Reply>> r = impl_->pipeline(cmds);
  if (!r) return common::Fail(std::move(r.error()));
  for (size_t i = 0; i < ids.size(); ++i) {
    // Replies come in the order of the commands, so index i belongs to ids[i]. A missing mark is
    // nil and does not equal "1".
    if ((*r)[i].str == "1") out.push_back(ids[i]);
  }
  return out;
}

common::Result<std::optional<Record>> RedisJournal::GetTask(TaskId id) {
  const std::string sid = StreamIdOf(id);
  common::Result<std::vector<Reply>> r =
      impl_->pipeline({{"HGETALL", taskKey(options_.stream, sid)}, {"XRANGE", options_.stream, sid, sid}});
  if (!r) return common::Fail(std::move(r.error()));
  if ((*r)[0].IsError()) return common::Fail("redis HGETALL: " + (*r)[0].str);
  // The record goes first because it knows the state. A task that still waits has none, and is
  // then described from its stream entry.
  if (std::optional<Record> rec = recordOfHash(id, (*r)[0])) return rec;
  if (!(*r)[1].elements.empty()) {
    if (std::optional<Entry> e = entryOf((*r)[1].elements[0])) return std::optional<Record>(recordOfEntry(*e));
  }
  return std::optional<Record>();
}

// Looks only in the record, so a task that has not begun and was not ended gives nullopt even
// though it is in the stream.
common::Result<std::optional<Entry>> RedisJournal::StoredTask(TaskId id) {
  const std::string sid = StreamIdOf(id);
  common::Result<Reply> r = impl_->run({"HGETALL", taskKey(options_.stream, sid)});
  if (!r) return common::Fail(std::move(r.error()));
  return entryOfHash(sid, *r);
}

common::Result<std::vector<Record>> RedisJournal::ListTasks(const TaskFilter& filter) {
  common::Result<Listing> page = ListPage(filter);
  if (!page) return common::Fail(std::move(page.error()));
  return std::move(page->records);
}

common::Result<Listing> RedisJournal::ListPage(const TaskFilter& filter) {
  // The stream holds the tasks that wait or run, the history those that
  // ended. Both are read backwards a chunk at a time, down to the id above
  // which both were read whole; a search through many that do not match
  // stops after a bound and says where to go on.
  constexpr size_t kMostScanned = 5000;
  // Running tasks count as live: their entries stay in the stream until they end, and their state
  // is found in the record.
  const bool wantLive = !filter.state || !IsFinished(*filter.state);
  const bool wantDone = !filter.state || IsFinished(*filter.state);
  // At least 32 are read even for a small limit, since many may not match the filter, and at most
  // 500, so that one transaction stays short.
  const size_t chunk = std::clamp<size_t>(filter.limit, 32, 500);
  const std::string hist = historyKey(options_.stream);
  Listing out;
  // Needed before the loop: the test for a full page compares after adding a record, so a limit of
  // 0 would never be met.
  if (filter.limit == 0) return out;
  TaskId cursor = filter.before;
  size_t scanned = 0;
  for (;;) {
    // Both places are read in one transaction, so a task that ends at this moment is seen in one
    // of them and does not slip between two reads.
    std::vector<Command> cmds{{"MULTI"}};
    if (wantLive) {
      cmds.push_back({"XREVRANGE", options_.stream, cursor != 0 ? "(" + StreamIdOf(cursor) : "+", "-", "COUNT",
                      std::to_string(chunk)});
    }
    if (wantDone) {
      const uint64_t ms = static_cast<uint64_t>(cursor) >> kSeqBits;
      const bool seqZero = (static_cast<uint64_t>(cursor) & (kSeqLimit - 1)) == 0;
      // History scores hold only the milliseconds of an id. Below cursor 5-3 the ids 5-0 to 5-2
      // are still wanted, so the top is "5" and later ones are filtered out after the read. Below
      // 5-0 nothing of millisecond 5 is left, so the top is "(5".
      const std::string top = cursor == 0 ? "+inf" : (seqZero ? "(" : "") + std::to_string(ms);
      cmds.push_back({"ZREVRANGEBYSCORE", hist, top, "-inf", "WITHSCORES", "LIMIT", "0", std::to_string(chunk)});
    }
    cmds.push_back({"EXEC"});
    common::Result<std::vector<Reply>> r = impl_->pipeline(cmds);
    if (!r) return common::Fail(std::move(r.error()));
    const Reply& exec = r->back();
    if (exec.type != Reply::Type::kArray) return common::Fail("redis EXEC: listing the tasks was aborted");
    size_t at = 0;
    std::map<TaskId, Entry> live;
    bool liveFull = false;
    if (wantLive) {
      // EXEC's array holds replies only for the commands that were sent, so `at` moves on as each
      // part is read.
      const Reply& range = exec.elements.at(at++);
      if (range.IsError()) return common::Fail("redis XREVRANGE: " + range.str);
      for (const Reply& item : range.elements) {
        if (std::optional<Entry> e = entryOf(item)) live.emplace(e->id, std::move(*e));
      }
      // A full chunk means there may be older entries. It counts what the server sent, not what
      // could be read as an entry.
      liveFull = range.elements.size() == chunk;
    }
    std::set<TaskId> done;
    bool doneFull = false;
    uint64_t lowestMs = 0;
    if (wantDone) {
      const Reply& range = exec.elements.at(at++);
      std::vector<std::string> members;
      // WITHSCORES alternates member and score, so the members are at the even places and the last
      // element is the lowest score.
      for (size_t i = 0; i + 1 < range.elements.size(); i += 2) members.push_back(range.elements[i].str);
      doneFull = members.size() == chunk;
      if (doneFull) {
        // Ids of one millisecond share a score: all of the last one's are
        // read, so that none of them is cut off by the chunk.
        const std::string& last = range.elements[range.elements.size() - 1].str;
        lowestMs = static_cast<uint64_t>(toInt(last));
        common::Result<Reply> same = impl_->run({"ZRANGEBYSCORE", hist, last, last});
        if (!same) return common::Fail(std::move(same.error()));
        for (const Reply& m : same->elements) members.push_back(m.str);
      }
      for (const std::string& m : members) {
        common::Result<TaskId> id = TaskIdOf(m);
        // Drops ids at or above the cursor that the inclusive score let through. The set also
        // removes members that the second read returned again.
        if (id && (cursor == 0 || *id < cursor)) done.insert(*id);
      }
    }
    // The id down to which both places are known completely. If the stream chunk ends at 9-0 and
    // the history chunk at millisecond 7, bound is 9-0: history ids below it wait for the next
    // round, as stream entries not yet read may belong between them. It stays 0 when neither chunk
    // was full, which means the end was reached.
    TaskId bound = 0;
    if (liveFull) bound = std::max(bound, live.begin()->first);
    // The history was read whole for its lowest millisecond, so its limit is that millisecond with
    // sequence 0.
    if (doneFull) bound = std::max(bound, static_cast<TaskId>(lowestMs << kSeqBits));
    std::vector<TaskId> ids;
    for (const auto& [id, e] : live) {
      if (id >= bound) ids.push_back(id);
    }
    for (TaskId id : done) {
      if (id >= bound && !live.contains(id)) ids.push_back(id);
    }
    // Newest first across both places; the map and the set run the other way.
    std::sort(ids.begin(), ids.end(), std::greater<>());
    std::vector<Command> reads;
    reads.reserve(ids.size());
    for (TaskId id : ids) reads.push_back({"HGETALL", taskKey(options_.stream, StreamIdOf(id))});
    common::Result<std::vector<Reply>> hashes = reads.empty() ? std::vector<Reply>{} : impl_->pipeline(reads);
    if (!hashes) return common::Fail(std::move(hashes.error()));
    for (size_t i = 0; i < ids.size(); ++i) {
      std::optional<Record> rec = recordOfHash(ids[i], (*hashes)[i]);
      if (!rec) {
        auto e = live.find(ids[i]);
        if (e == live.end()) continue;  // trimmed from the history meanwhile
        // An entry in the stream without a record is still waiting to begin.
        rec = recordOfEntry(e->second);
      }
      // Filtered only now, because details such as the state are known from the record and not
      // from the two listings.
      if (!Matches(filter, *rec)) continue;
      out.records.push_back(std::move(*rec));
      if (out.records.size() == filter.limit) return out;
    }
    scanned += ids.size();
    if (bound == 0) return out;
    // The next round reads strictly below the cursor, and this one covered ids down to and
    // including bound, so nothing is listed twice or left out.
    cursor = bound;
    if (scanned >= kMostScanned) {
      out.resume = cursor;
      return out;
    }
  }
}

common::Result<std::set<std::string>> RedisJournal::Paused() {
  common::Result<Reply> r = impl_->run({"SMEMBERS", PausedKey(options_.stream)});
  if (!r) return common::Fail(std::move(r.error()));
  return membersOf(*r);
}

// Changes the set and announces the result in one script, so the announcements follow the order of
// the changes. The message carries the whole set and not the difference, with the sender's name in
// "from". Removing "*" clears the set entirely.
common::Result<std::set<std::string>> RedisJournal::ChangePaused(bool add, const std::string& member) {
  common::Result<Reply> r = impl_->run({"EVAL", kPauseLua, "1", PausedKey(options_.stream), add ? "1" : "0", member,
                                        ControlChannel(options_.stream), options_.consumer});
  if (!r) return common::Fail(std::move(r.error()));
  return membersOf(*r);
}

// Sends the messages in one round trip, in their order.
common::Status RedisJournal::Publish(const std::string& channel, const std::vector<std::string>& messages) {
  if (messages.empty()) return {};
  std::vector<Command> cmds;
  cmds.reserve(messages.size());
  for (const std::string& m : messages) cmds.push_back({"PUBLISH", channel, m});
  common::Result<std::vector<Reply>> r = impl_->pipeline(cmds);
  if (!r) return common::Fail(std::move(r.error()));
  return {};
}

// Blocks the calling thread and runs both callbacks on it, until a stop, which returns success, or
// a lost connection, which returns the error. There is one listen_ slot, so two calls must not
// overlap.
common::Status RedisJournal::Listen(const std::vector<std::string>& channels, const std::function<void()>& subscribed,
                                    const std::function<void(const std::string&, const std::string&)>& message,
                                    const std::stop_token& stop) {
  Impl::Blocking& b = impl_->listen_;
  // A subscribed connection answers nothing else: a fresh one each time.
  b.conn.reset();
  common::Result<std::unique_ptr<Connection>> opened =
      Connection::Open(options_.address, kConnectTimeout, std::chrono::milliseconds(0));
  if (!opened) return common::Fail(std::move(opened.error()));
  b.conn = std::move(*opened);
  {
    // The same handshake as in Impl::blocking: the stop is tested and `active` set under one lock.
    common::MutexLock lock(b.mu);
    if (stop.stop_requested()) return {};
    b.active = b.conn.get();
  }
  std::stop_callback interrupt(stop, [&b] {
    common::MutexLock lock(b.mu);
    if (b.active != nullptr) b.active->Interrupt();
  });
  // The exits from here on go through this, so `active` is null before the callback is
  // unregistered. The lock is released when the lambda returns, before the destructor of
  // `interrupt` may wait for a callback that needs it.
  auto done = [&b](common::Status st) {
    common::MutexLock lock(b.mu);
    b.active = nullptr;
    return st;
  };
  Command sub{"SUBSCRIBE"};
  sub.insert(sub.end(), channels.begin(), channels.end());
  common::Result<std::vector<Reply>> first = b.conn->Pipeline({sub});
  // SUBSCRIBE is one command but answers once per channel, and Pipeline reads one reply for it.
  // With 3 channels, 2 more confirmations are read below.
  size_t confirmed = first ? 1 : 0;
  if (!first) return done(stop.stop_requested() ? common::Status() : common::Fail(std::move(first.error())));
  while (confirmed < channels.size()) {
    common::Result<Reply> r = b.conn->Read();
    if (!r) return done(stop.stop_requested() ? common::Status() : common::Fail(std::move(r.error())));
    ++confirmed;
  }
  // Called once all channels are confirmed, so state the caller reads in it cannot miss a change
  // announced afterwards while the connection lasts.
  subscribed();
  for (;;) {
    common::Result<Reply> r = b.conn->Read();
    if (!r) return done(stop.stop_requested() ? common::Status() : common::Fail(std::move(r.error())));
    // A published message arrives as ["message", channel, text]; replies of another shape are
    // skipped.
    if (r->elements.size() == 3 && r->elements[0].str == "message") message(r->elements[1].str, r->elements[2].str);
  }
}

}  // namespace brimfetch::journal
