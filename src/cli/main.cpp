#include <malloc.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "cli/environment.h"
#include "cli/fail.h"
#include "frames/streams.h"

namespace {

void leaveEnvironmentBehind(int /*argc*/, char** /*argv*/, char** environment) {
  vantera::keepLoaderVariablesOnly(environment);
}

}  // namespace

// Run before the initialisers of every shared library, some of which read (and print about)
// their variables as they load.
__attribute__((section(".preinit_array"),
               used)) void (*const leaveEnvironmentBehindEarly)(int, char**, char**) = leaveEnvironmentBehind;

int main(int argc, char** argv) {
  vantera::holdClosedStandardStreams();
  // A fixed allocator policy instead of glibc's sliding one, which after the first large block is
  // freed keeps up to twice its size of free memory in the heap: blocks from 16 MiB on are mapped
  // alone and handed back when freed. Frames are made once and reused, so no frame pays for fresh
  // pages.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  // The smaller blocks stay in the heap, which is trimmed only once more than 16 MiB lie free at
  // its top: the working buffers of the flow, of the motion at a phase and of each piece of rows
  // are made and freed for every pair, and each page handed back would be faulted in and cleared
  // afresh by the next one.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // One heap for all threads: working rows are made and freed on whichever worker runs a piece,
  // and a heap per thread would each keep freed memory of its own, the peak creeping up with
  // every worker that joins. The few allocations a frame makes hardly contend.
  mallopt(M_ARENA_MAX, 1);
  // A reader that goes away shows up as a failed write, reported like any other failure.
  std::signal(SIGPIPE, SIG_IGN);
  // The one pool of the process, one thread per core, handed to every part that spreads work.
  const vantera::WorkPool pool;
  vantera::endProcess(vantera::dispatch(std::vector<std::string>(argv, argv + argc), pool));
}
