#include "platform/image_files/image_files.h"

namespace vantera {
namespace {

class LinkedImageFiles final : public ImageFiles {
 public:
  std::string_view implementation() const override { return "linked"; }
  std::optional<Image> decode(const std::string& path) override { return imageFromFile(path); }
};

}  // namespace

std::unique_ptr<ImageFiles> makeLinkedImageFiles() { return std::make_unique<LinkedImageFiles>(); }

}  // namespace vantera
