// Entry point of zubra3-cli: the command line, and with --service the background service.
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>  // STDOUT_FILENO, STDERR_FILENO

#include "cli/run.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  zub::cli::RunOutput output{std::cout, std::cerr, zub::args::style_for_fd(STDOUT_FILENO),
                             zub::args::style_for_fd(STDERR_FILENO)};
  return zub::cli::run_main(args, zub::cli::default_actions(), output);
}
