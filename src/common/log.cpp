#include "common/log.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "common/fd.h"
#include "common/mutex.h"
#include "common/quote.h"

namespace brimfetch::common::log {
namespace {

struct Sink {
  Mutex mu;  // also keeps whole lines on fd 2 in order
  std::string* capture GUARDED_BY(mu) = nullptr;
  const bool terminal = isatty(STDERR_FILENO) == 1;
  bool styled GUARDED_BY(mu) = terminal;
  std::string status GUARDED_BY(mu);  // drawn, already cut to the width
};

// Moves to the start of the line and erases it.
constexpr std::string_view kClearLine = "\r\x1b[K";

// `text` without control characters, at most one character short of the
// terminal's width so that the cursor never wraps to a second line (which a
// later clear would leave behind).
std::string fitToTerminal(std::string_view text) {
  std::string shown = EscapeControls(text);
  struct winsize ws {};
  size_t width = 80;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
  const size_t most = width > 1 ? width - 1 : 1;
  size_t chars = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    // Counts code points by their lead bytes; wide characters are rare in URLs.
    if ((static_cast<unsigned char>(shown[i]) & 0xC0) == 0x80) continue;
    if (chars == most) return shown.substr(0, i);
    ++chars;
  }
  return shown;
}

Sink& sink() {
  static Sink s;
  return s;
}

struct LevelStyle {
  const char* label;
  const char* colour;  // 256-colour palette index
};

LevelStyle styleOf(Level level) {
  switch (level) {
    case Level::kInfo: return {"INFO", "86"};
    case Level::kWarn: return {"WARN", "192"};
    case Level::kError: return {"ERRO", "204"};
    case Level::kFatal: return {"FATA", "134"};
  }
  return {"INFO", "86"};
}

}  // namespace

std::string FormatValue(std::string_view value) {
  bool quote = value.empty();
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '=') quote = true;
  }
  if (!quote && !IsPrintable(value)) quote = true;
  return quote ? Quote(value) : std::string(value);
}

std::string FormatEntry(const std::tm& t, Level level, std::string_view msg, Fields fields,
                        bool styled) {
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.tm_year + 1900,
                                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  LevelStyle st = styleOf(level);
  if (styled) {
    line += fmt::format("\x1b[1;38;5;{}m{}\x1b[0m", st.colour, st.label);
  } else {
    line += st.label;
  }
  if (!msg.empty()) {
    // Messages carry outside text (URLs, file contents): escaped, it can
    // neither drive the terminal nor start a forged entry.
    line += ' ';
    line += EscapeControls(msg);
  }
  for (const Field& f : fields) {
    line += ' ';
    if (styled) {
      line += "\x1b[2m";
      line += f.key;
      line += "=\x1b[0m";
    } else {
      line += f.key;
      line += '=';
    }
    line += FormatValue(f.value);
  }
  return line;
}

std::timespec Now() {
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

void Write(Level level, std::string_view msg, Fields fields) {
  const std::timespec now = Now();
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  Sink& s = sink();
  MutexLock lock(s.mu);
  if (s.capture != nullptr) {
    *s.capture += FormatEntry(local, level, msg, fields, false);
    *s.capture += '\n';
    return;
  }
  std::string line;
  if (!s.status.empty()) line = kClearLine;
  line += FormatEntry(local, level, msg, fields, s.styled);
  line += '\n';
  line += s.status;
  // Nothing sensible is left to do when standard error itself fails.
  (void)WriteAll(STDERR_FILENO, line, "stderr");
}

void SetStyled(bool styled) {
  Sink& s = sink();
  MutexLock lock(s.mu);
  s.styled = styled && s.terminal;
}

bool StatusLineAvailable() {
  Sink& s = sink();
  MutexLock lock(s.mu);
  return s.terminal && s.capture == nullptr;
}

void SetStatusLine(std::string_view text) {
  Sink& s = sink();
  MutexLock lock(s.mu);
  if (!s.terminal || s.capture != nullptr) return;
  std::string next = text.empty() ? std::string() : fitToTerminal(text);
  if (next == s.status) return;
  std::string out(s.status.empty() ? std::string_view() : kClearLine);
  out += next;
  s.status = std::move(next);
  (void)WriteAll(STDERR_FILENO, out, "stderr");
}

void Fatal(std::string_view msg, Fields fields) {
  std::cout.flush();
  std::fflush(stdout);
  Write(Level::kFatal, msg, fields);
  std::_Exit(1);
}

Capture::Capture() {
  Sink& s = sink();
  MutexLock lock(s.mu);
  previous_ = s.capture;
  s.capture = new std::string;
}

Capture::~Capture() {
  Sink& s = sink();
  MutexLock lock(s.mu);
  delete s.capture;
  s.capture = previous_;
}

std::string Capture::Text() const {
  Sink& s = sink();
  MutexLock lock(s.mu);
  return s.capture != nullptr ? *s.capture : std::string();
}

}  // namespace brimfetch::common::log
