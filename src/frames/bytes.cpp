/*
 * Allocates uncleared frame bytes without throwing, leaving data null on failure.
 */
#include "frames/bytes.h"

#include <new>

namespace vantera {

ByteString allocateBytes(std::size_t size) {
  ByteString bytes;
  // Size zero still allocates one byte, so null data means only failure.
  bytes.data.reset(new (std::nothrow) std::byte[size == 0 ? 1 : size]);
  if (bytes.data) bytes.size = size;
  return bytes;
}

}  // namespace vantera
