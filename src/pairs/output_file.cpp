#include "pairs/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "frames/streams.h"

namespace vantera {
namespace {

// What a terminating signal undoes: the named temporary file being written or linked, or the
// file being written in place. Published only while they exist, read by the handler on any thread.
std::atomic<const char*> pendingTemporary{nullptr};
std::atomic<int> pendingInPlace{-1};
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The signals whose default action ends the process and that can be caught, except those that
// report a fault of the process itself.
std::vector<int> terminatingSignals() {
  std::vector<int> signals = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR};
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

extern "C" void undoAndEnd(int signal) {
  const int saved = errno;
  if (const char* temporary = pendingTemporary.load()) ::unlink(temporary);
  if (const int fd = pendingInPlace.load(); fd >= 0) (void)!::ftruncate(fd, 0);
  // Back to the default action (also where the handler was put back without resetting itself);
  // the signal, held back while this runs, ends the process as soon as it returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  errno = saved;
  ::raise(signal);
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::vector<int> signals = terminatingSignals();
    struct sigaction action {};
    action.sa_handler = undoAndEnd;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : signals) sigaddset(&action.sa_mask, signal);
    for (const int signal : signals) {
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

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string folderPath(const std::string& path) {
  const std::string folder = folderOf(path);
  return folder.empty() ? std::string(".") : folder;
}

// The system's protected-link rule: a link in a sticky folder that others may write is followed
// only when it belongs to the folder's owner or to the user, so that nobody can plant a link
// there that makes the tool replace a file of theirs choosing.
bool mayFollow(const std::string& link, const struct stat& linkInfo) {
  struct stat folder {};
  if (::stat(folderPath(link).c_str(), &folder) != 0) return false;
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || linkInfo.st_uid == folder.st_uid || linkInfo.st_uid == ::geteuid();
}

// Whether every symbolic link among the folders on the way to `path` may be followed.
bool foldersMayBeFollowed(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string folder = path.substr(0, at);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && !mayFollow(folder, info))
      return false;
  }
  return true;
}

// Where the chain of symbolic links at `path` ends, by the links' text: the path itself when it is
// no link. None for a loop, a link that cannot be read, or one that may not be followed, on the
// way to it included.
std::optional<std::string> linkEnd(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    if (!foldersMayBeFollowed(path)) return std::nullopt;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    if (!mayFollow(path, info)) return std::nullopt;
    char text[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
    if (length <= 0 || std::size_t(length) >= sizeof text) return std::nullopt;
    const std::string target(text, std::size_t(length));
    path = target.front() == '/' ? target : folderOf(path).append(target);
  }
  return std::nullopt;
}

// A short name of its own beside `location` keeps a temporary within the folder's name limit.
std::string temporaryName(const std::string& location, int attempt) {
  return folderOf(location) + ".vantera-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) +
         ".part";
}

// The name by which a link can be made to the unnamed file open at `fd`.
std::string procName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

OutputFile::OutputFile(const std::string& path) {
  // A NUL inside the path would name another file to the system.
  if (path.empty() || path.back() == '/' || path.find('\0') != std::string::npos) return;
  installHandlers();
  // Links are walked here, by the rule the system applies, before anything follows them.
  const auto location = linkEnd(path);
  if (!location) return;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) != 0) {
    // No file yet, or a link to a file still to be made there.
    if (errno == ENOENT) (void)beginWhole(*location, nullptr);
    return;
  }
  if (S_ISDIR(existing.st_mode)) return;
  // Output that the host reads from the tool's own streams continues them, at their position.
  if (const int stream = standardStreamOf(existing); stream >= 0) {
    way_ = Way::stream;
    fd_ = stream;
    return;
  }
  if (!S_ISREG(existing.st_mode)) {
    (void)beginInPlace(path, false);
    return;
  }
  // A file the user may not write is not replaced behind its back.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return;
  // Replaced whole only by a name in its own folder (a link of /proc to a deleted file has none).
  struct stat found {};
  if (::stat(location->c_str(), &found) == 0 && sameFile(found, existing)) {
    if (beginWhole(*location, &existing) || !refusedFolder_) return;
  }
  (void)beginInPlace(path, true);
}

