#include "cli/app.h"

int main(int argc, char** argv) { return brimfetch::cli::Main(argc, argv); }
