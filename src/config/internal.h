// The configuration module's internal operations, exposed for its own tests.
// Nothing outside src/config calls these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/error.h"
#include "config/config.h"

namespace brimfetch::config {

// The explicit path made lexically clean; else the system-wide path when that
// file exists; else "".
std::string resolveConfigPath(std::string_view explicitPath, const common::Env& env);

// A failed step of reading or rewriting the file: the error and the fixed
// description that the load logs beside it ("Error opening config.yaml").
struct StepError {
  common::Error error;
  std::string_view message;
};
using StepStatus = tl::expected<void, StepError>;

// Reads the configuration file (a regular file of at most kMaxConfigSize
// bytes) and decodes it into `cfg`; `text` receives the bytes read and
// `unknown` the keys that were ignored.
StepStatus decodeConfig(const std::string& file, Config& cfg, std::string* text = nullptr,
                        std::vector<UnknownKey>* unknown = nullptr);
// True when the file gives nothing to do: no jobs, no default tool, no mappings.
bool isEmptyConfig(const Config& cfg);
// Makes `content` (the configuration file's bytes) the backup, atomically and
// on disk. A differing earlier backup is kept first as backup-config.yaml.N,
// whose path `keptAs` receives ("" when there was nothing to keep). Refuses
// when the backup and the configuration are the same file.
StepStatus backupConfig(const ConfigPaths& paths, std::string_view content, std::string& keptAs);
// Replaces the configuration file (through a symbolic link, its target) by
// the example, atomically: a failure leaves the file as it was.
StepStatus writeExampleConfig(const ConfigPaths& paths);

// The example file before substitution of {{VERSION}} and {{SOCKET_PATH}}.
std::string_view exampleTemplate();
// The example file as written: version and `socketPath` filled in.
std::string exampleConfigText(std::string_view socketPath);

// Decodes the first YAML document of `text` into `cfg`. A stream without any
// document fails with "EOF"; conversion errors are reported together. Keys
// that match no field are ignored, and listed in `unknown` when given.
common::Status decodeYAML(std::string_view text, Config& cfg, std::vector<UnknownKey>* unknown = nullptr);

}  // namespace brimfetch::config
