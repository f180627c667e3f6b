/*
 * Adapts imageFromFile to the ImageFiles interface: decode calls it directly with the pool given
 * at construction and turns an empty result into a failure with a message.
 */
#include "platform/image_files/image_files.h"

#include <utility>

namespace vantera {
namespace {

class LinkedImageFiles final : public ImageFiles {
 public:
  explicit LinkedImageFiles(const WorkPool& pool) : pool_(pool) {}
  std::string_view implementation() const override { return "linked"; }
  Result<Image> decode(const std::string& path) override {
    auto image = imageFromFile(path, pool_);
    if (!image) return failed("Das Bild ist nicht lesbar.");
    return std::move(*image);
  }

 private:
  // Held by reference, so the pool must outlive this object.
  const WorkPool& pool_;
};

}  // namespace

std::unique_ptr<ImageFiles> makeLinkedImageFiles(const WorkPool& pool) {
  return std::make_unique<LinkedImageFiles>(pool);
}

}  // namespace vantera
