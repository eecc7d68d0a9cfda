/*
 * Numbers events, keeps the latest ones in a bounded ring and formats them as Server-Sent Events
 * text. Publish and Republish build the JSON and pass it to add, which gives the id, stores the
 * event and calls the tap and the listener under one lock. Readers are not handed events: they
 * call After with the last id they saw and get shared pointers, so an event that leaves the ring
 * stays alive while a reader holds it.
 */
#include "server/events.h"

#include <chrono>
#include <ctime>
#include <utility>

namespace brimfetch::server {
namespace {

// Now in RFC 3339, UTC, whole seconds ("2026-01-31T08:15:42Z").
std::string nowText() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

uint64_t clockBase() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return us.count() > 0 ? static_cast<uint64_t>(us.count()) : 0;
}

std::string dataLine(nlohmann::ordered_json& j) {
  // Invalid UTF-8 (a URL is bytes) must not make the dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// A capacity of 0 becomes 1, since add would otherwise pop from an empty ring.
Events::Events(size_t capacity, uint64_t base)
    : capacity_(capacity == 0 ? 1 : capacity), base_(base == 0 ? clockBase() : base), last_(base_) {}

uint64_t Events::Publish(std::string_view type, nlohmann::ordered_json fields, int64_t owner) {
  // The line is built before the lock: only the id and the ring are shared.
  nlohmann::ordered_json j = {{"type", type}};
  if (fields.is_object()) {
    for (auto& [key, value] : fields.items()) j[key] = std::move(value);
  }
  j["time"] = nowText();
  return add(type, std::move(j), owner, true);
}

uint64_t Events::Republish(std::string_view type, nlohmann::ordered_json fields, int64_t owner) {
  nlohmann::ordered_json j = {{"type", type}};
  if (fields.is_object()) {
    for (auto& [key, value] : fields.items()) j[key] = std::move(value);
  }
  // A time given by the caller stays, whereas Publish overwrites it.
  if (!j.contains("time")) j["time"] = nowText();
  return add(type, std::move(j), owner, false);
}

void Events::Tap(std::function<void(const Event&)> tap) {
  common::MutexLock lock(mu_);
  tap_ = std::move(tap);
}

uint64_t Events::add(std::string_view type, nlohmann::ordered_json j, int64_t owner, bool tapped) {
  auto e = std::make_shared<Event>();
  e->type = std::string(type);
  e->owner = owner;
  e->data = dataLine(j);
  common::MutexLock lock(mu_);
  // The id is taken under the same lock as the push, so ids in the ring are consecutive; After
  // depends on that to turn an id into an index.
  e->id = ++last_;
  const uint64_t id = e->id;
  if (tapped && tap_) tap_(*e);
  if (ring_.size() == capacity_) ring_.pop_front();
  ring_.push_back(std::move(e));
  if (wake_) wake_();
  return id;
}

// With base 100 and a ring of 103 to 105, asking after 104 starts at index 2 and gives 105. Asking
// after 101 is a gap, because 102 is gone, and gives all three.
Events::Backlog Events::After(uint64_t after) const {
  Backlog b;
  common::MutexLock lock(mu_);
  b.last = last_;
  if (after == last_) return b;
  const uint64_t first = ring_.empty() ? last_ + 1 : ring_.front()->id;
  // An id of this run whose successors are all still held.
  const bool held = after < last_ && after >= base_ && after + 1 >= first;
  b.gap = !held;
  const uint64_t from = held ? after + 1 : first;
  for (auto it = ring_.begin() + static_cast<std::ptrdiff_t>(from - first); it != ring_.end(); ++it) {
    b.events.push_back(*it);
  }
  return b;
}

uint64_t Events::Last() const {
  common::MutexLock lock(mu_);
  return last_;
}

uint64_t Events::First() const {
  common::MutexLock lock(mu_);
  return ring_.empty() ? last_ + 1 : ring_.front()->id;
}

void Events::Listen(std::function<void()> wake) {
  common::MutexLock lock(mu_);
  wake_ = std::move(wake);
}

void Events::Unlisten() {
  common::MutexLock lock(mu_);
  wake_ = nullptr;
}

bool Visible(const Event& e, const Peer& peer) {
  if (peer.trusted || e.owner == Events::kEveryone) return true;
  // The sign check comes first because -1 cast to uid_t would become the highest uid.
  return e.owner >= 0 && static_cast<uid_t>(e.owner) == peer.uid;
}

std::string EventFrame(const Event& e) {
  std::string out;
  out.reserve(e.data.size() + e.type.size() + 40);
  out += "id: ";
  out += std::to_string(e.id);
  out += "\nevent: ";
  out += e.type;
  out += "\ndata: ";
  out += e.data;
  out += "\n\n";
  return out;
}

// Carries no id line, so a client's last event id stays as it was.
std::string GapFrame(uint64_t after, uint64_t first) {
  nlohmann::ordered_json j = {{"type", "gap"}, {"after", after}, {"first", first}, {"time", nowText()}};
  return "event: gap\ndata: " + dataLine(j) + "\n\n";
}

}  // namespace brimfetch::server
