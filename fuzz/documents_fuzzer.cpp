// Both document decoders on arbitrary text: they must answer, never crash or overrun.
#include <cstddef>
#include <cstdint>
#include <string>

#include "documents/documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)vantera::decodePlan(text);
  (void)vantera::decodeOrder(text);
  return 0;
}
