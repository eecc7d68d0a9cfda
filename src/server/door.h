// The locks of the network listener: the token in the state folder, the
// browser's sessions with their CSRF tokens, the Host and Origin checks and
// the slowing down of an address that keeps failing. Nothing here does I/O
// but the token file; the listener's io thread alone calls a Door.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace brimfetch::server {

// The token file of a state folder.
std::string TokenPath(const std::string& stateDir);

// The token at `path`, created (32 random bytes, base64url, mode 0600, or
// 0640 with `groupReadable` for a system service whose group reads it) when
// there is none yet.
common::Result<std::string> EnsureToken(const std::string& path, bool groupReadable);
// Replaces the token at `path` by a new one, atomically.
common::Result<std::string> RotateToken(const std::string& path, bool groupReadable);

// The name of the session cookie.
inline constexpr std::string_view kSessionCookie = "brimfetch_session";

class Door {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::seconds sessionLife{std::chrono::hours(24 * 7)};
    size_t maxSessions = 1024;
    size_t maxAddresses = 4096;  // addresses whose failures are remembered
    std::chrono::milliseconds firstPenalty{250};
    std::chrono::milliseconds maxPenalty{10'000};
    std::chrono::seconds forgetAfter{900};  // a quiet address starts afresh
  };

  explicit Door(std::string tokenPath) : Door(std::move(tokenPath), Limits()) {}
  Door(std::string tokenPath, Limits limits) : tokenPath_(std::move(tokenPath)), limits_(limits) {}

  // True when `host` (a Host header) names this daemon: one of `own` (the
  // bound addresses, "127.0.0.1:8484", "[::1]:8484"), "localhost" at the
  // port of a loopback one, a name of `names` (http.hosts; with a port, at
  // that port only), or, for a listener on every address, any IP address at
  // its port. A name that resolves elsewhere tomorrow (DNS rebinding) is
  // none of these.
  struct Bound {
    std::string ip;  // without brackets
    unsigned port = 0;
    bool v6 = false;
    bool loopback = false;
    bool wildcard = false;
  };
  static bool HostAllowed(std::string_view host, const std::vector<Bound>& own, const std::vector<std::string>& names);

  // True when `token` is the token in the file, read again whenever the
  // file changes (a rotation takes effect at once).
  bool TokenMatches(std::string_view token);

  struct Session {
    std::string csrf;
    Clock::time_point expires;
    std::string tokenHash;  // the token it was opened with: a rotation ends it
  };
  // A new session for a browser that gave the right token: its id for the cookie.
  std::string OpenSession(Clock::time_point now);
  // The live session of a cookie value, or null.
  const Session* FindSession(std::string_view id, Clock::time_point now);
  void CloseSession(std::string_view id);

  // How long an address must still wait before its next try is heard; zero
  // when it may try now.
  Clock::duration Wait(const std::string& address, Clock::time_point now);
  // A failed try: the address's wait grows, from firstPenalty doubling up to
  // maxPenalty. Returns how many tries have failed in a row.
  int Failed(const std::string& address, Clock::time_point now);
  void Succeeded(const std::string& address);

 private:
  struct Strikes {
    int count = 0;
    Clock::time_point last;
    Clock::time_point until;
  };
  bool loadToken();

  std::string tokenPath_;
  Limits limits_;
  std::string token_;
  std::string tokenHash_;
  // The identity of the file the token was read from.
  struct Stamp {
    unsigned long long dev = 0, ino = 0, size = 0;
    long long mtimeSec = -1, mtimeNsec = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp_;
  bool warnedUnreadable_ = false;
  // By the SHA-256 of the id: the map's lookup tells nothing of the id itself.
  std::unordered_map<std::string, Session> sessions_;
  std::unordered_map<std::string, Strikes> strikes_;
};

// Cookie "a=1; brimfetch_session=X": the value of `name`, or nothing.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name);

}  // namespace brimfetch::server