bool OutputFile::beginWhole(const std::string& location, const struct stat* existing) {
  location_ = location;
  replacing_ = existing != nullptr;
  refusedFolder_ = false;
  int fd = ::open(folderPath(location).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  // Linked in place by its name under /proc; without /proc it is written under a name instead.
  if (fd >= 0 && ::faccessat(AT_FDCWD, procName(fd).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    ::close(fd);
    fd = -1;
    errno = EOPNOTSUPP;
  }
  if (fd >= 0) {
    way_ = Way::anonymous;
  } else if (errno == EACCES || errno == EPERM || errno == EROFS) {
    refusedFolder_ = true;
    return false;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return false;
  } else {
    // A file system without unnamed files.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      temporary_ = temporaryName(location, attempt);
      fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        refusedFolder_ = true;
        return false;
      }
      if (fd < 0 && errno != EEXIST && errno != EINTR) return false;
    }
    if (fd < 0) return false;
    way_ = Way::named;
    pendingTemporary.store(temporary_.c_str());
  }
  fd_ = fd;
  if (existing != nullptr) {
    // The owner first: changing it clears set-user-ID bits, which the replacement never keeps.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      (void)!::fchown(fd, existing->st_uid, existing->st_gid);
    }
    (void)!::fchmod(fd, existing->st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID));
  }
  return true;
}

bool OutputFile::beginInPlace(const std::string& path, bool regular) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (regular ? O_TRUNC : 0);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  way_ = Way::inPlace;
  regular_ = regular;
  fd_ = fd;
  if (regular) pendingInPlace.store(fd);
  return true;
}

OutputFile::~OutputFile() { giveUp(); }

bool OutputFile::write(std::span<const std::byte> bytes) {
  if (fd_ < 0 || failed_) return false;
  failed_ = !writeAll(fd_, bytes);
  return !failed_;
}

bool OutputFile::linkInPlace() {
  const std::string unnamed = procName(fd_);
  if (!replacing_) {
    if (::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, location_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
  }
  // A name is put over another only by a rename: the finished file has a temporary name for the
  // instant between, which a caught signal removes as it would the fallback's.
  bool linked = false;
  for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
    temporary_ = temporaryName(location_, attempt);
    pendingTemporary.store(temporary_.c_str());
    linked = ::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!linked) pendingTemporary.store(nullptr);
    if (!linked && errno != EEXIST) return false;
  }
  if (!linked) return false;
  const bool renamed = ::rename(temporary_.c_str(), location_.c_str()) == 0;
  if (!renamed) ::unlink(temporary_.c_str());
  pendingTemporary.store(nullptr);
  return renamed;
}

bool OutputFile::finish() {
  if (fd_ < 0) return false;
  const int fd = std::exchange(fd_, -1);
  switch (way_) {
    case Way::stream:
      return !failed_;
    case Way::inPlace: {
      if (failed_ && regular_) (void)!::ftruncate(fd, 0);
      // Withdrawn before the close, so that the handler never empties a descriptor number reused.
      pendingInPlace.store(-1);
      const bool closed = ::close(fd) == 0;
      return !failed_ && closed;
    }
    case Way::named: {
      // Some file systems report a failed write only when the file is closed.
      const bool closed = ::close(fd) == 0;
      const bool renamed = !failed_ && closed && ::rename(temporary_.c_str(), location_.c_str()) == 0;
      if (!renamed) ::unlink(temporary_.c_str());
      pendingTemporary.store(nullptr);
      return renamed;
    }
    case Way::anonymous: {
      fd_ = fd;
      const bool linked = !failed_ && linkInPlace();
      fd_ = -1;
      const bool closed = ::close(fd) == 0;
      return linked && closed;
    }
  }
  return false;
}

void OutputFile::giveUp() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  switch (way_) {
    case Way::stream:
      return;
    case Way::inPlace:
      if (regular_) (void)!::ftruncate(fd, 0);
      pendingInPlace.store(-1);
      ::close(fd);
      return;
    case Way::named:
      ::close(fd);
      ::unlink(temporary_.c_str());
      pendingTemporary.store(nullptr);
      return;
    case Way::anonymous:
      // An unnamed file goes with its descriptor.
      ::close(fd);
      return;
  }
}

bool replaceFileWith(const std::string& path, const std::function<bool(int fd)>& write) {
  OutputFile file(path);
  if (!file.opened() || !write(file.descriptor())) return false;
  return file.finish();
}

bool replaceFile(const std::string& path, std::span<const std::byte> bytes) {
  OutputFile file(path);
  return file.write(bytes) && file.finish();
}

}  // namespace vantera
