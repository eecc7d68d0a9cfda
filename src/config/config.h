// The configuration records, where the file lives, and loading it with its
// defaults. A loaded Config is a plain value owned by whoever loaded it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace brimfetch::config {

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

struct LogConfig {
  bool Output = false;  // output
  bool Error = false;   // error
};

struct DownloadToolConfig {
  std::string Tool;  // tool
  std::string Args;  // args
};

struct ToolMapping {
  std::string Domain;         // domain
  std::string Tool;           // tool
  std::string Args;           // args
  std::string Proxy;          // proxy
  int64_t MaxConcurrent = 0;  // max_concurrent
};

struct ToolsConfig {
  std::string Default;           // default
  std::vector<ToolMapping> Map;  // map
};

struct SocketConfig {
  std::string Path;  // path
};

struct Job {
  std::string Occurrence;       // occurrence
  std::string Interval;         // interval
  InputConfig Input;            // input
  OutputConfig Output;          // output
  ProxyConfig Proxy;            // proxy
  DownloadToolConfig Download;  // download
};

struct Config {
  std::string Version;    // version
  std::vector<Job> Jobs;  // jobs
  ProxyConfig Proxy;      // proxy
  WorkersConfig Workers;  // worker
  LogConfig Logging;      // logging
  ToolsConfig Tools;      // tools
  SocketConfig Socket;    // socket
  // Filled only by the run command; never read from the file.
  InputConfig Input;
  OutputConfig Output;
  DownloadToolConfig Download;
};

// The explicit configuration path (from --config); empty means none. Set at
// most once, before the first load, and only read afterwards.
extern std::string ConfigPathOverride;

// Loads the configuration, writing the example file when it is missing or
// holds nothing useful, and applies the defaults.
common::Result<Config> LoadConfig();

std::string ConfigFilePath();
std::string ConfigFolder();

}  // namespace brimfetch::config
