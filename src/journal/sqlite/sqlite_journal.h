// The journal in one SQLite file (WAL mode), the embedded default. The file
// is the user's data: it is never deleted, and one found corrupt is moved
// aside before a new one is started.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "journal/journal.h"

namespace brimfetch::journal {

// The file's name inside the state folder for the default configuration
// file; other configuration files name their own (config::ConfigPaths).
inline constexpr const char* kJournalFileName = "queue.db";

// Opens `dir`/`name`, creating the folder (0700) and the file (0600) when
// missing. A folder or file owned by another account, or writable by group
// or others, is refused. The file is locked for this process's life with the
// journal, so a second daemon on the same file is refused (naming the
// holder's pid) rather than reclaiming tasks that the first is running.
// Errors name the file.
common::Result<std::unique_ptr<Journal>> OpenSqliteJournal(const std::string& dir,
                                                           const std::string& name = kJournalFileName);

}  // namespace brimfetch::journal
