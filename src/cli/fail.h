// The one place where a failure becomes a line on standard error and an exit status.
#pragma once

#include <string>
#include <string_view>

#include "base/failure.h"

namespace vantera {

// `message` as it goes on its line: every control character (bytes 0x00 to 0x1F and 0x7F, as a
// path may hold them) written as a backslash, 'x' and two upper-case hex digits, so that the
// failure stays one line; every other byte unchanged.
std::string oneLine(std::string_view message);

// Writes oneLine(`message`) and a line feed to standard error in one request (continued, and
// waited for while a non-blocking standard error is full), then exits with `status` (standard
// output is flushed by the normal exit).
[[noreturn]] void fail(int status, std::string_view message);
// The same for `failure`'s line and status.
[[noreturn]] void fail(const Failure& failure);

}  // namespace vantera
