#include "daemon/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

namespace brimfetch::daemon {

namespace {

sigset_t capturedSignals(bool hangup) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (hangup) sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

SignalCapture::SignalCapture(std::stop_token parent, std::function<void()> onHangup)
    : stop_(parent), onHangup_(std::move(onHangup)), captured_(capturedSignals(onHangup_ != nullptr)) {
  // While blocked, the signals wait as pending until the signalfd reads them
  // instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &captured_, &previous_);
  signalFd_ = ::signalfd(-1, &captured_, SFD_CLOEXEC);
  if (signalFd_ < 0) {
    error_ = common::Error::FromErrno(errno, "signalfd");
  } else {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) error_ = common::Error::FromErrno(errno, "eventfd");
  }
  if (!error_) {
    auto t = common::StartThread("starting the signal capture", [this] { loop(); });
    if (t) {
      thread_ = std::move(*t);
      return;
    }
    error_ = std::move(t.error());
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  signalFd_ = -1;
  wakeFd_ = -1;
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

SignalCapture::~SignalCapture() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  // A signal that came after the last read would act at once when the mask
  // is restored; it arrived while captured, so it is taken here instead.
  const timespec zero{};
  while (sigtimedwait(&captured_, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  ::close(signalFd_);
  ::close(wakeFd_);
}

void SignalCapture::loop() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      // Every signal is read, so none stays pending; only the first stop matters.
      if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (info.ssi_signo == SIGHUP) {
        onHangup_();
      } else {
        int none = 0;
        signal_.compare_exchange_strong(none, static_cast<int>(info.ssi_signo));
        stop_.Cancel();
      }
    }
  }
}

}  // namespace brimfetch::daemon
