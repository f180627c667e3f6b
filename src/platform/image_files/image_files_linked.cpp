#include "platform/image_files/image_files.h"

#include <utility>

namespace vantera {
namespace {

class LinkedImageFiles final : public ImageFiles {
 public:
  std::string_view implementation() const override { return "linked"; }
  Result<Image> decode(const std::string& path) override {
    auto image = imageFromFile(path);
    if (!image) return failed("Das Bild ist nicht lesbar.");
    return std::move(*image);
  }
};

}  // namespace

std::unique_ptr<ImageFiles> makeLinkedImageFiles() { return std::make_unique<LinkedImageFiles>(); }

}  // namespace vantera
