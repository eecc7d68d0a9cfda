/*
 * Guards a network listener with a random token kept in a file, browser sessions, a Host check and
 * growing waits for failing addresses. Creating and rotating the token both write a complete file
 * under a temporary name first, so the real path shows a whole token. A Door rereads the file when
 * its stat data changes, and each session carries the hash of the token it was opened with, which
 * is how a rotation reaches it. OpenSession relies on a token that an earlier TokenMatches or
 * FindSession loaded.
 */
#include "server/door.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fold.h"
#include "common/fs.h"
#include "common/log.h"

namespace brimfetch::server {
namespace {

// Whitespace around the token is the editor's, not the token's.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Stops soon after 4096 bytes, so a path to a huge file costs little. O_NOFOLLOW makes a symbolic
// link at the path fail. Fewer than 16 characters after trimming is an error, so an empty file
// can't match an empty guess.
common::Result<std::string> readToken(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 4096) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::string token(trimmed(text));
  if (token.size() < 16) return common::Fail(common::Error(fmt::format("token file {} holds no token", path)));
  return token;
}

// A new token in a file of its own beside `path`, fully written: the name
// of that file, for a link or a rename into place.
common::Result<std::string> writeFresh(const std::string& path, bool groupReadable, std::string& token) {
  const std::string dir = common::DirPath(path);
  if (!dir.empty()) {
    if (common::Status made = common::MkdirAll(dir, 0700); !made) return common::Fail(made.error());
  }
  token = common::RandomToken(32);
  if (token.empty()) return common::Fail(common::Error("no random bytes from the kernel for the token"));
  // It sits beside the target because link and rename can't cross file systems; the process id
  // keeps two starting daemons off each other's file.
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "create", tmp));
  // Set on the open file: the umask never widens or narrows it.
  const std::string line = token + "\n";
  const bool ok = ::fchmod(fd, groupReadable ? 0640 : 0600) == 0 &&
                  ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return common::Fail(common::Error::FromErrno(err, "write", tmp));
  }
  return tmp;
}

// Gives the host without brackets and sets the port to a view into the argument, empty when there
// is none: "[::1]:8485" gives "::1" and "8485". An unclosed bracket, or anything but a colon after
// it, gives an empty host, which HostAllowed refuses.
std::string hostPart(std::string_view hostport, std::string_view& port) {
  port = {};
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return {};
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':') return {};
      port = hostport.substr(close + 2);
    }
    return std::string(hostport.substr(1, close - 1));
  }
  const size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos) {
    port = hostport.substr(colon + 1);
    hostport = hostport.substr(0, colon);
  }
  return std::string(hostport);
}

bool isAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string TokenPath(const std::string& stateDir) { return common::JoinPath(stateDir, "token"); }

common::Result<std::string> EnsureToken(const std::string& path, bool groupReadable) {
  common::Result<std::string> have = readToken(path);
  // Only a missing file leads to a new token. Any other error, such as a lack of permission, goes
  // back to the caller and the file stays as it is.
  if (have || have.error().Code() != ENOENT) return have;
  std::string token;
  common::Result<std::string> tmp = writeFresh(path, groupReadable, token);
  if (!tmp) return tmp;
  // A link fails where another process made the token meanwhile: then that one holds.
  const bool linked = ::link(tmp->c_str(), path.c_str()) == 0;
  const int err = errno;
  ::unlink(tmp->c_str());
  if (linked) {
    common::log::Infof("created the network token in {}", path);
    return token;
  }
  if (err == EEXIST) return readToken(path);
  return common::Fail(common::Error::FromErrno(err, "create", path));
}

common::Result<std::string> RotateToken(const std::string& path, bool groupReadable) {
  std::string token;
  common::Result<std::string> tmp = writeFresh(path, groupReadable, token);
  if (!tmp) return tmp;
  // The rename puts a new inode under the name in one step: a reader opens either the old file or
  // the new one, and a running Door sees a changed stamp.
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp->c_str());
    return common::Fail(common::Error::FromErrno(err, "replace", path));
  }
  return token;
}

bool Door::HostAllowed(std::string_view host, const std::vector<Bound>& own, const std::vector<std::string>& names) {
  std::string_view portText;
  const std::string name = common::FoldCase(hostPart(host, portText));
  if (name.empty()) return false;
  unsigned port = 0;
  if (portText.empty()) {
    // A browser leaves out the port of its scheme.
    port = 0;
  } else {
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size()) return false;
  }
  // Ports of configured names compare as text: "box.lan:8443" admits that port only, while
  // "media.example.org" admits any port that parsed above, or none.
  for (const std::string& n : names) {
    std::string_view namePort;
    const std::string allowed = common::FoldCase(hostPart(n, namePort));
    if (allowed == name && (namePort.empty() || namePort == portText)) return true;
  }
  for (const Bound& b : own) {
    const bool samePort = portText.empty() ? (b.port == 80 || b.port == 443) : port == b.port;
    if (!samePort) continue;
    if (name == b.ip) return true;
    if (b.loopback && name == "localhost") return true;
    if (b.wildcard && isAddress(name)) return true;
  }
  return false;
}

