// The configuration module's internal operations, exposed for its own tests.
// Nothing outside src/config calls these.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace brimfetch::config {

// The explicit path made lexically clean; else the system-wide path when that
// file exists; else "". Computed afresh at each call.
std::string resolveConfigPath();
// backup-config.yaml in the directory of the configuration file.
std::string backupConfigFilePath();
// "/run/brimfetch/brimfetch.sock" when the configuration's directory starts
// with "/etc", else brimfetch.sock in ConfigFolder().
std::string defaultSocketPath();

// Reads ConfigFilePath() into `cfg`; failures are logged here.
common::Status decodeConfig(Config& cfg);
// True when the file gives nothing to do: no jobs, no default tool, no mappings.
bool isEmptyConfig(const Config& cfg);
// Copies the configuration file to backupConfigFilePath().
common::Status backupConfig();
// Writes exampleConfigText() to ConfigFilePath().
common::Status writeExampleConfig();

// The example file before substitution of {{VERSION}} and {{SOCKET_PATH}}.
std::string_view exampleTemplate();
// The example file as written: version and socket path filled in.
std::string exampleConfigText();

// Decodes the first YAML document of `text` into `cfg`. A stream without any
// document fails with "EOF"; conversion errors are reported together.
common::Status decodeYAML(std::string_view text, Config& cfg);

// Test seam: the system-wide file is "/etc/brimfetch/config.yaml"; tests point
// it elsewhere so that they never look at the real /etc. Empty restores it.
void setSystemConfigPathForTesting(std::string path);

}  // namespace brimfetch::config
