#include "pairs/pairs.h"

namespace vantera {

Status runOrder(const Order&, FrameInterpolation& processor, RenderContext&, int) {
  if (!processor.isSupported()) return Failure{2, "Bildinterpolation von macOS nicht verfügbar"};
  return std::nullopt;
}

}  // namespace vantera
