/*
 * Exercises path resolution, YAML decoding and loading of the configuration against real files in
 * a temporary tree. A test sets the override, the environment values and the files first, then
 * calls `load()`, which resolves the paths anew and passes them to `LoadConfig`; the result, the
 * files left on disk and the captured log text are checked afterwards. The fixture changes the
 * working directory and the umask, which belong to the whole process, so tear-down has to put both
 * back. The permission tests reuse the same fixture but skip its set-up when run as root.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "buildinfo/buildinfo.h"
#include "common/log.h"
#include "config/internal.h"

namespace brimfetch::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened gives an empty string and no failure, so a comparison proves that
// the file exists only when the expected text is not empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes the parent folders first, so a test can name a file in a folder that does not exist yet.
// The stream is a temporary that is flushed and closed at the end of its statement, so a `load()`
// right after it sees the full text.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The mask drops the file type and keeps the permission bits: a regular file's 0100644 becomes
// 0644. If `stat` fails, the failure is recorded without stopping the test and the zeroed struct
// gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test runs in a fresh temporary tree: its environment has HOME in it
// and no XDG_CONFIG_HOME, the working directory is inside it and the
// system-wide file is looked for there instead of under /etc.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the X's in place, so it needs a writable string. `root_` is set only
    // once that has succeeded, which lets `TearDown` take an empty `root_` to mean that nothing
    // was changed.
    std::string tmpl = (fs::temp_directory_path() / "brimfetch-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    savedCwd_ = fs::current_path().string();
    // A fixed umask makes the expected modes, such as 0644 and 0755, independent of the shell that
    // starts the tests.
    savedUmask_ = ::umask(022);

    home_ = root_ + "/home";
    work_ = root_ + "/work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    // Results such as "config.yaml" are relative, so the working directory has to be inside the
    // tree for those files to land there and be removed with it.
    fs::current_path(work_);
    // The path is only named here, not created, so a test starts without a system-wide file unless
    // it writes one itself.
    systemFile_ = root_ + "/etc/brimfetch/config.yaml";
    env_.Home = home_;
    env_.SystemConfigFile = systemFile_;
  }

  void TearDown() override {
    // Without this return the empty `savedCwd_` would be passed to `current_path`, which throws.
    if (root_.empty()) return;  // skipped before set-up
    ::umask(savedUmask_);
    // The process has to leave the tree before it is deleted, or it would be left with a working
    // directory that no longer exists.
    fs::current_path(savedCwd_);
    // Tests may leave read-only folders behind.
    std::error_code ec;
    // A folder is visited before the iterator descends into it, so the rights added in the loop
    // body are in place when the next increment opens that folder.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Both `is_directory` and `permissions` follow symbolic links; the link test keeps the
      // change from reaching a target outside the tree.
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }

  std::string userFolder() const { return home_ + "/.config/brimfetch"; }
  // Computed afresh on each call from the current `explicit_`, `env_` and the presence of the
  // system-wide file, so a test may change these between two calls and see the effect at once.
  ConfigPaths paths() const { return ResolveConfigPaths(explicit_, env_); }
  common::Result<Config> load() const { return LoadConfig(paths()); }

  std::string root_, home_, work_, systemFile_;
  common::Env env_;
  // Empty means that no path was given.
  std::string explicit_;  // the --config value

 private:
  std::string savedCwd_;
  mode_t savedUmask_ = 022;
};

// The values that the example configuration must decode to. The socket is a parameter because its
// path depends on the folder that was resolved, while the other values are the same for each
// caller.
void expectExampleValues(const Config& cfg, const std::string& socket) {
  EXPECT_EQ(cfg.Version, buildinfo::Version + "-" + buildinfo::Commit);
  EXPECT_EQ(cfg.Workers.Num, 3);
  EXPECT_EQ(cfg.Proxy.URL, "");
  EXPECT_FALSE(cfg.Logging.Output);
  EXPECT_FALSE(cfg.Logging.Error);
  EXPECT_EQ(cfg.Socket.Path, socket);
  EXPECT_TRUE(cfg.Jobs.empty());
  EXPECT_EQ(cfg.Tools.Default, "yt-dlp");
  // Fatal because the lines below index four entries. It leaves only this helper, so the calling
  // test goes on after a failure here.
  ASSERT_EQ(cfg.Tools.Map.size(), 4u);
  const auto& m = cfg.Tools.Map;
  EXPECT_EQ(m[0].Domain, "spotify.com");
  EXPECT_EQ(m[0].Tool, "spot-dl");
  EXPECT_EQ(m[1].Domain, "open.spotify.com");
  EXPECT_EQ(m[1].Tool, "spot-dl");
  EXPECT_EQ(m[2].Domain, "youtube.com");
  EXPECT_EQ(m[2].Tool, "yt-dlp");
  EXPECT_EQ(m[2].Args, "--format bestaudio");
  EXPECT_EQ(m[2].MaxConcurrent, 2);
  EXPECT_EQ(m[3].Domain, "music.youtube.com");
  EXPECT_EQ(m[3].Tool, "yt-dlp");
  EXPECT_EQ(m[3].Proxy, "");  // commented out in the example
  for (size_t i : {0u, 1u, 3u}) {
    EXPECT_EQ(m[i].Args, "") << i;
    EXPECT_EQ(m[i].MaxConcurrent, 0) << i;
  }
}

TEST_F(ConfigFiles, PathRules) {
  struct Case {
    std::optional<std::string> override, xdg, home;
    std::string folder, file, backup, socket;
  } cases[] = {
      {"/etc/other.yaml", {}, "/h", "/etc", "/etc/other.yaml", "/etc/backup-config.yaml",
       "/run/brimfetch/brimfetch.sock"},
      {"/etcetera/x.yaml", {}, "/h", "/etcetera", "/etcetera/x.yaml", "/etcetera/backup-config.yaml",
       "/run/brimfetch/brimfetch.sock"},
      // The prefix test is on the directory, not on the file's path.
      {"/etc.yaml", {}, "/h", "/", "/etc.yaml", "/backup-config.yaml", "/brimfetch.sock"},
      {"etc/x.yaml", {}, "/h", "etc", "etc/x.yaml", "etc/backup-config.yaml", "etc/brimfetch.sock"},
      {"/srv//conf/./old/../brim.yml", {}, "/h", "/srv/conf", "/srv/conf/brim.yml",
       "/srv/conf/backup-config.yaml", "/srv/conf/brimfetch.sock"},
      {"./a/../b.yaml", {}, "/h", ".", "b.yaml", "backup-config.yaml", "brimfetch.sock"},
      {{}, "/xdg/", "/h", "/xdg/brimfetch", "/xdg/brimfetch/config.yaml",
       "/xdg/brimfetch/backup-config.yaml", "/xdg/brimfetch/brimfetch.sock"},
      {{}, {}, "/h//", "/h/.config/brimfetch", "/h/.config/brimfetch/config.yaml",
       "/h/.config/brimfetch/backup-config.yaml", "/h/.config/brimfetch/brimfetch.sock"},
      {{}, "", "/h", "/h/.config/brimfetch", "/h/.config/brimfetch/config.yaml",
       "/h/.config/brimfetch/backup-config.yaml", "/h/.config/brimfetch/brimfetch.sock"},
      // HOME is not required to be absolute, XDG_CONFIG_HOME is.
      {{}, {}, "rel", "rel/.config/brimfetch", "rel/.config/brimfetch/config.yaml",
       "rel/.config/brimfetch/backup-config.yaml", "rel/.config/brimfetch/brimfetch.sock"},
      {{}, "relative/xdg", "/h", "./", "config.yaml", "backup-config.yaml", "brimfetch.sock"},
      {{}, {}, {}, "./", "config.yaml", "backup-config.yaml", "brimfetch.sock"},
      {{}, "", "", "./", "config.yaml", "backup-config.yaml", "brimfetch.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override.value_or("(no override)") + " xdg=" + c.xdg.value_or("(unset)") +
                 " home=" + c.home.value_or("(unset)"));
    // An unset and an empty value both become an empty string here, so those rows differ only in
    // the label of the trace.
    explicit_ = c.override.value_or("");
    env_.XdgConfigHome = c.xdg.value_or("");
    env_.Home = c.home.value_or("");
    const ConfigPaths p = paths();
    EXPECT_EQ(p.Folder, c.folder);
    EXPECT_EQ(p.File, c.file);
    EXPECT_EQ(p.Backup, c.backup);
    EXPECT_EQ(p.Socket, c.socket);
  }
}

TEST_F(ConfigFiles, StateFolderFollowsTheConfigurationKind) {
  struct Case {
    std::optional<std::string> override, xdgState, home;
    std::string state;
  } cases[] = {
      // A system installation keeps its state where the service manager puts it.
      {"/etc/brimfetch/config.yaml", "/xs", "/h", "/var/lib/brimfetch"},
      {"/srv/conf/brim.yml", "/xs", "/h", "/xs/brimfetch"},
      {{}, {}, "/h", "/h/.local/state/brimfetch"},
      {{}, "", "/h", "/h/.local/state/brimfetch"},
      // XDG_STATE_HOME must be absolute; without any home the state stays
      // beside the configuration.
      {"/srv/conf/brim.yml", "relative", "/h", "/srv/conf"},
      {{}, {}, {}, "./"},
  };
  // An empty XDG_STATE_HOME falls back to HOME, giving /h/.local/state/brimfetch, but a relative
  // one does not: with /srv/conf/brim.yml and HOME=/h the state goes to /srv/conf. For a file
  // under /etc the variable is not consulted, so /xs has no effect there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override.value_or("(no override)") + " xdg_state=" + c.xdgState.value_or("(unset)") +
                 " home=" + c.home.value_or("(unset)"));
    explicit_ = c.override.value_or("");
    env_.XdgConfigHome.clear();
    env_.XdgStateHome = c.xdgState.value_or("");
    env_.Home = c.home.value_or("");
    EXPECT_EQ(paths().State, c.state);
  }
}

TEST_F(ConfigFiles, JournalNameIsKeyedByTheConfigurationFile) {
  env_.XdgConfigHome.clear();
  env_.XdgStateHome.clear();
  // Returns the journal name for one override. The system-wide file exists only around the
  // `paths()` call; left in place, it would be picked up by later calls without an override.
  auto journalOf = [&](const std::string& override, bool systemExists = false) {
    explicit_ = override;
    if (systemExists) writeFile(systemFile_, "tools:\n    default: t\n");
    const std::string name = paths().Journal;
    if (systemExists) fs::remove(systemFile_);
    return name;
  };
  // The default files keep the name every earlier release used.
  EXPECT_EQ(journalOf(""), "queue.db");
  // Naming the default file explicitly must give the same journal as naming nothing, or a user who
  // adds the option would start with a different queue.
  EXPECT_EQ(journalOf(userFolder() + "/config.yaml"), "queue.db");
  EXPECT_EQ(journalOf(userFolder() + "/../brimfetch/./config.yaml"), "queue.db");
  EXPECT_EQ(journalOf("", true), "queue.db");
  EXPECT_EQ(journalOf(systemFile_), "queue.db");

  // Any other file: its own name, the same however the path is written.
  const std::string other = journalOf(work_ + "/music.yaml");
  // The readable part is the file's name without its extension; the 16 hex digits tell equal names
  // in different folders apart. Characters such as blanks and semicolons are replaced one for one
  // by underscores while a hyphen stays, so "my config;rm -rf" becomes "my_config_rm_-rf".
  EXPECT_THAT(other, ::testing::MatchesRegex("queue-music-[0-9a-f]{16}\\.db"));
  EXPECT_EQ(journalOf("music.yaml"), other);  // relative to the working folder
  EXPECT_EQ(journalOf(work_ + "/./music.yaml"), other);
  EXPECT_NE(journalOf(work_ + "/video.yaml"), other);
  EXPECT_NE(journalOf(home_ + "/music.yaml"), other);
  EXPECT_NE(journalOf(userFolder() + "/other.yaml"), "queue.db");
  // Names that a folder listing shows as one word.
  EXPECT_THAT(journalOf(work_ + "/my config;rm -rf.yaml"),
              ::testing::MatchesRegex("queue-my_config_rm_-rf-[0-9a-f]{16}\\.db"));

  explicit_ = work_ + "/music.yaml";
  writeFile(explicit_, "tools:\n    default: t\n");
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->State.Journal, other);
}

TEST_F(ConfigFiles, StateAndJournalKeys) {
  const std::string file = userFolder() + "/config.yaml";
  struct Case {
    std::string extra;
    std::string dir;
    bool journal;
  } cases[] = {
      {"", paths().State, true},
      {"journal: off\n", paths().State, false},
      {"journal: true\n", paths().State, true},
      {"state:\n    dir: /var/tmp/q\n", "/var/tmp/q", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // The default tool is needed in each file: without a job or a tool the loader would replace
    // the file with the example, and the key under test would be lost. "off" is read as false
    // because the decoder accepts the YAML 1.1 words for boolean fields.
    writeFile(file, "tools:\n    default: t\n" + c.extra);
    auto cfg = load();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->State.Dir, c.dir);
    EXPECT_EQ(cfg->Journal, c.journal);
  }
  // "maybe" is in none of the decoder's word lists, so it is a type mismatch and fails the load
  // instead of falling back to a default.
  writeFile(file, "tools:\n    default: t\njournal: maybe\n");
  EXPECT_FALSE(load());
}

TEST_F(ConfigFiles, ExampleTemplateShape) {
  std::string_view t = exampleTemplate();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), '\n');
  size_t lines = 0;
  std::istringstream in{std::string(t)};
  for (std::string line; std::getline(in, line);) {
    ++lines;
    // YAML does not allow tabs as indentation.
    EXPECT_EQ(line.find('\t'), std::string::npos) << line;
    const size_t indent = line.find_first_not_of(' ');
    if (indent != std::string::npos && line[indent] == '#') {
      std::string body = line.substr(indent);
      EXPECT_TRUE(body == "#" || body.rfind("# ", 0) == 0) << line;
    }
  }
  // Has to be changed together with the template. The final newline checked above adds no extra
  // line, because `getline` reports none after it.
  EXPECT_EQ(lines, 71u);
  // The line breaks and indentation in these patterns pin each placeholder to a whole line at its
  // proper depth, so the substituted value ends up under the right key.
  EXPECT_THAT(std::string(t), HasSubstr("\nversion: {{VERSION}}\n"));
  EXPECT_THAT(std::string(t), HasSubstr("\n    path: {{SOCKET_PATH}}\n"));

  const std::string text = exampleConfigText(paths().Socket);
  EXPECT_THAT(text, Not(HasSubstr("{{")));
  Config cfg;
  // Decodes the text directly, without the loader, so these values come from the example itself
  // and not from defaults filled in later.
  ASSERT_TRUE(decodeYAML(text, cfg));
  expectExampleValues(cfg, paths().Socket);
  // If the example counted as empty, the loader would back it up and write it again at the next
  // start.
  EXPECT_FALSE(isEmptyConfig(cfg));
}

TEST_F(ConfigFiles, FirstStartWritesExampleInUserFolder) {
  common::log::Capture logs;
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().Text();

  const std::string file = userFolder() + "/config.yaml";
  const std::string socket = userFolder() + "/brimfetch.sock";
  expectExampleValues(*cfg, socket);
  EXPECT_EQ(cfg->Output.Folder, "./output");

  const std::string written = readFile(file);
  EXPECT_EQ(written, exampleConfigText(paths().Socket));
  EXPECT_THAT(written, HasSubstr("\nversion: " + buildinfo::Version + "-" + buildinfo::Commit + "\n"));
  EXPECT_THAT(written, HasSubstr("\n    path: " + socket + "\n"));
  // 0666 and 0777 less the umask of 022.
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(modeOf(userFolder()), 0755u);
  EXPECT_EQ(modeOf(home_ + "/.config"), 0755u);

  EXPECT_THAT(logs.Text(), HasSubstr(" INFO generated example config.yaml\n"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("loaded config.yaml")));
  EXPECT_FALSE(fs::exists(userFolder() + "/backup-config.yaml"));

  // The second start reads what the first one wrote.
  common::log::Capture again;
  auto second = load();
  ASSERT_TRUE(second) << second.error().Text();
  expectExampleValues(*second, socket);
  EXPECT_THAT(again.Text(), HasSubstr(" INFO loaded config.yaml path=" + file + "\n"));
  EXPECT_THAT(again.Text(), Not(HasSubstr("example")));
}

TEST_F(ConfigFiles, WithoutUserFolderTheWorkingDirectoryIsUsed) {
  // A relative XDG_CONFIG_HOME is not skipped in favour of HOME, which is still set here: the
  // folder becomes "./" and nothing is made below the home folder.
  env_.XdgConfigHome = "relative";
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Socket.Path, "brimfetch.sock");
  EXPECT_EQ(readFile(work_ + "/config.yaml"), exampleConfigText(paths().Socket));
  EXPECT_FALSE(fs::exists(home_ + "/.config"));
}

TEST_F(ConfigFiles, SystemWideFileIsUsedOnlyWhilePresent) {
  writeFile(systemFile_, "tools:\n    default: system-tool\n");
  EXPECT_EQ(resolveConfigPath(explicit_, env_), systemFile_);
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Tools.Default, "system-tool");
  EXPECT_FALSE(fs::exists(home_ + "/.config"));
  EXPECT_EQ(readFile(systemFile_), "tools:\n    default: system-tool\n");

  // Nothing is cached: once the file is gone the per-user folder is back.
  fs::remove(systemFile_);
  // An empty result means that neither an override nor a system-wide file applies, and `paths()`
  // then goes on to the user's folder.
  EXPECT_EQ(resolveConfigPath(explicit_, env_), "");
  EXPECT_EQ(paths().File, userFolder() + "/config.yaml");

  // An explicit path wins over the system-wide file.
  writeFile(systemFile_, "tools:\n    default: system-tool\n");
  explicit_ = root_ + "/mine.yaml";
  writeFile(root_ + "/mine.yaml", "tools:\n    default: mine\n");
  auto mine = load();
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(mine->Tools.Default, "mine");
}

TEST_F(ConfigFiles, ExplicitPathInMissingDirectory) {
  // Unclean on purpose: every file must land in root/a/b.
  explicit_ = root_ + "//a/./c/../b/custom.yml";
  const std::string dir = root_ + "/a/b";
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(readFile(dir + "/custom.yml"), exampleConfigText(paths().Socket));
  EXPECT_EQ(cfg->Socket.Path, dir + "/brimfetch.sock");
  EXPECT_FALSE(fs::exists(dir + "/config.yaml"));
  // The path is cleaned as text before folders are made: root//a/./c/../b becomes root/a/b.
  // Creating the folders from the path as written would leave an unwanted root/a/c.
  EXPECT_FALSE(fs::exists(root_ + "/a/c"));
  EXPECT_FALSE(fs::exists(home_ + "/.config"));

  writeFile(dir + "/custom.yml", "version: mine\n");
  auto again = load();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(readFile(dir + "/backup-config.yaml"), "version: mine\n");
  EXPECT_EQ(readFile(dir + "/custom.yml"), exampleConfigText(paths().Socket));
  expectExampleValues(*again, dir + "/brimfetch.sock");
}

TEST_F(ConfigFiles, FilesThatGiveNothingToDoAreBackedUpAndReplaced) {
  const std::string file = userFolder() + "/config.yaml";
  const std::string backup = userFolder() + "/backup-config.yaml";
  // None of these names a job, a default tool or a mapping, which is what makes a file count as
  // empty; other settings and unknown keys do not help. The last one holds a document whose root
  // is null, so it decodes, unlike a file without any document, which fails with EOF.
  const std::vector<std::string> contents = {
      "version: 0.9\n",
      "worker:\n    num: 9\nsocket:\n    path: /tmp/mine.sock\n",
      "proxy:\n    url: http://p:1\nlogging:\n    output: yes\n",
      "tools:\n    default: \"\"\n    map: []\n",
      "jobs:\n    # - interval: 1h\nunknown: 1\n",
      "---\n",
  };
  // The rounds build on each other and must keep their order. In round i the backup still holds
  // the previous content, which moves to the name ending in i: after round 2, backup-config.yaml
  // holds contents[2] and backup-config.yaml.2 holds contents[1].
  for (size_t i = 0; i < contents.size(); ++i) {
    const std::string& content = contents[i];
    SCOPED_TRACE(content);
    writeFile(file, content);
    common::log::Capture logs;
    auto cfg = load();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    expectExampleValues(*cfg, userFolder() + "/brimfetch.sock");
    // The third content switches this on, so a false here shows that the example replaces the
    // user's values and is not merged with them.
    EXPECT_FALSE(cfg->Logging.Output);
    EXPECT_EQ(readFile(backup), content);  // the latest stays under the plain name
    EXPECT_EQ(readFile(file), exampleConfigText(paths().Socket));
    EXPECT_EQ(modeOf(backup), 0644u);
    EXPECT_THAT(logs.Text(), HasSubstr(" INFO loaded config.yaml path=" + file + "\n"));
    EXPECT_THAT(logs.Text(), HasSubstr(" INFO config.yaml was empty; writing example config\n"));
    // The earlier backup is kept under the next number, and the log says so.
    const std::string kept = backup + "." + std::to_string(i);
    if (i == 0) {
      EXPECT_THAT(logs.Text(), HasSubstr(" WARN config.yaml backed up to " + backup + "\n"));
    } else {
      EXPECT_THAT(logs.Text(), HasSubstr(" WARN config.yaml backed up to " + backup + " (previous backup kept as " +
                                         kept + ")\n"));
      EXPECT_EQ(readFile(kept), contents[i - 1]);
    }
    EXPECT_THAT(logs.Text(), Not(HasSubstr("could not")));
  }
  // The same content again replaces nothing worth keeping.
  writeFile(file, contents.back());
  ASSERT_TRUE(load());
  EXPECT_EQ(readFile(backup), contents.back());
  // The loop ends with numbers 1 to 5 in use for six contents, so a further backup would have
  // taken 6.
  EXPECT_FALSE(fs::exists(backup + "." + std::to_string(contents.size())));
}

TEST_F(ConfigFiles, FilesWithSomethingToDoLoadAsIs) {
  const std::string file = userFolder() + "/config.yaml";
  struct Case {
    std::string content;
    size_t jobs, mappings;
    std::string tool;
  } cases[] = {
      {"jobs:\n    - interval: 1h\n      input:\n          url: https://x\n", 1, 0, ""},
      {"tools:\n    default: aria2c\n", 0, 0, "aria2c"},
      {"tools:\n    map:\n        - domain: x.example\n          tool: t\n", 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(file, c.content);
    auto cfg = load();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->Jobs.size(), c.jobs);
    EXPECT_EQ(cfg->Tools.Map.size(), c.mappings);
    EXPECT_EQ(cfg->Tools.Default, c.tool);
    // Keys that the file leaves out are filled with defaults in memory; the file itself is not
    // rewritten, as the comparison below shows.
    EXPECT_EQ(cfg->Workers.Num, 3);
    EXPECT_EQ(cfg->Output.Folder, "./output");
    EXPECT_EQ(cfg->Socket.Path, userFolder() + "/brimfetch.sock");
    EXPECT_EQ(readFile(file), c.content);
    EXPECT_FALSE(fs::exists(userFolder() + "/backup-config.yaml"));
  }
}

TEST_F(ConfigFiles, Defaults) {
  const std::string file = userFolder() + "/config.yaml";
  struct Case {
    std::string extra;
    int64_t workers;
    std::string socket;
  } cases[] = {
      {"worker:\n    num: 0\n", 3, userFolder() + "/brimfetch.sock"},
      {"worker:\n    num: -2\n", 3, userFolder() + "/brimfetch.sock"},
      {"worker:\n    num: 7\n", 7, userFolder() + "/brimfetch.sock"},
      {"socket:\n    path: \"\"\n", 3, userFolder() + "/brimfetch.sock"},
      {"socket:\n    path: /run/x.sock\n", 3, "/run/x.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    writeFile(file, "tools:\n    default: t\n" + c.extra);
    auto cfg = load();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // Zero and negative counts are treated as not set and give 3, while 7 is kept.
    EXPECT_EQ(cfg->Workers.Num, c.workers);
    EXPECT_EQ(cfg->Socket.Path, c.socket);
    EXPECT_EQ(cfg->Output.Folder, "./output");
  }
}

TEST_F(ConfigFiles, UndecodableFilesFailAndStayUntouched) {
  const std::string file = userFolder() + "/config.yaml";
  struct Case {
    std::string content, error;
  } cases[] = {
      {"", "EOF"},
      {"# nothing here yet\n\n   # really\n", "EOF"},
      {"tools:\n    default: a\n    default: b\n", "mapping key \"default\" already defined"},
      {"tools:\n    default: a\nworker:\n    num: three\n", "cannot unmarshal !!str `three` into int64"},
      {"tools: [\n", "yaml: line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(file, c.content);
    common::log::Capture logs;
    auto cfg = load();
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().Text(), HasSubstr(c.error));
    // The log carries only the first line of the error. A type mismatch reads "yaml: unmarshal
    // errors:" followed by one line per finding, so the text is cut at the first newline; "EOF"
    // has none, and `substr` then keeps it whole.
    EXPECT_THAT(logs.Text(), HasSubstr(" ERRO " + cfg.error().Text().substr(0, cfg.error().Text().find('\n'))));
    EXPECT_THAT(logs.Text(), HasSubstr(" message=\"Error decoding config.yaml\"\n"));
    EXPECT_THAT(logs.Text(), Not(HasSubstr("loaded config.yaml")));
    EXPECT_EQ(readFile(file), c.content);
    EXPECT_FALSE(fs::exists(userFolder() + "/backup-config.yaml"));
  }
}

// These failures do not depend on permissions, so they hold for root too.
TEST_F(ConfigFiles, FileSystemFailures) {
  {
    // A file where the folder should be is not "missing", so no folder is
    // made and opening the file inside it fails.
    SCOPED_TRACE("a file stands where the folder should be");
    // This file stays for the rest of the test, so the later blocks set `explicit_` and do not
    // touch the user's folder.
    writeFile(home_ + "/.config", "a file where the folder should be\n");
    common::log::Capture logs;
    auto cfg = load();
    ASSERT_FALSE(cfg);
    const std::string file = home_ + "/.config/brimfetch/config.yaml";
    EXPECT_EQ(cfg.error().Text(), "open " + file + ": not a directory");
    EXPECT_THAT(logs.Text(), HasSubstr(" ERRO open " + file +
                                       ": not a directory message=\"Error opening config.yaml\"\n"));
  }
  {
    SCOPED_TRACE("the configuration file is a directory");
    explicit_ = root_ + "/dir.yaml";
    fs::create_directories(root_ + "/dir.yaml");
    common::log::Capture logs;
    auto cfg = load();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(), "open " + root_ + "/dir.yaml: is a directory");
    EXPECT_THAT(logs.Text(), HasSubstr("is a directory message=\"Error opening config.yaml\"\n"));
  }
  {
    SCOPED_TRACE("the example cannot be created");
    explicit_ = root_ + "/dangling.yaml";
    // Opening the link for reading reports a missing file, which looks like a first start.
    // Creating the example then follows the link into a folder that does not exist, so the failure
    // is logged as one of creating, not of opening.
    fs::create_symlink(root_ + "/missing/target.yaml", root_ + "/dangling.yaml");
    common::log::Capture logs;
    auto cfg = load();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(), "open " + root_ + "/dangling.yaml: no such file or directory");
    EXPECT_THAT(logs.Text(), HasSubstr(" ERRO " + cfg.error().Text() + " message=\"Error creating config.yaml\"\n"));
  }
  {
    SCOPED_TRACE("the backup cannot be created");
    explicit_ = root_ + "/b/config.yaml";
    writeFile(root_ + "/b/config.yaml", "version: x\n");
    // A folder under the backup's name makes opening it for writing fail. Unlike the failures
    // above, this one does not fail the load.
    fs::create_directories(root_ + "/b/backup-config.yaml");
    common::log::Capture logs;
    auto cfg = load();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // The example's values, in memory only: the user's file stays as it was.
    expectExampleValues(*cfg, root_ + "/b/brimfetch.sock");
    EXPECT_EQ(readFile(root_ + "/b/config.yaml"), "version: x\n");
    const std::string err = "open " + root_ + "/b/backup-config.yaml: is a directory";
    EXPECT_THAT(logs.Text(), HasSubstr(" ERRO " + err + " message=\"Error creating backup-config.yaml\"\n"));
    EXPECT_THAT(logs.Text(), HasSubstr(" WARN could not back up config.yaml (continuing with defaults): " + err + "\n"));
  }
}

// Permission refusals cannot be provoked as root, which is how CI runs.
class ConfigPermissions : public ConfigFiles {
 protected:
  void SetUp() override {
    // The skip returns before the base set-up runs, so `root_` stays empty and `TearDown` has
    // nothing to undo.
    if (::geteuid() == 0) GTEST_SKIP() << "root is not subject to permission checks";
    ConfigFiles::SetUp();
  }
};

TEST_F(ConfigPermissions, UnreadableFile) {
  const std::string file = userFolder() + "/config.yaml";
  writeFile(file, "tools:\n    default: t\n");
  fs::permissions(file, fs::perms::none);
  common::log::Capture logs;
  auto cfg = load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "open " + file + ": permission denied");
  EXPECT_THAT(logs.Text(), HasSubstr(" ERRO open " + file + ": permission denied message=\"Error opening config.yaml\"\n"));
}

TEST_F(ConfigPermissions, UnwritableFolder) {
  fs::create_directories(userFolder());
  // With read and search rights the folder can still be looked into, so the file is found to be
  // missing and the refusal comes only when the example is created.
  fs::permissions(userFolder(), fs::perms::owner_read | fs::perms::owner_exec);
  common::log::Capture logs;
  auto cfg = load();
  ASSERT_FALSE(cfg);
  const std::string file = userFolder() + "/config.yaml";
  EXPECT_EQ(cfg.error().Text(), "open " + file + ": permission denied");
  EXPECT_THAT(logs.Text(), HasSubstr(" ERRO open " + file + ": permission denied message=\"Error creating config.yaml\"\n"));
}

TEST_F(ConfigPermissions, FolderCannotBeCreated) {
  // The error names .config, the first missing level, and not the whole folder that was wanted.
  fs::permissions(home_, fs::perms::owner_read | fs::perms::owner_exec);
  common::log::Capture logs;
  auto cfg = load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "mkdir " + home_ + "/.config: permission denied");
  EXPECT_THAT(logs.Text(), HasSubstr("permission denied message=\"Failed to create config directory\"\n"));
}

TEST_F(ConfigPermissions, EmptyFileThatCannotBeReplacedIsUsedAsDecoded) {
  const std::string file = userFolder() + "/config.yaml";
  const std::string content = "worker:\n    num: 9\nversion: mine\n";
  writeFile(file, content);
  // Only the file is read-only; its folder still accepts new files. The backup therefore succeeds
  // and the rewrite that follows is refused. The loader then keeps the decoded values, 9 workers
  // and version "mine", and fills in defaults for the rest, whereas a failed backup gives the
  // example's values.
  fs::permissions(file, fs::perms::owner_read);
  common::log::Capture logs;
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Workers.Num, 9);
  EXPECT_EQ(cfg->Version, "mine");
  EXPECT_EQ(cfg->Socket.Path, userFolder() + "/brimfetch.sock");
  EXPECT_EQ(cfg->Output.Folder, "./output");
  EXPECT_EQ(readFile(file), content);
  EXPECT_EQ(readFile(userFolder() + "/backup-config.yaml"), content);
  const std::string err = "open " + file + ": permission denied";
  EXPECT_THAT(logs.Text(), HasSubstr(" ERRO " + err + " message=\"Error creating config.yaml\"\n"));
  EXPECT_THAT(logs.Text(),
              HasSubstr(" WARN could not write example config (continuing with defaults): " + err + "\n"));
}

}  // namespace
}  // namespace brimfetch::config
