#include "common/log.h"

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
  bool styled = isatty(STDERR_FILENO) == 1;
};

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
  std::string line = FormatEntry(local, level, msg, fields, s.styled);
  line += '\n';
  // Nothing sensible is left to do when standard error itself fails.
  (void)WriteAll(STDERR_FILENO, line, "stderr");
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
