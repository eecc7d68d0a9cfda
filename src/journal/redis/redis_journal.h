// The journal as one Redis stream read by a consumer group, shared by every
// daemon configured with the same stream: an accepted task is an entry, the
// daemon that reads it owns it until it acknowledges it, and an entry whose
// owner stopped refreshing it can be taken over by another daemon. Besides
// the Journal calls it offers what the daemon's feeder needs: a blocking read
// of new entries, keeping entries fresh, taking over stale ones, and claiming
// a job's firing for the whole cluster.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "journal/journal.h"
#include "journal/redis/connection.h"

namespace brimfetch::journal {

inline constexpr const char* kDefaultStream = "brimfetch:tasks";
inline constexpr const char* kDefaultGroup = "brimfetch";
inline constexpr std::chrono::milliseconds kDefaultReclaimAfter = std::chrono::minutes(2);
inline constexpr int64_t kDefaultHistoryMax = 10000;

struct RedisOptions {
  std::string url;  // as configured, for messages: the password masked
  redis::Address address;
  std::string stream;
  std::string group;
  std::string consumer;
  std::chrono::milliseconds reclaimAfter = kDefaultReclaimAfter;
  // How long, and for how many keys, a success is remembered for `once`:
  // the history's keep and max.
  std::chrono::milliseconds onceKeep = std::chrono::hours(24 * 30);
  int64_t onceMost = 100000;
  // Finished tasks whose records the history keeps; the oldest go beyond it.
  int64_t historyMax = kDefaultHistoryMax;
};

// The options of `queue`, defaults filled in (`host` is the consumer when
// none is named). An error for a URL or duration that does not parse, or a
// reclaim_after under one second.
common::Result<RedisOptions> QueueOptions(const config::QueueConfig& queue, const std::string& host);

// Like QueueOptions, naming the setting at fault.
tl::expected<RedisOptions, BadSetting> ParseQueueOptions(const config::QueueConfig& queue, const std::string& host);

// The name of the stream where tasks delivered too often are parked.
std::string FailedStream(const std::string& stream);
// The channel of the cluster's commands (cancel, pause), the channel of its
// task events, and the set of what is paused ("*" for all, else tools).
std::string ControlChannel(const std::string& stream);
std::string EventsChannel(const std::string& stream);
std::string PausedKey(const std::string& stream);
// Stands for every tool in the paused set.
inline constexpr const char* kAllTools = "*";

// How a task's start went (see RedisJournal::Begin).
enum class Begun {
  kRun,        // the entry is this consumer's; its record says it runs here
  kLost,       // another consumer took the entry over
  kCancelled,  // it was cancelled before it could start: it never runs
};

// What a cancel found (see RedisJournal::Cancel).
struct Cancelled {
  enum class What {
    kDone,      // it waited: taken out of the stream, its record cancelled
    kRunning,   // it runs on `daemon`, which was asked to end it
    kEnded,     // it had already ended
    kUnknown,   // no such task
  };
  What what = What::kUnknown;
  std::string daemon;
  // The daemons that heard the request (kRunning): none when the holder is
  // cut off from the server; the request stays in the task's record.
  int64_t heard = 0;
};

// What became of a task submitted with `once` (see AppendOnce).
enum class OnceFate { kQueued, kJoined, kSkipped };
struct Appended {
  TaskId id = 0;  // the entry queued or joined; 0 when skipped
  OnceFate fate = OnceFate::kQueued;
};

// What `once` matches a task by, its URL, tool and folder, as a short key.
std::string OnceKey(const process::Task& task);

class RedisJournal final : public Journal {
 public:
  // A journal that has not talked to the server yet.
  static std::unique_ptr<RedisJournal> New(RedisOptions options);
  // New, then Prepare; an unreachable server is an error of kind kUnavailable.
  static common::Result<std::unique_ptr<RedisJournal>> Open(RedisOptions options);
  // Creates the stream and the group when missing.
  common::Status Prepare();
  ~RedisJournal() override;

  const std::string& Where() const override { return where_; }
  // One MULTI/EXEC of an XADD per task in one round trip: all or none.
  common::Result<std::vector<TaskId>> Append(std::span<const process::Task> tasks, std::string_view origin) override;
  // Append for a submission of which some tasks are queued with `once`, in
  // one atomic step for the whole cluster: such a task joins an entry of
  // the same URL, tool and folder that still waits or runs, is skipped when
  // the last run of those succeeded, and is queued otherwise.
  common::Result<std::vector<Appended>> AppendOnce(std::span<const process::Task> tasks, std::string_view origin);
  // The delivery itself counts the attempt; nothing to write.
  common::Status MarkStarted(TaskId id) override;
  // MarkEnded for a task queued with `once`, in the same round trip: it no
  // longer waits or runs, and a success is remembered (any other end
  // forgets an earlier one), so that the next `once` of it is skipped.
  common::Status MarkEndedOnce(TaskId id, const Ending& ending, const std::string& onceKey);
  // Acknowledges and deletes the entry.
  common::Status MarkFinished(TaskId id) override;
  // Delivers this consumer's own pending entries after `after` again (the
  // entries it held when its daemon last stopped), up to `limit`.
  common::Result<std::vector<Entry>> ListUnfinished(TaskId after, TaskId through, size_t limit) override;
  // Parks this consumer's own pending entries delivered `maxAttempts` times
  // or more, and counts the rest.
  common::Result<Reclaimed> Reclaim(int64_t maxAttempts) override;

