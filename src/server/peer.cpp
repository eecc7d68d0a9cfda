#include "server/peer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "config/routes.h"

namespace brimfetch::server {
namespace {

// The permission bits of `st` that apply to `peer`, as rwx in the low bits.
// As in the kernel, the owner's bits alone count for the owner, even when
// the group's or others' bits would grant more.
unsigned bitsFor(const Peer& peer, const struct stat& st) {
  if (st.st_uid == peer.uid) return (st.st_mode >> 6) & 7;
  if (st.st_gid == peer.gid || std::find(peer.groups.begin(), peer.groups.end(), st.st_gid) != peer.groups.end()) {
    return (st.st_mode >> 3) & 7;
  }
  return st.st_mode & 7;
}

constexpr unsigned kRead = 4;
constexpr unsigned kSearch = 1;

}  // namespace

Peer PeerOf(int fd) {
  Peer p;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return p;
  p.uid = cred.uid;
  p.gid = cred.gid;
  p.trusted = cred.uid == 0 || cred.uid == ::geteuid();
  if (p.trusted) return p;
  std::array<gid_t, 256> groups{};
  len = sizeof groups;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
    p.groups.assign(groups.begin(), groups.begin() + len / sizeof(gid_t));
  }
  return p;
}

bool MayRead(const Peer& peer, int fd) {
  if (peer.trusted) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (bitsFor(peer, st) & kRead) == 0) return false;
  // The folders on the way: those of the file actually opened, so that a
  // link swapped after the open cannot change what is checked.
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return false;
  std::string real(buf, static_cast<size_t>(n));
  for (size_t slash = real.rfind('/'); slash != std::string::npos && slash > 0; slash = real.rfind('/', slash - 1)) {
    std::string dir = real.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0 || (bitsFor(peer, st) & kSearch) == 0) return false;
  }
  return ::stat("/", &st) == 0 && (bitsFor(peer, st) & kSearch) != 0;
}

bool ToolNamed(const config::Config& cfg, const std::string& tool) { return config::RoutesOf(cfg)->Names(tool); }

}  // namespace brimfetch::server
