// One frame's bytes: a single allocation made at its final size, not cleared.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/frame_pool.h"

namespace vantera {

struct ByteString {
  std::unique_ptr<std::byte[]> data;
  std::size_t size = 0;

  std::span<const std::byte> view() const { return {data.get(), size}; }
  std::span<std::byte> view() { return {data.get(), size}; }
};

// A stream frame's bytes that change hands between the stages of a stream (base/frame_pool.h).
using PooledBytes = Pooled<ByteString>;

// Room for `size` bytes, or an empty string with no data when the memory cannot be had.
ByteString allocateBytes(std::size_t size);

}  // namespace vantera
