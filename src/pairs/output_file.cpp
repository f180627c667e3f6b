#include "pairs/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "frames/streams.h"

namespace vantera {
namespace {

// What a cancelling signal undoes: the temporary file being written, or the file being written
// in place. Published only while they exist, read by the handler on any thread.
std::atomic<const char*> pendingTemporary{nullptr};
std::atomic<int> pendingInPlace{-1};
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr int cancellingSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void undoAndEnd(int signal) {
  const int saved = errno;
  if (const char* temporary = pendingTemporary.load()) ::unlink(temporary);
  if (const int fd = pendingInPlace.load(); fd >= 0) (void)!::ftruncate(fd, 0);
  errno = saved;
  // The handler was reset to the default action on entry; the signal, held back while this runs,
  // ends the process as soon as it returns.
  ::raise(signal);
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = undoAndEnd;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : cancellingSignals) sigaddset(&action.sa_mask, signal);
    for (const int signal : cancellingSignals) {
      struct sigaction current {};
      // A signal that the host has the tool ignore (nohup) stays ignored.
      if (::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
          current.sa_handler == SIG_DFL) {
        ::sigaction(signal, &action, nullptr);
      }
    }
  });
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Standard output or standard error when `info` is the file behind it, otherwise -1.
int standardStreamOf(const struct stat& info) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat stream {};
    if (::fstat(fd, &stream) == 0 && sameFile(stream, info)) return fd;
  }
  return -1;
}

bool isLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Where a chain of symbolic links at `path` ends, by the links' text, for a file that does not
// exist yet. None for a loop.
std::optional<std::string> linkEnd(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    if (!isLink(path)) return path;
    char text[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
    if (length <= 0 || std::size_t(length) >= sizeof text) return std::nullopt;
    const std::string target(text, std::size_t(length));
    path = target.front() == '/' ? target : folderOf(path).append(target);
  }
  return std::nullopt;
}

// The existing regular file behind `path` by a name in its own folder, or none when no such
// name leads to it (a link of /proc to a deleted file, for one).
std::optional<std::string> realLocation(const std::string& path, const struct stat& info) {
  if (!isLink(path)) return path;
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  struct stat found {};
  if (!resolved || ::stat(resolved.get(), &found) != 0 || !sameFile(found, info)) return std::nullopt;
  return std::string(resolved.get());
}

enum class Replaced { written, failed, folderRefused };

// Writes a temporary file beside `location` and renames it over `location`; the temporary takes
// the mode and owner of `existing` when there is one.
Replaced replaceWhole(const std::string& location, const struct stat* existing,
                      const std::function<bool(int)>& write) {
  const std::string folder = folderOf(location);
  // A short name of its own keeps the temporary within the folder's name length limit.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = folder + ".vantera-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".part";
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) return Replaced::folderRefused;
    if (fd < 0 && errno != EEXIST && errno != EINTR) return Replaced::failed;
  }
  if (fd < 0) return Replaced::failed;
  pendingTemporary.store(temporary.c_str());
  if (existing != nullptr) {
    // The owner first: changing it clears set-user-ID bits that the mode then restores.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      (void)!::fchown(fd, existing->st_uid, existing->st_gid);
    }
    (void)!::fchmod(fd, existing->st_mode & 07777);
  }
  const bool written = write(fd);
  // Some file systems report a failed write only when the file is closed.
  const bool closed = ::close(fd) == 0;
  const bool renamed = written && closed && ::rename(temporary.c_str(), location.c_str()) == 0;
  if (!renamed) ::unlink(temporary.c_str());
  pendingTemporary.store(nullptr);
  return renamed ? Replaced::written : Replaced::failed;
}

// Writes into the file at `path` itself: from its start after emptying it for a regular file,
// as it comes for a device or a pipe.
bool writeInPlace(const std::string& path, bool regular, const std::function<bool(int)>& write) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (regular ? O_TRUNC : 0);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  if (regular) pendingInPlace.store(fd);
  const bool written = write(fd);
  if (!written && regular) (void)!::ftruncate(fd, 0);
  // Withdrawn before the close, so that the handler never empties a descriptor number reused.
  pendingInPlace.store(-1);
  const bool closed = ::close(fd) == 0;
  return written && closed;
}

}  // namespace

bool replaceFileWith(const std::string& path, const std::function<bool(int fd)>& write) {
  // A NUL inside the path would name another file to the system.
  if (path.empty() || path.back() == '/' || path.find('\0') != std::string::npos) return false;
  installHandlers();
  struct stat existing {};
  if (::stat(path.c_str(), &existing) != 0) {
    if (errno != ENOENT) return false;
    // No file yet, or a link to a file still to be made there.
    const auto location = linkEnd(path);
    return location && replaceWhole(*location, nullptr, write) == Replaced::written;
  }
  if (S_ISDIR(existing.st_mode)) return false;
  // Output that the host reads from the tool's own streams continues them, at their position.
  if (const int stream = standardStreamOf(existing); stream >= 0) return write(stream);
  if (!S_ISREG(existing.st_mode)) return writeInPlace(path, false, write);
  // A file the user may not write is not replaced behind its back.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return false;
  const auto location = realLocation(path, existing);
  if (location) {
    const Replaced replaced = replaceWhole(*location, &existing, write);
    if (replaced != Replaced::folderRefused) return replaced == Replaced::written;
  }
  return writeInPlace(path, true, write);
}

bool replaceFile(const std::string& path, std::span<const std::byte> bytes) {
  return replaceFileWith(path, [bytes](int fd) { return !writeOut(fd, bytes); });
}

}  // namespace vantera
