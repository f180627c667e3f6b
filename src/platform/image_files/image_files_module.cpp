// The entry point of the image-file decoder module, which the tool loads only when it decodes
// image files: the decoder's libraries are many and large, and retiming and motion analysis never
// need them.
#include "platform/image_files/image_files_module.h"
#include "platform/image_files/image_files.h"

extern "C" __attribute__((visibility("default"))) bool vanteraImageFromFile(const char* path,
                                                                            const vantera::WorkPool* pool,
                                                                            vantera::Image* image,
                                                                            vantera::Progress* progress) {
  auto decoded = vantera::imageFromFile(path, *pool, progress);
  if (!decoded) return false;
  *image = std::move(*decoded);
  return true;
}
