// The journal of a daemon that keeps none on disk (journal: off): tasks get
// their ids and a bounded history in memory, and nothing survives a restart.
#pragma once

#include <cstddef>
#include <memory>

#include "journal/journal.h"

namespace brimfetch::journal {

// How many finished tasks the memory keeps, the newest.
inline constexpr size_t kMemoryHistory = 1000;

std::unique_ptr<Journal> NewMemoryJournal(size_t history = kMemoryHistory);

}  // namespace brimfetch::journal
