// Output files written so that a failed or cancelled write never leaves a file that looks finished.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace vantera {

// A file being given new content, written piece by piece, that takes its place only when finished.
//
// Where it can, the file is replaced whole: the bytes go to a new file in the folder of the file
// that has no name (O_TMPFILE) until finish() links it in its place, so that nothing of it is left
// however the process ends (a signal of any kind, SIGKILL, a file size limit). Where the file
// system has no unnamed files, a temporary `.vantera-<pid>-<n>.part` beside the target is renamed
// over it instead; that one is removed on every failure and when a terminating signal that can be
// caught ends the process. That is done for a regular file or no file in a writable folder. A
// symbolic link at `path` stays and the file it leads to is replaced, but a link in a sticky
// folder that others may write is followed only where the system's protected-link rule follows it:
// when the link belongs to the folder's owner or to the user; otherwise the file is refused. The
// new file takes the old one's permissions (and, where allowed, its owner) without the set-user-ID
// and set-group-ID bits; a new file gets the usual 0666 less the umask.
//
// Everything else is written in place, the way a host that names it expects: devices such as
// /dev/null or /dev/stdout, named pipes (opening one waits for a reader), and a writable file in
// a folder that is not writable (emptied first, so a cut write leaves it short, never whole). A
// file that is also standard output or standard error is written through that stream, after
// what it has written so far. A file written in place is emptied when the write fails, when it
// is given up, and when a terminating signal that can be caught ends the process.
//
// Handlers for the terminating signals are installed on first use, for the signals that are not
// ignored; each undoes what is under way and then ends the process by its signal as before.
class OutputFile {
 public:
  // Opens the way to `path`. Not open (see opened) when the folder is missing, `path` is a folder,
  // ends in '/' or holds a NUL, an existing file is not writable, or a link may not be followed.
  explicit OutputFile(const std::string& path);
  // Gives the content up unless finished: the file stays as it was (emptied when written in place).
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool opened() const { return fd_ >= 0; }
  // The descriptor the content goes to, while open.
  int descriptor() const { return fd_; }
  // Appends `bytes`; false once a write has failed (a full device, a file size limit).
  [[nodiscard]] bool write(std::span<const std::byte> bytes);
  // Puts the content in place of the file; false when it was not opened, a write failed, or it
  // cannot be put in place, and a file replaced whole is then untouched.
  [[nodiscard]] bool finish();

 private:
  enum class Way { anonymous, named, inPlace, stream };
  // Opens the new file for `location`; false when it cannot, with refusedFolder_ set when the
  // folder takes no new files, so that the file is written in place.
  bool beginWhole(const std::string& location, const struct stat* existing);
  bool beginInPlace(const std::string& path, bool regular);
  // Gives the unnamed file the name `location_`.
  bool linkInPlace();
  void giveUp();

  Way way_ = Way::inPlace;
  int fd_ = -1;
  bool regular_ = false;
  bool failed_ = false;
  // Where the new file goes, whether one was there, and the temporary name of the fallback.
  std::string location_;
  bool replacing_ = false;
  bool refusedFolder_ = false;
  std::string temporary_;
};

// Makes `path` hold exactly `bytes` (see OutputFile). False when it cannot be written.
[[nodiscard]] bool replaceFile(const std::string& path, std::span<const std::byte> bytes);

// As replaceFile, with the content put into the open descriptor by `write`, which returns whether
// all of it was written.
[[nodiscard]] bool replaceFileWith(const std::string& path, const std::function<bool(int fd)>& write);

}  // namespace vantera
