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

// Ends the process with `status` at once. The pool's workers may still be winding down from the
// last parallel work, and the libraries' teardown at a normal exit would pull their scheduler
// from under them (a crash after the run's last line); everything the tool writes goes out
// unbuffered, so nothing is lost.
[[noreturn]] void endProcess(int status);

// Writes oneLine(`message`) and a line feed to standard error in one request (continued, and
// waited for while a non-blocking standard error is full), then ends the process with `status`.
[[noreturn]] void fail(int status, std::string_view message);
// The same for `failure`'s line and status.
[[noreturn]] void fail(const Failure& failure);

}  // namespace vantera