  // Up to `limit` entries never delivered before, blocking without a
  // timeout until there are some. Ends early, with no entries, when `stop`
  // fires. Each entry's attempts is its delivery count.
  common::Result<std::vector<Entry>> Take(size_t limit, const std::stop_token& stop);
  // Resets the idle time of entries this consumer holds, so nobody takes
  // them over while their tasks run. Returns those of `ids` it no longer
  // holds (another consumer took them over, or they were acknowledged):
  // they are left alone, never claimed back.
  common::Result<std::vector<TaskId>> Refresh(std::span<const TaskId> ids);
  // Takes over up to `limit` entries other consumers have left idle longer
  // than reclaim_after. Entries delivered more than `maxAttempts` times are
  // parked instead (and returned in `parked`).
  struct Claimed {
    std::vector<Entry> entries;
    std::vector<Entry> parked;
  };
  common::Result<Claimed> ClaimStale(size_t limit, int64_t maxAttempts);
  // Moves an entry that must never run to the failed stream, with the
  // reason, and out of the group.
  common::Status Refuse(const Entry& entry, const std::string& reason);
  // The stream and group as they stand.
  common::Result<ClusterView> View();
  // Blocks until the stream gets an entry newer than `lastId`, or `stop` fires.
  common::Status WaitForAppend(const std::string& lastId, const std::stop_token& stop);
  // True when this call claimed `key` for the cluster (SET NX EX).
  common::Result<bool> ClaimOnce(const std::string& key, std::chrono::seconds ttl);

  // The task's tool is about to start here: in one step, checks that the
  // entry is still this consumer's, refreshes it, and records the task as
  // running on this consumer (its record made from the entry). A task whose
  // record holds a cancel nobody heard ends as cancelled instead.
  common::Result<Begun> Begin(TaskId id);
  // Acknowledges and deletes the entry and ends its record as `ending`
  // says, in one step; the history keeps historyMax records, the oldest go.
  common::Status MarkEnded(TaskId id, const Ending& ending) override;
  // Cancels a task: one still in the stream and not started is taken out
  // and recorded as cancelled; for one running, the request is kept in its
  // record and published on the control channel as `message`.
  common::Result<Cancelled> Cancel(TaskId id, const std::string& message);
  // Of `ids`, those whose records hold a cancel request.
  common::Result<std::vector<TaskId>> CancelRequested(std::span<const TaskId> ids);

  // The tasks of the cluster, newest first: those in the stream (waiting
  // or running) and those the history keeps.
  common::Result<Listing> ListPage(const TaskFilter& filter) override;
  common::Result<std::vector<Record>> ListTasks(const TaskFilter& filter) override;
  common::Result<std::optional<Record>> GetTask(TaskId id) override;
  // The stored task of a finished one, to run it again.
  common::Result<std::optional<Entry>> StoredTask(TaskId id) override;

  // The paused set, and a change of it (`add`, or remove `member`; remove
  // of kAllTools empties it) announced on the control channel as a
  // message {"from": consumer, "paused": [members]}.
  common::Result<std::set<std::string>> Paused();
  common::Result<std::set<std::string>> ChangePaused(bool add, const std::string& member);
  // Publishes each message on `channel`, in one round trip.
  common::Status Publish(const std::string& channel, const std::vector<std::string>& messages);
  // Subscribes to `channels` and hands every message to `message` until the
  // connection fails (an error) or `stop` fires (success). `subscribed` is
  // told once the server has confirmed them all. Blocks in the server
  // without a timeout.
  common::Status Listen(const std::vector<std::string>& channels, const std::function<void()>& subscribed,
                        const std::function<void(const std::string& channel, const std::string& message)>& message,
                        const std::stop_token& stop);

  const RedisOptions& Options() const { return options_; }

 private:
  class Impl;
  explicit RedisJournal(std::unique_ptr<Impl> impl, RedisOptions options);

  std::unique_ptr<Impl> impl_;
  const RedisOptions options_;
  const std::string where_;
};

// A stream id ("1700000000000-5") as a TaskId and back. Ids keep their order.
common::Result<TaskId> TaskIdOf(std::string_view streamId);
std::string StreamIdOf(TaskId id);

}  // namespace brimfetch::journal
