#include "server/peer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "common/quote.h"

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

bool inGroup(const Peer& peer, gid_t gid) {
  return gid == peer.gid || std::find(peer.groups.begin(), peer.groups.end(), gid) != peer.groups.end();
}

// The access ACL of a file as the kernel stores it in its extended
// attribute: a little-endian version 2 header, then entries of tag,
// permission bits and id.
constexpr char kAclXattr[] = "system.posix_acl_access";
enum AclTag : uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

uint32_t le(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The entries of an ACL attribute's bytes; nothing when they are not one.
std::optional<std::vector<AclEntry>> parseAcl(const unsigned char* data, size_t size) {
  if (size < 4 || (size - 4) % 8 != 0 || le(data, 4) != 2) return std::nullopt;
  std::vector<AclEntry> entries;
  for (size_t off = 4; off < size; off += 8) {
    entries.push_back({static_cast<uint16_t>(le(data + off, 2)), static_cast<uint16_t>(le(data + off + 2, 2)),
                       le(data + off + 4, 4)});
  }
  return entries;
}

// The kernel's access check against an ACL: the owner's entry for the
// owner; a named user's entry, limited by the mask; else any matching group
// entry that grants it all (limited by the mask), none granting being a
// refusal once one matched; else the others' entry.
bool aclPermits(const Peer& peer, const struct stat& st, const std::vector<AclEntry>& acl, unsigned want) {
  auto masked = [&](const AclEntry& e) {
    for (const AclEntry& m : acl) {
      if (m.tag == kMask) return (e.perm & m.perm & want) == want;
    }
    return (e.perm & want) == want;
  };
  bool groupMatched = false;
  for (const AclEntry& e : acl) {
    switch (e.tag) {
      case kUserObj:
        if (st.st_uid == peer.uid) return (e.perm & want) == want;
        break;
      case kUser:
        if (e.id == peer.uid) return masked(e);
        break;
      case kGroupObj:
      case kGroup:
        if (inGroup(peer, e.tag == kGroupObj ? st.st_gid : e.id)) {
          groupMatched = true;
          if ((e.perm & want) == want) return masked(e);
        }
        break;
      case kOther:
        return !groupMatched && (e.perm & want) == want;
      default:
        break;
    }
  }
  return false;
}

// True when `peer` has `want` on the file whose status is `st`: by its ACL
// when it has one (`readAcl` fills the attribute's bytes, returning their
// size or -1), else by its permission bits.
template <typename ReadAcl>
bool permits(const Peer& peer, const struct stat& st, unsigned want, ReadAcl readAcl) {
  unsigned char buf[4 + 8 * 64];
  const ssize_t n = readAcl(buf, sizeof buf);
  if (n < 0 && errno == ERANGE) return false;  // more entries than any real ACL: judged refused
  if (n > 0) {
    auto acl = parseAcl(buf, static_cast<size_t>(n));
    return acl && aclPermits(peer, st, *acl, want);
  }
  return (bitsFor(peer, st) & want) == want;
}

bool pathPermits(const Peer& peer, const std::string& path, unsigned want, bool wantDir) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (wantDir && !S_ISDIR(st.st_mode))) return false;
  return permits(peer, st, want, [&](unsigned char* buf, size_t size) {
    return ::getxattr(path.c_str(), kAclXattr, buf, size);
  });
}

// True when `peer` may search `dir` and every folder above it, following
// the real path (`dir` must be absolute and free of links).
bool maySearchChain(const Peer& peer, const std::string& dir) {
  if (!pathPermits(peer, "/", kSearch, true)) return false;
  for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (prefix.size() > 1 && !pathPermits(peer, prefix, kSearch, true)) return false;
    if (slash == std::string::npos) return true;
  }
}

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
  if (::fstat(fd, &st) != 0) return false;
  if (!permits(peer, st, kRead, [fd](unsigned char* buf, size_t size) { return ::fgetxattr(fd, kAclXattr, buf, size); })) {
    return false;
  }
  // The folders on the way: those of the file actually opened, so that a
  // link swapped after the open cannot change what is checked.
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return false;
  std::string real(buf, static_cast<size_t>(n));
  for (size_t slash = real.rfind('/'); slash != std::string::npos && slash > 0; slash = real.rfind('/', slash - 1)) {
    if (!pathPermits(peer, real.substr(0, slash), kSearch, true)) return false;
  }
  return pathPermits(peer, "/", kSearch, true);
}

bool MaySearchTo(const Peer& peer, const std::string& path) {
  if (peer.trusted) return true;
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    abs = std::string(cwd) + "/" + path;
  }
  // Each folder named on the way, as the kernel walks it: where one is a
  // link, the folders of its target are searched too.
  for (size_t slash = abs.find('/', 1); slash != std::string::npos; slash = abs.find('/', slash + 1)) {
    const std::string prefix = abs.substr(0, slash);
    if (prefix.ends_with("/")) continue;  // a doubled separator
    char real[PATH_MAX];
    if (::realpath(prefix.c_str(), real) == nullptr || !maySearchChain(peer, real)) return false;
  }
  return pathPermits(peer, "/", kSearch, true);
}

namespace {

// A numeric id, or nothing for a name.
std::optional<uint32_t> numericId(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v >= UINT32_MAX) return std::nullopt;  // (uid_t)-1 means "nobody known"
  return static_cast<uint32_t>(v);
}

}  // namespace

common::Result<AccessPolicy> AccessPolicyOf(const config::SocketConfig& socket) {
  AccessPolicy policy;
  if (!socket.AllowSet) {
    policy.everyone = socket.System;
    return policy;
  }
  std::vector<char> buf(16384);
  for (const std::string& name : socket.Allow.Users) {
    if (auto id = numericId(name)) {
      policy.users.push_back(*id);
      continue;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return common::Fail("socket.allow: no user " + common::Quote(name));
    }
    policy.users.push_back(found->pw_uid);
  }
  for (const std::string& name : socket.Allow.Groups) {
    if (auto id = numericId(name)) {
      policy.groups.push_back(*id);
      continue;
    }
    struct group gr {};
    struct group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return common::Fail("socket.allow: no group " + common::Quote(name));
    }
    policy.groups.push_back(found->gr_gid);
  }
  return policy;
}

bool Admitted(const AccessPolicy& policy, const Peer& peer) {
  if (peer.trusted || policy.everyone) return true;
  if (std::find(policy.users.begin(), policy.users.end(), peer.uid) != policy.users.end()) return true;
  for (gid_t g : policy.groups) {
    if (g == peer.gid || std::find(peer.groups.begin(), peer.groups.end(), g) != peer.groups.end()) return true;
  }
  return false;
}

bool ToolNamed(const config::Config& cfg, const std::string& tool) { return config::RoutesOf(cfg)->Names(tool); }

}  // namespace brimfetch::server
