#include "frames/streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "frames/buffer.h"

namespace vantera {

Result<std::optional<ByteString>> readExactly(int fd, std::int64_t size, ByteString reuse, int cancelFd) {
  if (size <= 0) return std::optional<ByteString>(allocateBytes(0));
  ByteString frame = std::move(reuse);
  if (!frame.data || frame.size != std::size_t(size)) frame = allocateBytes(std::size_t(size));
  if (!frame.data) return failed(noMemoryMessage);
  auto read = readExactlyInto(fd, frame.view(), cancelFd);
  if (!read.ok()) return read.failure();
  if (!read.value()) return std::optional<ByteString>();
  return std::optional<ByteString>(std::move(frame));
}

Result<bool> readExactlyInto(int fd, std::span<std::byte> frame, int cancelFd) {
  std::size_t held = 0;
  while (held < frame.size()) {
    if (cancelFd >= 0) {
      pollfd waits[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
      const int ready = ::poll(waits, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && waits[1].revents != 0) return false;
    }
    const std::size_t missing = std::min<std::size_t>(frame.size() - held, SSIZE_MAX);
    const ssize_t got = ::read(fd, frame.data() + held, missing);
    if (got < 0 && errno == EINTR) continue;
    // A non-blocking input that has nothing yet is waited for, not taken for its end.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    // Only the end of the input is a clean end; a descriptor that fails (closed, a folder) is not.
    if (got < 0) return failed(inputUnreadableMessage);
    if (got == 0) {
      if (held == 0) return false;
      return failed("Strom endet mitten im Frame");
    }
    held += std::size_t(got);
  }
  return true;
}

Status writeOut(int fd, std::span<const std::byte> data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const std::size_t remaining = std::min<std::size_t>(data.size() - sent, SSIZE_MAX);
    const ssize_t put = ::write(fd, data.data() + sent, remaining);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return failed("Ausgabe nicht geschrieben");
    sent += std::size_t(put);
  }
  return std::nullopt;
}

void widenPipe(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  int size = 1 << 20;
  if (FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
    if (std::fscanf(limit, "%d", &size) != 1) size = 1 << 20;
    std::fclose(limit);
  }
  // Refusals (a per-user limit reached) leave the pipe as it was.
  for (; size >= (64 << 10); size /= 2) {
    if (::fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
  }
}

void holdClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // A folder opened for reading refuses reads (EISDIR) and writes (EBADF) alike.
    const int placeholder = ::open("/", O_RDONLY | O_DIRECTORY);
    if (placeholder >= 0 && placeholder != fd) {
      ::dup2(placeholder, fd);
      ::close(placeholder);
    }
  }
}

void writeLine(int fd, std::span<const char> text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t put = ::write(fd, text.data() + sent, text.size() - sent);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    sent += std::size_t(put);
  }
}

bool inputWaiting(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return poll(&waiting, 1, 0) > 0;
}

}  // namespace vantera
