/*
 * Runs the command line and turns its error into the exit status.
 */
#include "cli/root.h"

int main(int argc, char** argv) {
  auto err = vorn::cli::Execute(argc, argv);
  return vorn::ExitCode(err);
}
