#pragma once

namespace brimfetch::cli {

// The program's entry: registers the modules, logs the banner, runs the
// command named by `argv`. Returns the exit status (or ends the process).
int Main(int argc, char** argv);

}  // namespace brimfetch::cli
