#include "cli/command.h"

int main(int argc, char **argv) { return ks::cli::run(argc, argv); }
