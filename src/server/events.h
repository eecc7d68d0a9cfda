// The daemon's event stream: every change a watcher may follow (a task
// queued, started, finished; a reload) is published here once, gets the next
// id and stays in a bounded ring, from which each open stream of
// GET /v1/events takes what its peer may see. Publishing takes one short
// lock and never waits on a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/mutex.h"
#include "server/peer.h"

namespace brimfetch::server {

struct Event {
  uint64_t id = 0;
  std::string type;  // "queued", "started", "finished", "reload", ...
  // Who may see it: the submitter's uid, or one of Events::kOwnersOnly and
  // Events::kEveryone.
  int64_t owner = -1;
  std::string data;  // one line of JSON: the fields, "type" and "time"
};

class Events {
 public:
  // Events held for a reconnecting watcher: minutes of a busy daemon.
  static constexpr size_t kCapacity = 4096;
  // The daemon's own work: seen by the daemon's account and root only.
  static constexpr int64_t kOwnersOnly = -1;
  // News of the daemon as a whole (reload, pause, resume): seen by every peer.
  static constexpr int64_t kEveryone = -2;

  // `base`: the id before the first event. 0 takes the wall clock in
  // microseconds, so a later run of the daemon hands out higher ids than any
  // earlier one did (fewer than one event per microsecond of uptime), and a
  // watcher that reconnects to a restarted daemon is told of the gap instead
  // of being handed events of the new run as if they followed its old id.
  explicit Events(size_t capacity = kCapacity, uint64_t base = 0);
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Records one event of `type` for `owner` (a uid, kOwnersOnly or
  // kEveryone). `fields`, an object, becomes the data line, led by "type"
  // and followed by "time" (RFC 3339, UTC). Returns its id. Thread-safe;
  // never blocks beyond one short lock and the listener's call.
  uint64_t Publish(std::string_view type, nlohmann::ordered_json fields, int64_t owner) EXCLUDES(mu_);

  // Records an event another daemon of a cluster published: `fields`
  // keep their own "time", and the tap is not told (the event came from
  // elsewhere).
  uint64_t Republish(std::string_view type, nlohmann::ordered_json fields, int64_t owner) EXCLUDES(mu_);

  // The tap is told of every event Publish records, with the lock held
  // like the listener: it must only note the event and hand it on.
  void Tap(std::function<void(const Event&)> tap) EXCLUDES(mu_);

  struct Backlog {
    std::vector<std::shared_ptr<const Event>> events;  // oldest first
    // Events after the id asked for are no longer held, or the id is not
    // one of this run: `events` then holds every event still held.
    bool gap = false;
    uint64_t last = 0;  // the id to ask after next time
  };
  // The events after id `after`.
  Backlog After(uint64_t after) const EXCLUDES(mu_);
  // The id of the latest event (the base before the first).
  uint64_t Last() const EXCLUDES(mu_);
  // The id of the oldest event held; Last() + 1 when none is.
  uint64_t First() const EXCLUDES(mu_);

  // The one listener (the socket server) is called after every Publish,
  // with the lock held so that Unlisten waits for a call in progress: it
  // must only note the news and hand it to another thread.
  void Listen(std::function<void()> wake) EXCLUDES(mu_);
  void Unlisten() EXCLUDES(mu_);

 private:
  const size_t capacity_;
  const uint64_t base_;
  mutable common::Mutex mu_;
  std::deque<std::shared_ptr<const Event>> ring_ GUARDED_BY(mu_);
  uint64_t last_ GUARDED_BY(mu_);
  std::function<void()> wake_ GUARDED_BY(mu_);
  std::function<void(const Event&)> tap_ GUARDED_BY(mu_);

  uint64_t add(std::string_view type, nlohmann::ordered_json j, int64_t owner, bool tapped) EXCLUDES(mu_);
};

// True when `peer` may see `e`: a trusted peer sees every event, another
// account those of its own tasks and those for everyone.
bool Visible(const Event& e, const Peer& peer);

// `e` as one Server-Sent Events message: its id, event and data lines and
// the blank line that ends it.
std::string EventFrame(const Event& e);

// The message that tells a watcher that events it asked for are gone:
// "event: gap", without an id, and data naming the id it asked after and the
// oldest id still held.
std::string GapFrame(uint64_t after, uint64_t first);

}  // namespace brimfetch::server
