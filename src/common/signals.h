// Turns the first SIGINT or SIGTERM into a stop request and, when asked to,
// every SIGHUP into a call of a hang-up action. Create it before any other
// thread starts: it blocks the signals in the calling thread, and only
// threads started afterwards inherit the block, so that no thread but the
// capture's own ever takes them. Child processes get a clean mask and default
// dispositions from the process runner.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/error.h"
#include "common/fd.h"
#include "common/sync.h"

namespace brimfetch::common {

class SignalCapture {
 public:
  // Token() also fires when `parent` does. With `onHangup`, each SIGHUP calls
  // it on the capture's thread instead of ending the process; without, SIGHUP
  // keeps its default action.
  explicit SignalCapture(std::stop_token parent = {}, std::function<void()> onHangup = {});
  // Ends the capture: the thread is stopped, signals that arrived meanwhile
  // are discarded and the previous signal mask is restored.
  ~SignalCapture();
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

  // Fires at the first SIGINT or SIGTERM; later ones change nothing.
  std::stop_token Token() const { return stop_.Token(); }
  // The first signal taken (SIGINT or SIGTERM), or 0 before any.
  int Signal() const { return signal_.load(); }

  // Set up failed (no signal or wake-up descriptor, or no thread): the signals then keep
  // their default action and Token() fires only through the parent.
  const std::optional<Error>& SetupError() const { return error_; }

 private:
  void loop();

  Canceller stop_;
  std::atomic<int> signal_{0};
  const std::function<void()> onHangup_;
  sigset_t captured_{};
  sigset_t previous_{};
  UniqueFd signalFd_;
  std::optional<DescriptorWait> wait_;  // set while the thread runs
  std::stop_source loopStop_;           // stopped by the destructor to end loop()
  std::optional<Error> error_;
  std::thread thread_;  // owned; joined by the destructor
};

}  // namespace brimfetch::common
