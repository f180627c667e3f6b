#include <dlfcn.h>
#include <filesystem>
#include <system_error>

#include "platform/image_files.h"
#include "platform/image_files_module.h"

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

}  // namespace

// The decode runs under the stall guard, which watches progress of its own.
std::optional<Image> imageFromFile(const std::string& path, Progress* /*progress*/) {
  static const ImageFromFileEntry loaded = loadEntry();
  const ImageFromFileEntry entry = loaded;
  if (entry == nullptr || path.find('\0') != std::string::npos) return std::nullopt;
  return runUnlessStalled<Image>(
      [entry, path](Progress& made) -> std::optional<Image> {
        Image image;
        if (!entry(path.c_str(), &image, &made)) return std::nullopt;
        return image;
      },
      decodeStall);
}

}  // namespace vantera
