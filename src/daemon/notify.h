// Reports the daemon's state to the service manager that started it: one
// datagram per state change on the socket the manager named in
// NOTIFY_SOCKET. Without such a socket every report is a no-op.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace brimfetch::daemon {

class ServiceNotifier {
 public:
  // `address` is NOTIFY_SOCKET as given: a path, or an abstract name written
  // with a leading '@'; empty for none.
  explicit ServiceNotifier(std::string address = {}) : address_(std::move(address)) {}

  bool Enabled() const { return !address_.empty(); }

  // Sends `state` (newline-separated KEY=VALUE assignments) as one datagram.
  common::Status Send(std::string_view state) const;

  // The daemon serves requests.
  void Ready() const;
  // A configuration reload begins; Ready() follows when it is over.
  void Reloading() const;
  // The daemon begins to stop and drain its queue.
  void Stopping() const;

 private:
  // Send, with a failure logged as a warning: the daemon works on without
  // the manager knowing.
  void report(std::string_view state) const;

  std::string address_;
};

}  // namespace brimfetch::daemon
