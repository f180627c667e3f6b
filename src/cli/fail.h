// The one place where a failure becomes a line on standard error and an exit status.
#pragma once

#include <string_view>

namespace vantera {

// Writes `message` and a line feed to standard error in one write, then exits with `status`
// (standard output is flushed by the normal exit).
[[noreturn]] void fail(int status, std::string_view message);

}  // namespace vantera
