#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/image_files/image_files.h"
#include "platform/image_files/image_files_module.h"

namespace vantera {
namespace {

// A decode that has not got on for this long is given up: a band of rows, or an open that
// decodes the whole picture (HEIF), takes seconds even for the largest frame.
constexpr std::chrono::seconds decodeStall{60};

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
    if (path.find('\0') != std::string::npos) return failed("Das Bild ist nicht lesbar.");
    // Some decoders, fed a file that lies, loop without end inside one library call; the decode
    // runs under a guard that gives it up once it stops getting on.
    const ImageFromFileEntry entry = entry_;
    const WorkPool* pool = &pool_;
    auto image = runUnlessStalled<Image>(
        [entry, pool, path](Progress& progress) -> std::optional<Image> {
          Image decoded;
          if (!entry(path.c_str(), pool, &decoded, &progress)) return std::nullopt;
          return decoded;
        },
        decodeStall);
    if (!image) return failed("Das Bild ist nicht lesbar.");
    return std::move(*image);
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
