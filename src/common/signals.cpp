#include "common/signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace brimfetch::common {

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
  signalFd_.Reset(::signalfd(-1, &captured_, SFD_CLOEXEC));
  if (!signalFd_.Valid()) {
    error_ = Error::FromErrno(errno, "signalfd");
  } else if (auto wait = DescriptorWait::Create(); !wait) {
    error_ = std::move(wait.error());
  } else {
    wait_.emplace(std::move(*wait));
    auto t = StartThread("starting the signal capture", [this] { loop(); });
    if (t) {
      thread_ = std::move(*t);
      return;
    }
    error_ = std::move(t.error());
  }
  signalFd_.Reset();
  wait_.reset();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

SignalCapture::~SignalCapture() {
  if (!thread_.joinable()) return;
  loopStop_.request_stop();
  thread_.join();
  // A signal that came after the last read would act at once when the mask
  // is restored; it arrived while captured, so it is taken here instead.
  const timespec zero{};
  while (sigtimedwait(&captured_, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void SignalCapture::loop() {
  const std::stop_token stop = loopStop_.get_token();
  for (;;) {
    auto woke = wait_->Wait(signalFd_.Get(), stop);
    if (!woke || *woke == DescriptorWait::Outcome::kStopped) return;
    signalfd_siginfo info;
    // Every signal is read, so none stays pending; only the first stop matters.
    if (::read(signalFd_.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGHUP) {
      onHangup_();
    } else {
      int none = 0;
      signal_.compare_exchange_strong(none, static_cast<int>(info.ssi_signo));
      stop_.Cancel();
    }
  }
}

}  // namespace brimfetch::common