// Returns whether token_ holds the file's current token. Each failure clears token_, so a deleted
// or damaged file refuses everyone instead of leaving the old token in force. A lasting fault is
// logged once, until a load succeeds.
bool Door::loadToken() {
  struct stat st {};
  if (::stat(tokenPath_.c_str(), &st) != 0) {
    if (!warnedUnreadable_) common::log::Errorf("network token {}: {}", tokenPath_, common::ErrnoText(errno));
    warnedUnreadable_ = true;
    token_.clear();
    // Otherwise the same file coming back with the same stamp would pass for already read, and
    // token_ would stay empty.
    stamp_.reset();
    return false;
  }
  const Stamp now{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long long>(st.st_mtim.tv_nsec)};
  if (stamp_ && *stamp_ == now) return !token_.empty();
  common::Result<std::string> t = readToken(tokenPath_);
  // The stamp predates the read, so a file replaced in between differs at the next call and is
  // read again. A failed read keeps it too, which avoids rereading an unchanged bad file.
  stamp_ = now;
  if (!t) {
    if (!warnedUnreadable_) common::log::Errorf("network token: {}", t.error().Text());
    warnedUnreadable_ = true;
    token_.clear();
    return false;
  }
  warnedUnreadable_ = false;
  token_ = std::move(*t);
  tokenHash_ = common::SHAHash(token_);
  return true;
}

bool Door::TokenMatches(std::string_view token) {
  if (!loadToken()) return false;
  return common::ConstantTimeEqual(token, token_);
}

// Expired sessions go first; if the table is still full, the one expiring soonest is dropped,
// which is the oldest since all get the same life. An empty result means that no token is loaded
// or no random bytes came.
std::string Door::OpenSession(Clock::time_point now) {
  if (token_.empty()) return {};
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.expires <= now ? sessions_.erase(it) : std::next(it);
  }
  if (sessions_.size() >= limits_.maxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    sessions_.erase(oldest);
  }
  std::string id = common::RandomToken(32);
  std::string csrf = common::RandomToken(32);
  if (id.empty() || csrf.empty()) return {};
  sessions_[common::SHAHash(id)] = Session{std::move(csrf), now + limits_.sessionLife, tokenHash_};
  return id;
}

// The pointer holds until that session is erased, which a later call to OpenSession, FindSession
// or CloseSession may do. loadToken must run before the hashes are compared, because it refreshes
// tokenHash_.
const Door::Session* Door::FindSession(std::string_view id, Clock::time_point now) {
  if (id.empty()) return nullptr;
  auto it = sessions_.find(common::SHAHash(id));
  if (it == sessions_.end()) return nullptr;
  // A rotated token ends every session opened with the old one.
  if (it->second.expires <= now || !loadToken() || it->second.tokenHash != tokenHash_) {
    sessions_.erase(it);
    return nullptr;
  }
  return &it->second;
}

void Door::CloseSession(std::string_view id) { sessions_.erase(common::SHAHash(id)); }

Door::Clock::duration Door::Wait(const std::string& address, Clock::time_point now) {
  auto it = strikes_.find(address);
  if (it == strikes_.end()) return {};
  if (now - it->second.last > limits_.forgetAfter) {
    strikes_.erase(it);
    return {};
  }
  return it->second.until > now ? it->second.until - now : Clock::duration{};
}

int Door::Failed(const std::string& address, Clock::time_point now) {
  // Keeps the map bounded when a new address meets a full table: forgotten entries go first, then
  // the one whose last failure is oldest.
  if (strikes_.size() >= limits_.maxAddresses && !strikes_.contains(address)) {
    for (auto it = strikes_.begin(); it != strikes_.end();) {
      it = now - it->second.last > limits_.forgetAfter ? strikes_.erase(it) : std::next(it);
    }
    if (strikes_.size() >= limits_.maxAddresses) {
      auto oldest = std::min_element(strikes_.begin(), strikes_.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      strikes_.erase(oldest);
    }
  }
  Strikes& s = strikes_[address];
  if (s.count > 0 && now - s.last > limits_.forgetAfter) s = Strikes{};
  ++s.count;
  s.last = now;
  // With the default limits the waits are 250, 500, 1000, 2000, 4000 and 8000 ms, and the seventh,
  // 16000, is cut to 10000. The exponent stops at 20 so that a long run of failures can't overflow
  // the product.
  auto penalty = limits_.firstPenalty * (int64_t{1} << std::min(s.count - 1, 20));
  s.until = now + std::min<std::chrono::milliseconds>(penalty, limits_.maxPenalty);
  return s.count;
}

void Door::Succeeded(const std::string& address) { strikes_.erase(address); }

// The result is a view into header, which must outlive it. Pairs without "=" are skipped, and the
// first pair with exactly this name wins.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view pair = trimmed(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || trimmed(pair.substr(0, eq)) != name) continue;
    std::string_view value = trimmed(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

}  // namespace brimfetch::server
