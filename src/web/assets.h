// The files of the browser page, compiled into the binary from
// src/web/assets/ (see embed.cmake), so that the daemon serves its page with
// nothing installed beside it.
#pragma once

#include <span>
#include <string_view>

namespace brimfetch::web {

struct Asset {
  std::string_view name;         // the file's name in assets/: "index.html"
  std::string_view contentType;  // from its extension
  std::string_view body;
};

// The file named `name`, or nullptr when there is none.
const Asset* FindAsset(std::string_view name);

// Every file, ordered by name.
std::span<const Asset> AllAssets();

// The Content-Type of a file by its extension; application/octet-stream for
// an extension the page does not use.
constexpr std::string_view ContentTypeFor(std::string_view name) {
  constexpr std::string_view kTypes[][2] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (name.size() > ext.size() && name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace brimfetch::web
