/*
 * Turns broken properties into text and supplies the targets with file input and printable
 * messages. Fail hands its text to the sink in g_sink, or prints it and aborts when there is none.
 * A FailureSink owns that global for its lifetime, so only one may be alive at a time. With a sink
 * Fail returns, and the target runs on past the broken check.
 */
#include "fuzz.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace brimfetch::fuzz {
namespace {

// Set only by a FailureSink on the test's own thread; the targets are single-threaded.
std::function<void(std::string)>* g_sink = nullptr;

}  // namespace

void Fail(std::string_view what, std::string_view detail) {
  std::string text = "property broken: " + std::string(what);
  if (!detail.empty()) text += " [" + std::string(detail) + "]";
  if (g_sink != nullptr) return (*g_sink)(std::move(text));
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

FailureSink::FailureSink(std::function<void(std::string)> sink) {
  g_sink = new std::function<void(std::string)>(std::move(sink));
}

FailureSink::~FailureSink() {
  delete g_sink;
  g_sink = nullptr;
}

common::UniqueFd MemoryFile(std::string_view bytes) {
  common::UniqueFd fd(::memfd_create("fuzz-input", MFD_CLOEXEC));
  if (!fd.Valid()) {
    Fail("memfd_create", "no memory file");
    return fd;
  }
  // Writing leaves the offset at the end; without the rewind a reader would see an empty file.
  if (!common::WriteAll(fd.Get(), bytes, "fuzz-input") || ::lseek(fd.Get(), 0, SEEK_SET) != 0) {
    Fail("write memory file");
  }
  return fd;
}

std::string Show(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace brimfetch::fuzz
