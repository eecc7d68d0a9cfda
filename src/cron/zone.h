// Time zones read from the system's zone database (TZif files) or from POSIX
// TZ strings. Our own reader, so that the program needs no shared C++ library
// besides libc: the civil-time types come from the header-only part of cctz.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <cctz/civil_time.h>

#include "common/error.h"

namespace brimfetch::cron {

// A time zone: immutable data behind a shared pointer, so copies are cheap
// and may be used by any number of threads.
class TimeZone {
 public:
  // UTC.
  TimeZone();

  // A zone of the database by name ("Europe/Berlin"), read from $TZDIR or
  // else /usr/share/zoneinfo. "UTC" needs no file. Absolute names and names
  // with ".." are refused, so no file outside the database is ever read.
  static common::Result<TimeZone> Load(std::string_view name);

  // The machine's zone: $TZ when set (a database name, ":name", an absolute
  // file name, or a POSIX TZ string such as "CET-1CEST,M3.5.0,M10.5.0/3"),
  // else /etc/localtime, else UTC.
  static TimeZone Local();

  // A zone made of a POSIX TZ string alone.
  static common::Result<TimeZone> FromPosix(std::string_view rule);

  const std::string& Name() const;

  // The wall time at an instant.
  struct Civil {
    cctz::civil_second time;
    int offset = 0;  // seconds east of UTC
    bool dst = false;
    std::string_view abbr;  // valid as long as a copy of the zone lives
  };
  Civil ToCivil(std::chrono::sys_seconds t) const;

  // The instants of a wall time. Unique: all three are the same. Skipped (in
  // the gap of a forward change): `pre` reads the wall time with the offset
  // before the change, `post` with the offset after it, `trans` is the
  // change. Repeated: `pre` is the first occurrence, `post` the second,
  // `trans` the change between them.
  struct Instants {
    enum Kind { kUnique, kSkipped, kRepeated } kind = kUnique;
    std::chrono::sys_seconds pre, trans, post;
  };
  Instants Lookup(const cctz::civil_second& time) const;

  struct Data;  // defined in zone.cpp

 private:
  explicit TimeZone(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace brimfetch::cron
