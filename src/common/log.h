// The process-wide logger: one line per entry on standard error, written whole
// under a lock ("2025/01/31 08:15:42 ERRO message key=value").
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brimfetch::common::log {

enum class Level { kInfo, kWarn, kError, kFatal };

struct Field {
  std::string_view key;
  std::string_view value;
};
using Fields = std::initializer_list<Field>;

// Writes a value as it appears after "key=": unchanged, or quoted when it is
// empty or holds a blank, a double quote, an equals sign or anything not printable.
std::string FormatValue(std::string_view value);

// The time entries are stamped with: the precise real-time clock, since the
// coarse one behind time() lags by up to a tick and misdates events just
// after a full second.
std::timespec Now();

// One entry without its line feed. The message's control characters are
// written as escapes. `styled` adds the terminal colours.
std::string FormatEntry(const std::tm& local, Level level, std::string_view msg, Fields fields,
                        bool styled);

void Write(Level level, std::string_view msg, Fields fields = {});
inline void Info(std::string_view msg, Fields fields = {}) { Write(Level::kInfo, msg, fields); }
inline void Warn(std::string_view msg, Fields fields = {}) { Write(Level::kWarn, msg, fields); }
inline void Error(std::string_view msg, Fields fields = {}) { Write(Level::kError, msg, fields); }
// Writes the entry and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view msg, Fields fields = {});

template <typename... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Info(fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  Warn(fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Error(fmt::format(f, std::forward<A>(a)...));
}

// Colours and faint keys are written only when standard error is a terminal
// and this was not turned off (the no-colour convention); start-up decides.
void SetStyled(bool styled);

// A one-line status display under the log on a terminal: while one is shown,
// every entry clears it first and draws it again below itself, under the same
// lock, so entries stay whole. Only available when standard error is a
// terminal and nothing is captured.
bool StatusLineAvailable();
// Shows `text` (cut to the terminal's width) as the status line; an empty
// text removes it. Does nothing when no status line is available.
void SetStatusLine(std::string_view text);

// Test support: while alive, entries go (unstyled) into a buffer instead of
// standard error.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string Text() const;

 private:
  std::string* previous_;
};

}  // namespace brimfetch::common::log
