#include <csignal>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "frames/streams.h"

int main(int argc, char** argv) {
  vantera::holdClosedStandardStreams();
  // A reader that goes away shows up as a failed write, reported like any other failure.
  std::signal(SIGPIPE, SIG_IGN);
  // The one pool of the process, one thread per core, handed to every part that spreads work.
  const vantera::WorkPool pool;
  return vantera::dispatch(std::vector<std::string>(argv, argv + argc), pool);
}
