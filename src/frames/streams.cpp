#include "frames/streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "frames/buffer.h"

namespace vantera {

namespace {

constexpr std::size_t firstChunkBytes = 4096;

}  // namespace

Result<std::optional<ByteString>> readExactly(int fd, std::int64_t size, int cancelFd) {
  if (size <= 0) return std::optional<ByteString>(allocateBytes(0));
  // New memory is taken only once the frame's first bytes are in, and it is not faulted in ahead:
  // what the frame costs follows the bytes that really arrive.
  std::array<std::byte, firstChunkBytes> first{};
  const std::size_t held = std::min<std::size_t>(first.size(), std::size_t(size));
  auto start = readExactlyInto(fd, std::span(first).first(held), cancelFd);
  if (!start.ok()) return start.failure();
  if (!start.value()) return std::optional<ByteString>();
  ByteString frame = allocateBytes(std::size_t(size));
  if (!frame.data) return fault(Fault::noMemory);
  std::memcpy(frame.data.get(), first.data(), held);
  if (held == frame.size) return std::optional<ByteString>(std::move(frame));
  auto rest = readExactlyInto(fd, frame.view().subspan(held), cancelFd);
  if (!rest.ok()) return rest.failure();
  if (!rest.value()) return fault(Fault::streamBreaksOff);
  return std::optional<ByteString>(std::move(frame));
}

Result<std::optional<PooledBytes>> readPooled(int fd, std::int64_t size, const FramePool<ByteString>& frames,
                                              int cancelFd) {
  PooledBytes frame = frames.reuse();
  if (frame && frame->size == std::size_t(std::max<std::int64_t>(size, 0))) {
    auto read = readExactlyInto(fd, frame->view(), cancelFd);
    if (!read.ok()) return read.failure();
    if (!read.value()) return std::optional<PooledBytes>();
    return std::optional<PooledBytes>(std::move(frame));
  }
  auto read = readExactly(fd, size, cancelFd);
  if (!read.ok()) return read.failure();
  if (!read.value()) return std::optional<PooledBytes>();
  return std::optional<PooledBytes>(frames.adopt(std::move(*read.value())));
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
    if (got < 0) return fault(Fault::inputUnreadable);
    if (got == 0) {
      if (held == 0) return false;
      return fault(Fault::streamBreaksOff);
    }
    held += std::size_t(got);
  }
  return true;
}

bool writeAll(int fd, std::span<const std::byte> data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const std::size_t remaining = std::min<std::size_t>(data.size() - sent, SSIZE_MAX);
    const ssize_t put = ::write(fd, data.data() + sent, remaining);
    if (put < 0 && errno == EINTR) continue;
    // A non-blocking output whose reader is slow is waited for, not taken for a failure.
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (put <= 0) return false;
    sent += std::size_t(put);
  }
  return true;
}

Status writeOut(int fd, std::span<const std::byte> data) {
  if (!writeAll(fd, data)) return fault(Fault::outputNotWritten);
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

void writeLine(int fd, std::span<const char> text) { (void)writeAll(fd, std::as_bytes(text)); }

bool inputWaiting(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return poll(&waiting, 1, 0) > 0;
}

}  // namespace vantera
