#include <csignal>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "frames/streams.h"

int main(int argc, char** argv) {
  vantera::holdClosedStandardStreams();
  // A reader that goes away shows up as a failed write, reported like any other failure.
  std::signal(SIGPIPE, SIG_IGN);
  return vantera::dispatch(std::vector<std::string>(argv, argv + argc));
}
