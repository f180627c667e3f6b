#include <dlfcn.h>
#include <filesystem>
#include <system_error>

#include "platform/image_files/image_files.h"
#include "platform/image_files/image_files_module.h"

namespace vantera {
namespace {

// The module sits beside the binary in a build tree and in lib/vantera-interp/ once installed.
ImageFromFileEntry loadEntry() {
  std::error_code error;
  const auto binary = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return nullptr;
  const auto folder = binary.parent_path();
  for (const auto& candidate :
       {folder / imageModuleFile, folder / ".." / "lib" / "vantera-interp" / imageModuleFile}) {
    if (void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      return reinterpret_cast<ImageFromFileEntry>(::dlsym(module, imageModuleEntry));
    }
  }
  return nullptr;
}

class ModuleImageFiles final : public ImageFiles {
 public:
  explicit ModuleImageFiles(const WorkPool& pool) : pool_(pool) {}
  std::string_view implementation() const override { return "module"; }
  Result<Image> decode(const std::string& path) override {
    if (!loaded_) {
      entry_ = loadEntry();
      loaded_ = true;
    }
    if (entry_ == nullptr) return failed("Der Bilddecoder ist nicht geladen.");
    Image image;
    if (path.find('\0') != std::string::npos || !entry_(path.c_str(), &pool_, &image)) {
      return failed("Das Bild ist nicht lesbar.");
    }
    return image;
  }

 private:
  const WorkPool& pool_;
  bool loaded_ = false;
  ImageFromFileEntry entry_ = nullptr;
};

}  // namespace

std::unique_ptr<ImageFiles> makeModuleImageFiles(const WorkPool& pool) {
  return std::make_unique<ModuleImageFiles>(pool);
}

}  // namespace vantera
