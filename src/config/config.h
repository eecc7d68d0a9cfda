// The configuration records, where the file lives, and loading it with its
// defaults. A loaded Config is a plain value owned by whoever loaded it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/error.h"

namespace brimfetch::config {

class Routes;  // config/routes.h

struct InputConfig {
  std::string File;  // file
  std::string URL;   // url
  int64_t Delay = 0; // delay, whole seconds
};

struct OutputConfig {
  std::string Folder;  // folder
};

struct ProxyConfig {
  std::string URL;  // url
};

struct WorkersConfig {
  int64_t Num = 0;  // num
};

// The most workers a pool or a batch starts: each is a thread, and far more
// would exhaust the process's threads or memory before doing any good.
inline constexpr int64_t kMaxWorkers = 1024;

struct LogConfig {
  bool Output = false;  // output
  bool Error = false;   // error
};

struct DownloadToolConfig {
  std::string Tool;  // tool
  std::string Args;  // args, written as text: split at white space
  // args, written as a list: one argument per item, passed verbatim.
  std::vector<std::string> ArgList{};
};

// retry: how often a failed task runs again and how long it waits between
// runs. Durations are texts ("30s", "1h"); an empty one takes its default.
struct RetryConfig {
  int64_t Attempts = 0;     // attempts: runs in all; 0 or absent: 1 (no retry)
  std::string Backoff;      // backoff: the first wait; empty means "30s"
  std::string MaxBackoff;   // max_backoff: no wait is longer; empty means "1h"
  std::vector<int64_t> PermanentExit{};  // permanent_exit: exit statuses never retried
  std::vector<std::string> Permanent{};  // permanent: texts of a reason never retried
  bool Set = false;  // the block was written; a mapping's unset block takes the global one
  bool operator==(const RetryConfig&) const = default;
};

// How the starts of a site's tasks are paced and bounded: on a mapping for
// its site, at the top level for every site a mapping leaves unset. Texts as
// written; config/pacing.h reads them, and the load refuses bad ones.
struct PacingConfig {
  std::string Rate;     // rate: "10/1m", at most 10 starts a minute, evenly spaced; empty: none
  int64_t Burst = 0;    // burst: starts that may follow one another at once; 0 or absent: 1
  std::string Timeout;  // timeout: the longest a tool runs, a duration; empty: no limit
  std::string MinFree;  // min_free: "5GiB", free space a task's folder must keep to start; empty: none
  std::string Window;   // window: "01:00-07:00", local time or "TZ=Zone 01:00-07:00"; empty: always
  // rate_scope: "cluster" (one bucket for every daemon of a shared queue)
  // or "daemon" (each daemon paces alone); empty: see RateScopeOf.
  std::string RateScope;
  bool operator==(const PacingConfig&) const = default;
};

struct ToolMapping {
  std::string Domain;         // domain
  std::string Tool;           // tool
  std::string Args;           // args, written as text: split at white space
  std::string Proxy;          // proxy
  int64_t MaxConcurrent = 0;  // max_concurrent
  std::vector<std::string> ArgList{};  // args, written as a list: verbatim items
  // allow_folder_config: the tool may start while its own configuration
  // file lies in the output folder (one the user keeps there on purpose).
  bool AllowFolderConfig = false;
  RetryConfig Retry{};  // retry: this mapping's own, else the global one
  PacingConfig Pacing{};  // rate, burst, rate_scope, timeout, min_free, window: this site's own, else the global ones
  int64_t MaxPerSite = 0;  // max_per_site: tasks of this mapping's site running at once; 0: no cap
};

struct ToolsConfig {
  std::string Default;           // default
  std::vector<ToolMapping> Map;  // map
};

// socket.allow: the accounts besides the daemon's own and root that the
// socket serves.
struct SocketAllow {
  std::vector<std::string> Users;   // users: names or numeric ids
  std::vector<std::string> Groups;  // groups: members of these, by name or id
};

// The bounds on another account's submissions, unless the file sets them.
inline constexpr int64_t kDefaultMaxURLs = 10000;
inline constexpr int64_t kDefaultMaxQueued = 10000;

struct SocketConfig {
  std::string Path;  // path
  // allow, when the file has it. Without it the socket serves every local
  // account for a system-wide configuration (System) and nobody else
  // otherwise.
  bool AllowSet = false;
  SocketAllow Allow;
  // max_urls, max_queued: what an account other than the daemon's own and
  // root may submit in one request, and have waiting at once. The loader
  // turns a value below 1 into the default.
  int64_t MaxURLs = kDefaultMaxURLs;
  int64_t MaxQueued = kDefaultMaxQueued;
  // Filled by the loader, never read from the file: the configuration is a
  // system-wide one (under /etc).
  bool System = false;
};

struct StateConfig {
  std::string Dir;  // dir: where the daemon keeps its queue journal
  // The journal's file name in Dir, from ConfigPaths; never read from the file.
  std::string Journal;
};

// queue: daemons sharing one queue through a Redis stream. An empty Redis
// keeps the queue on this machine; the other keys then mean nothing.
struct QueueConfig {
  std::string Redis;         // redis: "redis://host:6379/0", "rediss://…" (TLS) or "unix:///path/redis.sock"
  std::string Stream;        // stream: empty means "brimfetch:tasks"
  std::string Group;         // group: empty means "brimfetch"
  std::string Consumer;      // consumer: empty means the host name
  std::string ReclaimAfter;  // reclaim_after, a duration text: empty means "2m"
  // allow_tools: tools an entry of the shared stream may name besides those
  // the configuration names (what a local submitter may name explicitly).
  std::vector<std::string> AllowTools;
  // ca_file: the PEM file of the CAs a rediss:// server's certificate is
  // verified against; empty means the system's CA store.
  std::string CaFile;
};

// history: how much of the finished tasks the journal keeps.
struct HistoryConfig {
  std::string Keep;  // keep, a duration text ("30d", "12h"): empty means 30 days
  int64_t Max = 0;   // max rows: 0 means 100000
};

// What a stopping daemon does with tasks that wait for a worker.
enum class Drain {
  kAll,      // all: every queued task runs before the daemon ends
  kRunning,  // running: only the running tools finish; the queue is kept for the next start
};

struct ShutdownConfig {
  Drain drain = Drain::kAll;  // drain
};

// notify: one target told of events (downloads ended, the daemon started,
// a reload failed...), by a command or a webhook. Checked by notify::Check.
struct NotifyTarget {
  std::string Name;                  // name: its label in /metrics and /status; empty: derived
  std::vector<std::string> On;       // on: event names
  std::vector<std::string> Command;  // command: argv, no shell
  std::string Webhook;               // webhook: http:// or https:// URL
  // headers: sent with every webhook request, in the file's order.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Format;  // format: "json" (empty) or "text" ({"title", "body"})
  std::string Batch;   // batch: a duration text; empty sends each event at once
  std::string CaFile;  // ca_file: the CA bundle an https webhook is verified against
  bool operator==(const NotifyTarget&) const = default;
};

// http: a TCP listener beside the Unix socket, for the /v1 API and the web
// page; off while Listen is empty. The load checks the addresses, and
// refuses a listen address that is not loopback without TLS unless Insecure.
struct HttpConfig {
  std::vector<std::string> Listen;  // listen: "127.0.0.1:8484", "[::1]:8484", ":8484"; one text or a list
  std::vector<std::string> Hosts;   // hosts: names the daemon is reached by (a reverse proxy's), beside the addresses
  std::string TlsCert;              // tls.cert: PEM certificate chain
  std::string TlsKey;               // tls.key: PEM private key
  bool Insecure = false;            // insecure: plain HTTP on a non-loopback address
  bool operator==(const HttpConfig&) const = default;
};

struct Job {
  // name: how `jobs run` and the jobs list call it; empty for none. Unique
  // among the jobs of one file.
  std::string Name;
  std::string Occurrence;       // occurrence
  std::string Interval;         // interval
  InputConfig Input;            // input
  OutputConfig Output;          // output
  ProxyConfig Proxy;            // proxy
  DownloadToolConfig Download;  // download
  // priority: its tasks run before those of lower priority waiting with
  // them; 0 (the default) for every task that names none.
  int64_t Priority = 0;
  // once: a URL whose last run with the same tool and folder succeeded is
  // skipped, and one still waiting or running is not queued twice.
  bool Once = false;
  // min_free: the free space its tasks' folders must keep, over the
  // mapping's and the global one; empty: theirs.
  std::string MinFree;
};

struct Config {
  std::string Version;    // version
  std::vector<Job> Jobs;  // jobs
  ProxyConfig Proxy;      // proxy
  WorkersConfig Workers;  // worker
  LogConfig Logging;      // logging
  ToolsConfig Tools;      // tools
  SocketConfig Socket;    // socket
  StateConfig State;      // state; the loader fills an empty dir from ConfigPaths
  // journal: false keeps accepted tasks in memory only. A daemon given an
  // empty State.Dir keeps none either.
  bool Journal = true;
  QueueConfig Queue;  // queue
  HistoryConfig History;  // history
  std::vector<NotifyTarget> Notify;  // notify
  // output: the folder of a task whose request names none; "./output" (of
  // the working folder) once loaded when the file sets none.
  OutputConfig Output;
  // folders: names a submitter may give instead of a path, each to a folder.
  std::map<std::string, std::string> Folders;
  ShutdownConfig Shutdown;  // shutdown
  RetryConfig Retry;        // retry: for tasks whose mapping sets none
  // rate, burst, rate_scope, timeout, min_free, window at the top level:
  // for the sites whose mapping sets none.
  PacingConfig Pacing;
  HttpConfig Http;  // http
  // The routes compiled by the loader for the configuration as loaded; read
  // them through RoutesOf (config/routes.h), which catches a changed copy.
  std::shared_ptr<const Routes> Compiled;
};

// Configuration files above this size are refused rather than read into memory.
inline constexpr size_t kMaxConfigSize = size_t{16} << 20;

// A problem at a place in the configuration file (line 0: no one place).
struct Finding {
  int line = 0;  // 1-based
  int column = 0;
  std::string text;
  // The same finding in the words of the file's own keys and values, for a
  // reader who never saw the decoder's types; empty when `text` says it.
  std::string plain = {};
};

// A key that matches no field at its level: a load ignores it.
struct UnknownKey {
  std::string path;  // "tools.map[0].max_concurent"
  int line = 0;
  int column = 0;
  std::string suggestion;  // the closest known key at that level, or ""
};

// A reading of the file's text that collects rather than stops: the record
// as far as it decoded, what would fail a load (syntax errors, "EOF" for no
// document, type mismatches, repeated keys), the ignored keys, and the line
// of every key by its path ("jobs[1].interval", "jobs[1]" for the item).
struct Inspection {
  Config cfg;
  std::vector<Finding> errors;
  std::vector<UnknownKey> unknown;
  std::map<std::string, int> lines;
};
Inspection InspectConfig(std::string_view text);

// Where the configuration lives. Resolved once per command from the explicit
// path and the environment, then handed to every load of that command.
struct ConfigPaths {
  std::string File;    // the configuration file
  std::string Folder;  // its folder, created when missing
  std::string Backup;  // backup-config.yaml beside File
  std::string Socket;  // the socket path used when the file names none
  std::string State;   // the state folder used when the file names none
  std::string Journal; // the journal's file name in the state folder, keyed by File
  bool System = false; // a system-wide configuration (under /etc)
};

// `explicitPath` is the --config value, empty for none: it wins, made
// lexically clean; else the system-wide file of `env` while it exists; else
// config.yaml in the per-user folder (or the working directory without one).
ConfigPaths ResolveConfigPaths(std::string_view explicitPath, const common::Env& env);

// Loads the configuration at `paths`, writing the example file when it is
// missing or holds nothing useful, and applies the defaults. Failures are
// logged here, once, and returned unchanged.
common::Result<Config> LoadConfig(const ConfigPaths& paths);

// What every command takes from its --config and --verbose flags.
struct CommandOptions {
  std::string ConfigFlag;  // empty: no explicit path
  bool Verbose = false;    // stream the tools' output and error
};

// A command's configuration and where it came from.
struct LoadedConfig {
  ConfigPaths Paths;
  Config Cfg;
};

// The start of each command: resolves the paths once, loads the file and
// lets --verbose turn on both logging switches.
common::Result<LoadedConfig> LoadForCommand(const CommandOptions& opts, const common::Env& env);

}  // namespace brimfetch::config
