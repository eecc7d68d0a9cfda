// Build-time helper: prints the example configuration for the system-wide
// file, so the packaged /etc/brimfetch/config.yaml is exactly what the
// program itself would write there.
#include <iostream>

#include "config/internal.h"

int main() {
  std::cout << brimfetch::config::exampleConfigText("/run/brimfetch/brimfetch.sock");
  return std::cout.good() ? 0 : 1;
}
