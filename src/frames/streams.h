// Frame streams: fixed-size frames cut from an input descriptor, whole frames written out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/failure.h"
#include "frames/bytes.h"

namespace vantera {

// Exactly `size` bytes from `fd`, or none at a clean end of input (before the first byte).
// Reads never ask for more than the bytes still missing, so the next call starts at the next
// frame; a non-blocking descriptor is waited on. Fails with Fault::streamBreaksOff when
// the input ends inside the frame, with Fault::inputUnreadable when a read fails (a closed
// descriptor, a folder), and with Fault::noMemory when the frame's memory cannot
// be had. A size of 0 or less reads nothing and gives an empty string. The memory is taken only
// once the frame's first bytes have arrived, so an input that ends at once costs none, and its
// pages are faulted in by the bytes read into them. `cancelFd` as for readExactlyInto.
Result<std::optional<ByteString>> readExactly(int fd, std::int64_t size, int cancelFd = -1);

// The same into a frame of `frames`: one given back to it is filled again, else new memory is
// taken as readExactly takes it and joins the pool. A frame that is not filled goes back at once.
Result<std::optional<PooledBytes>> readPooled(int fd, std::int64_t size, const FramePool<ByteString>& frames,
                                              int cancelFd = -1);

// The same into `frame`: true when it was filled, false at a clean end of input. While
// `cancelFd` (a descriptor that becomes readable to call the read off, or -1) is readable, the
// read stops as at a clean end, so that a thread waiting for input can be joined.
Result<bool> readExactlyInto(int fd, std::span<std::byte> frame, int cancelFd = -1);

// Whether a read from `fd` would return at once (bytes, an end or an error are waiting), so that
// reading ahead never waits on a writer that waits for output first.
bool inputWaiting(int fd);

// Writes every byte to `fd`, continuing partial writes and waiting while a non-blocking
// descriptor is full; false when the descriptor refuses them.
[[nodiscard]] bool writeAll(int fd, std::span<const std::byte> data);

// Writes every byte to `fd` as writeAll does. Fails with Fault::outputNotWritten
// when the descriptor refuses them (for example when the reader has gone away).
Status writeOut(int fd, std::span<const std::byte> data);

// Asks for the largest pipe buffer the system grants when `fd` is a pipe, so that whole frames
// move in few wake-ups; does nothing for other descriptors.
void widenPipe(int fd);

// Gives each of descriptors 0 to 2 that the host left closed a placeholder on which every read
// and write fails, so that no file the tool opens later takes its number and receives frames or
// messages meant for the stream; reads then fail like those of a closed input. Call first.
void holdClosedStandardStreams();

// Writes a short text line to `fd` as writeAll does; errors are ignored (progress only).
void writeLine(int fd, std::span<const char> text);

}  // namespace vantera
