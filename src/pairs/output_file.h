// Output files written so that a failed or cancelled write never leaves a file that looks finished.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace vantera {

// Makes `path` hold exactly `bytes`.
//
// Where it can, the file is replaced whole: the bytes go to a new temporary file in the folder of
// the file, which is then renamed over it. That is done for a regular file or no file in a
// writable folder; a symbolic link at `path` stays and the file it leads to is replaced. The new
// file takes the old one's permissions (and, where allowed, its owner); a new file gets the
// usual 0666 less the umask.
//
// Everything else is written in place, the way a host that names it expects: devices such as
// /dev/null or /dev/stdout, named pipes (the write waits for a reader), and a writable file in a
// folder that is not writable (truncated first, so a cut write leaves it short, never whole). A
// file that is also standard output or standard error is written through that stream, after
// what it has written so far.
//
// A temporary file is removed on every failure and when the process is ended by SIGINT, SIGTERM
// or SIGHUP while it exists (the signal then ends the process as it would have); a file written
// in place is emptied then. Handlers are installed on first use, for the signals that are not
// ignored. False when the folder is missing, `path` is a folder, ends in '/' or holds a NUL,
// an existing file is not writable, or a write, the rename or the in-place write fails (a full
// device, a file size limit); a file replaced whole is then untouched.
[[nodiscard]] bool replaceFile(const std::string& path, std::span<const std::byte> bytes);

// As replaceFile, with the content put into the open descriptor by `write`, which returns whether
// all of it was written.
[[nodiscard]] bool replaceFileWith(const std::string& path, const std::function<bool(int fd)>& write);

}  // namespace vantera
