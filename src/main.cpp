#include <signal.h>

#include "cli/app.h"

int main(int argc, char** argv) {
  // A parent may leave SIGCHLD ignored (or SA_NOCLDWAIT set), and both survive
  // exec: the kernel would then reap the tools before their status is read.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);
  return brimfetch::cli::Main(argc, argv);
}
