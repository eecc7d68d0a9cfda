// Time zones read from the system's zone database (TZif files) or from POSIX
// TZ strings. Our own reader, so that the program needs no shared C++ library
// besides libc: the civil-time types come from the header-only part of cctz.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <cctz/civil_time.h>

#include "common/env.h"
#include "common/error.h"

namespace brimfetch::cron {

// A time zone: immutable data behind a shared pointer, so copies are cheap
// and may be used by any number of threads.
class TimeZone {
 public:
  // UTC.
  TimeZone();

  // A zone of the database by name ("Europe/Berlin"), read from `folder`.
  // "UTC" needs no file. Absolute names and names with ".." are refused, so
  // no file outside the database is ever read.
  static common::Result<TimeZone> Load(std::string_view name, std::string_view folder = kDatabase);

  // The machine's zone: TZ of `env` when set (a database name, ":name", an
  // absolute file name, or a POSIX TZ string such as
  // "CET-1CEST,M3.5.0,M10.5.0/3"), else /etc/localtime, else UTC. Named
  // zones come from DatabaseOf(env), which the zone keeps as its Database().
  static TimeZone Local(const common::Env& env);

  // The system's zone database.
  static constexpr std::string_view kDatabase = "/usr/share/zoneinfo";
  // TZDIR of `env` when set and not empty, else kDatabase.
  static std::string DatabaseOf(const common::Env& env);
  // The database this zone was read with, where zones named alongside it
  // (a schedule's "CRON_TZ=" prefix) are read too.
  const std::string& Database() const { return database_; }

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
  explicit TimeZone(std::shared_ptr<const Data> data, std::string database = std::string(kDatabase))
      : data_(std::move(data)), database_(std::move(database)) {}
  std::shared_ptr<const Data> data_;
  std::string database_ = std::string(kDatabase);
};

}  // namespace brimfetch::cron
