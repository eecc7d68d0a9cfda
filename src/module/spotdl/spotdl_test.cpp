/*
 * Checks how a Spotify page URL is split into an identifier and a kind, and how that result shapes
 * the command line for the download tool. The first tests call the parsing functions directly with
 * tables of URLs; the later ones fill a process::Task and compare the argument list that Command
 * returns. The two halves are linked: a list page with a usable identifier becomes a sync through
 * a save file named after it, while the other pages tested hand their URL to the tool as it
 * stands. Because the outcome depends on whether the save file exists, those tests work in a
 * temporary folder made for each of them. The last test looks the module up by tool name after
 * registration.
 */
#include "module/spotdl/spotdl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process/module.h"

namespace brimfetch::spotdl {
namespace {

using Argv = std::vector<std::string>;

// A row with an empty id and kind is a URL that must be refused; the two fields are expected to be
// empty together, so a caller never sees a kind without an identifier. The path has to decode to
// exactly a kind and an identifier: "/playlist/a%2Fb" becomes playlist, a, b and is refused, while
// "a%20b" stays one segment and yields "a b".
TEST(SpotifyID, Table) {
  struct Case {
    std::string url;
    std::string id;
    std::string kind;
  } cases[] = {
      {"https://open.spotify.com/playlist/37i9dQ?si=abc", "37i9dQ", "playlist"},
      {"https://open.spotify.com/album/4aawyA", "4aawyA", "album"},
      {"https://open.spotify.com/artist/0OdUWJ", "0OdUWJ", "artist"},
      {"https://open.spotify.com/track/11dFgh", "11dFgh", "track"},
      {"https://open.spotify.com/playlist/37i9dQ/", "37i9dQ", "playlist"},
      {"https://open.spotify.com//playlist/37i9dQ//", "37i9dQ", "playlist"},
      {"https://open.spotify.com:443/playlist/x", "x", "playlist"},
      {"https://user@open.spotify.com/playlist/x", "x", "playlist"},
      {"https://spotify.com/album/x", "x", "album"},
      {"https://notspotify.com/playlist/x", "x", "playlist"},  // no dot boundary needed
      {"https://open.spotify.com/playlist/a%20b", "a b", "playlist"},  // decoded path
      {"https://open.spotify.com/intl-de/playlist/x", "", ""},
      {"https://open.spotify.com/playlist//x", "", ""},
      {"https://open.spotify.com/playlist/a%2Fb", "", ""},  // decodes to three segments
      // Decoded identifiers that cannot name a save file of their own.
      {"https://open.spotify.com/playlist/song.mp3%00", "", ""},
      {"https://open.spotify.com/playlist/a%00b", "", ""},
      {"https://open.spotify.com/playlist/%2D%2Dhelp", "", ""},
      {"https://open.spotify.com/album/-x", "", ""},
      {"https://open.spotify.com/playlist/a%0Ab", "", ""},
      {"https://open.spotify.com/playlist/a%1Bb", "", ""},
      {"https://open.spotify.com/playlist/a%7F", "", ""},
      {"https://open.spotify.com/playlist/a%C2%9Bb", "", ""},  // C1 control
      {"https://open.spotify.com/playlist/a-b--", "a-b--", "playlist"},
      {"https://open.spotify.com/playlist/%C3%A9t%C3%A9", "\u00E9t\u00E9", "playlist"},
      {"https://open.spotify.com/playlist", "", ""},
      {"https://open.spotify.com/", "", ""},
      {"https://OPEN.SPOTIFY.COM/playlist/x", "", ""},
      {"https://open.spotify.com.evil/playlist/x", "", ""},
      {"https://open.spotify.co/playlist/x", "", ""},
      {"open.spotify.com/playlist/x", "", ""},
      {"spotify:playlist:x", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const SpotifyPage got = spotifyID(c.url);
    // The URL is added to the failure message because the rows have no names of their own.
    EXPECT_EQ(got.id, c.id) << c.url;
    EXPECT_EQ(got.kind, c.kind) << c.url;
  }
}

// The match is exact and case-sensitive, hence "Playlist" and "playlists" among the refused words.
// "track" is refused here although spotifyID reports it as a kind: a single track is not synced.
TEST(SpotifyID, ListKinds) {
  for (const char* kind : {"playlist", "album", "artist"}) EXPECT_TRUE(isList(kind)) << kind;
  for (const char* kind : {"track", "episode", "show", "Playlist", "", "playlists"}) {
    EXPECT_FALSE(isList(kind)) << kind;
  }
}

// An output folder of its own, removed at the end of the test.
class SpotdlCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix over the six X characters in place, so it needs a writable
    // string, and the finished path can be copied to dir_ only after the call.
    std::string tmpl = ::testing::TempDir() + "spotdl_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure without throwing, so a cleanup problem
    // cannot fail a test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The temporary stream is closed at the end of the statement, so the file is on disk when touch
  // returns and the next command() can find it.
  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "{}"; }

