#include "daemon/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/log.h"

namespace brimfetch::daemon {

common::Status ServiceNotifier::Send(std::string_view state) const {
  if (address_.empty()) return {};
  // A datagram to a named socket; no libsystemd, so that libc stays the only
  // shared library and start-up pays for no extra load.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (address_.size() >= sizeof addr.sun_path || (address_[0] != '/' && address_[0] != '@')) {
    return common::Fail("unusable NOTIFY_SOCKET " + address_);
  }
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // An abstract name has no terminating NUL, so its length counts exactly.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  if (address_[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++len;
  }
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return common::Fail(common::Error::FromErrno(errno, "socket"));
  ssize_t sent;
  do {
    sent = ::sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return common::Fail(common::Error::FromErrno(errno, "sendto", address_));
  return {};
}

void ServiceNotifier::report(std::string_view state) const {
  if (common::Status st = Send(state); !st) {
    common::log::Warnf("failed to notify the service manager: {}", st.error().Text());
  }
}

void ServiceNotifier::Ready() const { report("READY=1"); }

void ServiceNotifier::Reloading() const {
  if (!Enabled()) return;
  // The manager matches the reload to the SIGHUP it sent by this time stamp
  // (required by Type=notify-reload, harmless for Type=notify).
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  report(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", usec));
}

void ServiceNotifier::Stopping() const { report("STOPPING=1"); }

}  // namespace brimfetch::daemon
