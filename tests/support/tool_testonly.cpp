/*
 * Runs the built tool as a child process and collects its output and exit status, with helpers for
 * shell commands and temporary files. Input and output normally go through temporary files, so a
 * child cannot stall on a full pipe and its output is read after it ends. Options swap in a pipe
 * without a reader, or slow non-blocking pipes that are emptied a little at a time while the child
 * runs. A polling loop waits for the child and kills it at the time limit.
 */
#include "support/tool_testonly.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace vantera {
namespace {

// The child shares the file's offset and leaves it at the end of what it wrote, so reading has to
// start with a rewind.
std::string slurp(int fd) {
  std::string all;
  ::lseek(fd, 0, SEEK_SET);
  char chunk[65536];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, std::size_t(got));
  return all;
}

// Its one instance is static, so the directories last until the test program exits.
struct Cleanup {
  std::vector<std::string> paths;
  ~Cleanup() {
    for (const auto& path : paths) std::filesystem::remove_all(path);
  }
};

}  // namespace

ToolRun runTool(const std::vector<std::string>& args, const std::string& input,
                const std::string& workingDirectory) {
  ToolOptions options;
  options.input = input;
  options.workingDirectory = workingDirectory;
  return runToolWith(args, options);
}

ToolRun runToolWith(const std::vector<std::string>& args, const ToolOptions& options) {
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  std::fwrite(options.input.data(), 1, options.input.size(), in);
  // The child reads the descriptor and not this stream's buffer, so the bytes must be in the file
  // before the rewind and the spawn.
  std::fflush(in);
  ::lseek(fileno(in), 0, SEEK_SET);
  int inFd = fileno(in);
  if (!options.inputPath.empty()) inFd = ::open(options.inputPath.c_str(), O_RDONLY);
  int outFd = fileno(out);
  int gone[2] = {-1, -1};
  if (options.outputReaderGone && ::pipe(gone) == 0) {
    ::close(gone[0]);
    outFd = gone[1];
  }

  int errFd = fileno(err);
  int slowOut[2] = {-1, -1};
  int slowErr[2] = {-1, -1};
  if (options.slowNonBlockingReader && ::pipe(slowOut) == 0 && ::pipe(slowErr) == 0) {
    // With O_NONBLOCK a full pipe refuses the child's write instead of making it wait, and an
    // empty one ends a drain at once.
    for (const int fd : {slowOut[0], slowOut[1], slowErr[0], slowErr[1]}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    outFd = slowOut[1];
    errFd = slowErr[1];
  }
  // Takes up to `limit` bytes that wait in the slow pipes.
  const auto drain = [&](ToolRun& into, std::size_t limit) {
    char chunk[16384];
    for (const auto& [fd, text] : {std::pair{slowOut[0], &into.out}, std::pair{slowErr[0], &into.err}}) {
      // The limit holds for each pipe separately; descriptors of -1 are passed over, so drain does
      // nothing when the slow pipes are not in use.
      for (std::size_t taken = 0; fd >= 0 && taken < limit;) {
        const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, limit - taken));
        if (got <= 0) break;
        text->append(chunk, std::size_t(got));
        taken += std::size_t(got);
      }
    }
  };

  std::vector<std::string> argv = {options.tool.empty() ? VANTERA_TOOL : options.tool};
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves a huge range of addresses, so its builds run without the limit.
  if (options.addressSpaceBytes > 0) {
    argv.insert(argv.begin(),
                {"/usr/bin/prlimit", "--as=" + std::to_string(options.addressSpaceBytes), "--"});
  }
#endif
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // Taken after the last insertion, since growing `argv` could move its strings and leave these
  // pointers dangling.
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  std::vector<std::string> environment = options.environment;
  std::vector<char*> environmentPointers;
  for (char** at = environ; *at != nullptr; ++at) environmentPointers.push_back(*at);
  for (auto& entry : environment) environmentPointers.push_back(entry.data());
  environmentPointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.inputClosed) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, inFd, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  pid_t pid = 0;
  ToolRun run;
  const bool spawned =
      posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environmentPointers.data()) == 0;
  // Only the tool holds the slow pipes' write ends, so that their end is its end.
  if (slowOut[1] >= 0) ::close(slowOut[1]);
  if (slowErr[1] >= 0) ::close(slowErr[1]);
  if (spawned) {
    int status = 0;
    bool killed = false;
    // A round sleeps 10 ms, so 100 rounds make up about one second of the limit. Draining here, at
    // most 64 KiB a pipe per round, makes the reader slow.
    for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
      drain(run, 65536);
      if (waited >= options.timeoutSeconds * 100) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        killed = true;
        break;
      }
      ::usleep(10000);
    }
    // Follows the shell's convention, so a child ended by signal 11 gives 139; a run killed at the
    // limit gets `timedOut` instead.
    run.status = killed ? timedOut : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (gone[1] >= 0) ::close(gone[1]);
  if (inFd != fileno(in)) ::close(inFd);
  if (slowOut[0] >= 0) {
    // The child has ended, so this takes whatever still waits in the pipes, with no limit.
    drain(run, std::size_t(-1));
    ::close(slowOut[0]);
    ::close(slowErr[0]);
  } else {
    run.out = slurp(fileno(out));
    run.err = slurp(fileno(err));
  }
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return run;
}

int runShell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string makeTempDirectory() {
  static Cleanup cleanup;
  std::string pattern = (std::filesystem::temp_directory_path() / "vantera-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) return {};
  cleanup.paths.push_back(made);
  return made;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream all;
  all << file.rdbuf();
  // A file that cannot be opened gives empty text, the same as an empty file.
  return all.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace vantera
