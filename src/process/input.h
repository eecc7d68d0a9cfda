// Reading URL lists: a job's input (a URL or a file), and the files of URLs
// that the batch and the daemon read line by line.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "config/config.h"

namespace brimfetch::process {

// A job's URLs: its single URL as stored, else the trimmed non-empty lines
// of its file, which must be a regular file. When reading stopped early (a
// read error, a line over the limit, more than 1,000,000 URLs), the lines
// read so far come with the error; when the file cannot be opened, no lines
// and the open error.
std::pair<std::vector<std::string>, std::optional<common::Error>> ReadJobInput(const config::Job& job);

// Appends the trimmed non-empty lines read from `fd` (which stays open; its
// path names it in errors) to `urls`; the error tells why reading stopped
// before the end: a read error, a line over the limit, or more than
// 1,000,000 URLs or 256 MiB of them.
std::optional<common::Error> AppendURLLines(int fd, const std::string& path, std::vector<std::string>& urls);

// Reads the lines as AppendURLLines does, with its bounds and errors, but
// hands them to `each` in turns of at most `chunk` (the last may be shorter,
// never empty), so a long list is never held whole. Reading stops early,
// without an error, when `each` returns false.
std::optional<common::Error> ForEachURLChunk(int fd, const std::string& path, size_t chunk,
                                             const std::function<bool(std::vector<std::string>&)>& each);

// The input path that names the program's standard input ("./-" reaches a
// file of that name).
inline constexpr std::string_view kStandardInput = "-";

// Opens a batch's input for reading (close-on-exec): `path`, or a copy of
// standard input for kStandardInput; the error reads "open PATH: ...". A
// FIFO is waited on until a writer opens it or `stop` stops (then an error
// of kind ECANCELED), so a list that never comes cannot hold a stopped run.
common::Result<common::UniqueFd> OpenBatchInput(const std::string& path, const std::stop_token& stop = {});

}  // namespace brimfetch::process
