#include <csignal>
#include <string>
#include <vector>

#include "cli/dispatch.h"

int main(int argc, char** argv) {
  // A reader that goes away shows up as a failed write, reported like any other failure.
  std::signal(SIGPIPE, SIG_IGN);
  return vantera::dispatch(std::vector<std::string>(argv, argv + argc));
}