  // Builds the command line for one task in the fixture's folder. A missing result is recorded as
  // a test failure and turned into an empty list, so the caller's comparison can still run and
  // print its own mismatch.
  Argv command(const std::string& tool, const std::string& url, const std::string& proxy = "",
               const std::string& args = "") {
    process::Task task;
    task.URL = url;
    task.Tool = tool;
    task.Args = args;
    task.OutputDir = dir_;
    task.Proxy = proxy;
    const auto argv = SpotdlModule().Command(task);
    EXPECT_TRUE(argv.has_value());
    return argv ? *argv : Argv{};
  }

  std::string dir_;
};

TEST_F(SpotdlCommand, ListPageSyncsThroughSaveFile) {
  // The query is left out of the save file's name, 37i9dQ.spotdl, yet the URL given to the tool
  // keeps it.
  const std::string url = "https://open.spotify.com/playlist/37i9dQ?si=abc";
  EXPECT_EQ(command("spot-dl", url),
            (Argv{"spot-dl", "sync", url, "--save-file", "37i9dQ.spotdl",
                  "--sync-without-deleting"}));

  // From here on the same page gives another command: with the save file present, its name
  // replaces the URL and --save-file is dropped. The first expectation must therefore run before
  // this line.
  touch("37i9dQ.spotdl");
  EXPECT_EQ(command("spot-dl", url),
            (Argv{"spot-dl", "sync", "37i9dQ.spotdl", "--sync-without-deleting"}));
  // Another list in the same folder still starts over.
  const std::string album = "https://open.spotify.com/album/4aawyA";
  // The save file is looked up by this page's own identifier, so 37i9dQ.spotdl does not count for
  // 4aawyA.
  EXPECT_EQ(command("spot-dl", album),
            (Argv{"spot-dl", "sync", album, "--save-file", "4aawyA.spotdl",
                  "--sync-without-deleting"}));
}

// Fixes the order of the arguments: tool, proxy option, then either the sync part or the bare URL,
// and the user's extra arguments last. Those are split at runs of blanks and quotes have no
// meaning, so --lyrics "a b" arrives as three arguments with the quote characters kept. The tool's
// name is passed on as the task spells it.
TEST_F(SpotdlCommand, ArgumentShapes) {
  struct Case {
    std::string tool;
    std::string url;
    std::string proxy;
    std::string args;
    Argv want;
  } cases[] = {
      {"spot-dl", "https://open.spotify.com/artist/0OdUWJ/", "http://p:3128", "  --format  mp3 ",
       {"spot-dl", "--proxy", "http://p:3128", "sync", "https://open.spotify.com/artist/0OdUWJ/",
        "--save-file", "0OdUWJ.spotdl", "--sync-without-deleting", "--format", "mp3"}},
      {"spotdl", "https://open.spotify.com/album/4aawyA", "", "",
       {"spotdl", "sync", "https://open.spotify.com/album/4aawyA", "--save-file", "4aawyA.spotdl",
        "--sync-without-deleting"}},
      {"spotdl", "https://open.spotify.com/track/11dFgh", "http://p:3128", "--lyrics \"a b\"",
       {"spotdl", "--proxy", "http://p:3128", "https://open.spotify.com/track/11dFgh", "--lyrics",
        "\"a", "b\""}},
      {"spot-dl", "https://open.spotify.com/intl-de/playlist/x", "", "",
       {"spot-dl", "https://open.spotify.com/intl-de/playlist/x"}},
      {"spot-dl", "https://open.spotify.com/playlist//x", "", "",
       {"spot-dl", "https://open.spotify.com/playlist//x"}},
      {"spot-dl", "https://open.spotify.com/playlist", "", "",
       {"spot-dl", "https://open.spotify.com/playlist"}},
      {"spot-dl", "https://OPEN.SPOTIFY.COM/playlist/x", "", "",
       {"spot-dl", "https://OPEN.SPOTIFY.COM/playlist/x"}},
      {"spot-dl", "https://notspotify.com/playlist/x", "", "",
       {"spot-dl", "sync", "https://notspotify.com/playlist/x", "--save-file", "x.spotdl",
        "--sync-without-deleting"}},
      {"spot-dl", "open.spotify.com/playlist/x", "", "-v",
       {"spot-dl", "open.spotify.com/playlist/x", "-v"}},
      {"spot-dl", "https://example.com/playlist/x", "", "",
       {"spot-dl", "https://example.com/playlist/x"}},
      {"spot-dl", "https://open.spotify.com/playlist/present%00", "", "",
       {"spot-dl", "https://open.spotify.com/playlist/present%00"}},
      {"spot-dl", "https://open.spotify.com/playlist/%2D%2Dhelp", "", "",
       {"spot-dl", "https://open.spotify.com/playlist/%2D%2Dhelp"}},
  };
  // It has to exist before the loop, so that the row with %00 would find a file if its decoded
  // identifier ever reached the existence test.
  touch("present");  // what a NUL would cut the save file name down to
  for (const auto& c : cases) {
    EXPECT_EQ(command(c.tool, c.url, c.proxy, c.args), c.want) << c.tool << " " << c.url;
  }
}

TEST_F(SpotdlCommand, SaveFileTestedInOutputDir) {
  const std::string url = "https://open.spotify.com/playlist/p1";
  touch("p1.spotdl");
  process::Task task;
  task.URL = url;
  task.Tool = "spotdl";
  // This folder is never created. The lookup finds nothing there and the URL form is expected,
  // even though p1.spotdl lies one level up.
  task.OutputDir = dir_ + "/elsewhere";  // the file is not in this folder
  EXPECT_EQ(*SpotdlModule().Command(task),
            (Argv{"spotdl", "sync", url, "--save-file", "p1.spotdl", "--sync-without-deleting"}));

  // A relative folder counts from the working folder, as for the tool itself.
  char* old = ::getcwd(nullptr, 0);
  ASSERT_NE(old, nullptr);
  // The working folder becomes the parent of dir_, so that the last path component alone is a
  // valid relative OutputDir: for /tmp/spotdl_test_ab the test moves to /tmp and uses
  // "spotdl_test_ab".
  ASSERT_EQ(::chdir(std::filesystem::path(dir_).parent_path().c_str()), 0);
  task.OutputDir = std::filesystem::path(dir_).filename().string();
  // Must run between the two chdir calls, since the relative folder is resolved during this call.
  const auto argv = SpotdlModule().Command(task);
  // The working folder belongs to the whole process, so it is restored before the result is
  // judged; otherwise later tests would start in the wrong place.
  ASSERT_EQ(::chdir(old), 0);
  ::free(old);
  EXPECT_EQ(*argv, (Argv{"spotdl", "sync", "p1.spotdl", "--sync-without-deleting"}));
}

// Comparing the pointers shows that both tool names lead to one object, not to two equal ones. Its
// Name() is "spotdl" whichever name was used for the lookup, and the lookup itself is
// case-sensitive.
TEST(SpotdlRegister, OneModuleUnderBothNames) {
  Register();
  const process::Module* dash = process::moduleFor("spot-dl");
  const process::Module* plain = process::moduleFor("spotdl");
  ASSERT_NE(dash, nullptr);
  EXPECT_EQ(dash, plain);
  EXPECT_EQ(dash->Name(), "spotdl");
  EXPECT_EQ(process::moduleFor("SpotDL"), nullptr);
}

}  // namespace
}  // namespace brimfetch::spotdl
