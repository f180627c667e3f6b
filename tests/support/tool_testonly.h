// Runs the built tool as a host would: arguments, a file on standard input, and everything it
// returns (standard output, standard error, exit status).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantera {

struct ToolRun {
  int status = -1;  // exit status, or 128 + signal when killed
  std::string out;
  std::string err;
};

struct ToolOptions {
  std::string input;
  std::string workingDirectory;  // empty: the current one
  // Standard input is a file holding `input`, or /dev/... when `inputPath` names one.
  std::string inputPath;
  // Standard input is closed (`<&-`).
  bool inputClosed = false;
  // Standard output is a pipe whose reader has already gone away.
  bool outputReaderGone = false;
  // Standard output and standard error are non-blocking pipes read slowly (a little at a time,
  // every few milliseconds), so that the tool keeps finding them full.
  bool slowNonBlockingReader = false;
  // The run is killed after this long and reported with status `timedOut`.
  int timeoutSeconds = 120;
  // The binary run; empty: the built tool.
  std::string tool;
  // Entries ("NAME=value") added to the environment the tool is given.
  std::vector<std::string> environment;
  // The address space the run may take (through prlimit); 0 for no limit. Sanitizer builds
  // reserve more than any such limit, so there it is not applied.
  std::int64_t addressSpaceBytes = 0;
};

inline constexpr int timedOut = 124;

ToolRun runToolWith(const std::vector<std::string>& args, const ToolOptions& options);

// Runs VANTERA_TOOL with `args` in `workingDirectory` (empty: the current one), feeding
// `input` on standard input.
ToolRun runTool(const std::vector<std::string>& args, const std::string& input = "",
                const std::string& workingDirectory = "");

// Runs a shell command line; its exit status.
int runShell(const std::string& command);

// A fresh directory under the system's temporary folder, removed with its content at exit.
std::string makeTempDirectory();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace vantera
