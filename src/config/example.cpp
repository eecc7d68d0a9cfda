/*
 * Holds the sample configuration as one constant text and turns it into the contents of a file.
 * exampleTemplate hands out the text with its {{...}} marks still in place, while
 * exampleConfigText works on a copy and fills the marks in through replaceAll, the version first
 * and the socket path second. The constant never changes, so calls share no mutable state.
 */
#include <string>
#include <string_view>

#include "buildinfo/buildinfo.h"
#include "config/internal.h"

namespace brimfetch::config {
namespace {

// Written on first use and over a file that gives nothing to do. The sample
// job stays commented out so that the file schedules nothing by itself.
constexpr std::string_view kExampleTemplate =
    R"(# brimfetch configuration
#
# This file was generated with example values to show how the configuration is
# structured. Edit or remove anything in it to suit your setup.

version: {{VERSION}}

# worker.num is the size of the global worker pool, shared by every job and by
# every URL submitted to the daemon. It caps concurrent downloads across all
# jobs so that bandwidth and disk I/O are not overwhelmed.
worker:
    num: 3

# proxy.url is an optional global proxy. It is only passed to the download
# tool, so it only takes effect if the tool supports it.
# Jobs can override it, and tool mappings can set their own proxy or disable
# it with the value "off".
proxy:
    url: ""

# logging controls whether the download tool's stdout/stderr is streamed.
logging:
    output: false
    error: false

# socket.path is the Unix socket the daemon listens on for `brimfetch submit`.
socket:
    path: {{SOCKET_PATH}}

# tools.default is the tool used when a URL matches no domain mapping and the
# job names no tool.
#
# tools.map attributes domains (including their subdomains) to tools.
# args are passed to the tool, and max_concurrent caps how many processes of
# that tool may run at once across all jobs (0 = unlimited).
# proxy overrides the global proxy for matching URLs; "off" runs the tool
# without any proxy.
tools:
    default: yt-dlp
    map:
        - domain: spotify.com
          tool: spot-dl
        - domain: open.spotify.com
          tool: spot-dl
        - domain: youtube.com
          tool: yt-dlp
          args: "--format bestaudio"
          max_concurrent: 2
        - domain: music.youtube.com
          tool: yt-dlp
          # proxy: "off"

# jobs are scheduled work. Each job runs on a cron occurrence or on a repeat
# interval; the two are exclusive, so leave one empty. input is a file with one
# URL per line or a single URL. output.folder is the directory the download
# tool runs in. download.tool falls back to the domain resolution when left
# empty, and download.args are appended to the tool invocation.
jobs:
    # - occurrence: "0 */6 * * *"
    #   interval: "1h"
    #   input:
    #       file: "/home/user/gorble/urls.txt"
    #       url: ""
    #       delay: 5
    #   output:
    #       folder: "/home/user/gorble/downloads"
    #   proxy:
    #       url: ""
    #   download:
    #       tool: ""
    #       args: ""
)";

// Edits `text` in place, from left to right. `from` must not be empty: an empty string is found at
// every position, so the loop would never end. Neither view may point into `text`, whose buffer
// can move when it grows.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains the mark itself is not
  // expanded again. With a match at 10 and a value of 6 bytes, the next search starts at 16.
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

// The view points at static storage, so it stays valid for the whole run.
std::string_view exampleTemplate() { return kExampleTemplate; }

std::string exampleConfigText(std::string_view socketPath) {
  std::string text(kExampleTemplate);
  // A version "1.2" and a commit "abc" give "1.2-abc". The joined string is a temporary, but it
  // lives until the call returns, which is as long as the view of it is used.
  replaceAll(text, "{{VERSION}}", buildinfo::Version + "-" + buildinfo::Commit);
  replaceAll(text, "{{SOCKET_PATH}}", socketPath);
  return text;
}

}  // namespace brimfetch::config
