// Output files replaced whole, so that a failed write never leaves a file that looks finished.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace vantera {

// Makes `path` hold exactly `bytes`. The bytes go to a new temporary file in the same folder,
// which is then renamed over `path`: an existing file is replaced by a new one (new identity,
// default permissions) rather than rewritten, and a symbolic link at `path` is replaced itself.
// False when the folder is missing or not writable, `path` names an existing non-regular file
// (a directory, a device), ends in '/' or holds a NUL, or a write or the rename fails (a full
// device, a file size limit); `path` is then untouched and no temporary file is left.
[[nodiscard]] bool replaceFile(const std::string& path, std::span<const std::byte> bytes);

}  // namespace vantera
