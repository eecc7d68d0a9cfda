// The spot-dl tool module: Spotify playlist, album and artist pages are
// synced into the output folder through a save file kept there by the tool,
// without deleting files; every other URL is passed through as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "process/module.h"
#include "process/task.h"

namespace brimfetch::spotdl {

// Hosts ending in these letters are Spotify pages (a plain suffix test, no
// label boundary), e.g. open.spotify.com.
inline constexpr std::string_view kSpotifyDomain = "spotify.com";

// The page kind and list identifier of a Spotify web URL ("/<kind>/<id>").
struct SpotifyPage {
  std::string id;
  std::string kind;
};

// Both fields empty when `url` does not parse, is not on the Spotify domain,
// its path is not exactly two segments, or the decoded identifier cannot be a
// file name of its own (a NUL or other control character, a leading "-").
SpotifyPage spotifyID(std::string_view url);

// True for the kinds synced through a save file: playlist, album, artist.
bool isList(std::string_view kind);

class SpotdlModule final : public process::Module {
 public:
  // Never fails.
  common::Result<std::vector<std::string>> Command(const process::Task& task) const override;
  std::string Name() const override;
};

// Registers one shared module value under "spot-dl" and "spotdl".
void Register();

}  // namespace brimfetch::spotdl
