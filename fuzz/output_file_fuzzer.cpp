// Output files on arbitrary layouts of a fresh folder: what the path names (nothing, a file, a
// folder, links of every shape, a sticky shared folder with links of others), pieces written,
// finished or given up. Whatever happens, no temporary is left, a file given up or refused is
// as it was, and a finished one holds exactly its pieces without set-ID bits.
// Input: byte 0 the path, byte 1 what lies there, byte 2 the old file's mode, byte 3 the number of
// pieces k, the next k bytes their sizes, then one byte: finish (even) or give up (odd).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>

#include "pairs/output_file.h"

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every entry below `folder` with what it is: a link's text, a file's mode and content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    std::string what = std::to_string(info.st_mode);
    if (S_ISLNK(info.st_mode)) {
      what += " -> " + fs::read_symlink(entry.path()).string();
    } else if (S_ISREG(info.st_mode)) {
      what += " " + contents(entry.path());
    }
    entries[entry.path().lexically_relative(folder).string()] = what;
  }
  return entries;
}

void make(const fs::path& dir, std::uint8_t layout, mode_t mode) {
  const fs::path out = dir / "sub" / "out.raw";
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 01777);
  std::ofstream(dir / "sub" / "target.raw") << "target";
  ::chmod((dir / "sub" / "target.raw").c_str(), mode);
  switch (layout % 10) {
    case 0:
      break;
    case 1:
      std::ofstream(out) << "old frames";
      ::chmod(out.c_str(), mode);
      break;
    case 2:
      fs::create_directory(out);
      break;
    case 3:
      fs::create_symlink("target.raw", out);
      break;
    case 4:
      fs::create_symlink("missing.raw", out);
      break;
    case 5:
      fs::create_symlink("out.raw", out);
      break;
    case 6:
      fs::create_symlink("hop", out);
      fs::create_symlink("../sub/target.raw", dir / "sub" / "hop");
      break;
    case 7:
      fs::create_symlink(dir / "sub" / "target.raw", dir / "shared" / "out.raw");
      if (layout & 0x10) (void)!::lchown((dir / "shared" / "out.raw").c_str(), 4242, gid_t(-1));
      break;
    case 8:
      fs::create_symlink("/dev/null", out);
      break;
    default:
      fs::create_symlink(dir / "sub" / "new.raw", dir / "shared" / "out.raw");
      if (layout & 0x10) (void)!::lchown((dir / "shared" / "out.raw").c_str(), 4242, gid_t(-1));
      break;
  }
}

std::string pathOf(const fs::path& dir, std::uint8_t choice) {
  switch (choice % 6) {
    case 0:
      return (dir / "sub" / "out.raw").string();
    case 1:
      return (dir / "shared" / "out.raw").string();
    case 2:
      return (dir / "missing" / "out.raw").string();
    case 3:
      return (dir / "sub").string() + "/";
    case 4:
      return (dir / "sub" / "out").string() + std::string(1, '\0') + ".raw";
    default:
      return (dir / "sub" / "new.raw").string();
  }
}

bool anyTemporary(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(".vantera-", 0) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size < 5 + std::size_t(data[3])) return 0;
  std::string pattern = (fs::temp_directory_path() / "vantera-fuzz-out-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 0;
  const fs::path dir = pattern;
  const mode_t mode = mode_t(0600 | ((data[2] & 0x3f) << 3) | (data[2] & 0x40 ? S_ISUID : 0) |
                             (data[2] & 0x80 ? S_ISGID : 0));
  make(dir, data[1], mode);
  const std::string path = pathOf(dir, data[0]);
  const auto before = snapshot(dir);

  std::string pieces;
  bool written = true;
  bool finished = false;
  {
    vantera::OutputFile file(path);
    for (std::size_t k = 0; k < data[3]; ++k) {
      const std::string piece(std::size_t(data[4 + k]) * 37, char('a' + k % 26));
      written = file.write(std::as_bytes(std::span(piece))) && written;
      pieces += piece;
    }
    if (data[4 + data[3]] % 2 == 0) finished = file.finish();
  }
  if (anyTemporary(dir)) __builtin_trap();
  if (!finished) {
    // Given up or refused: everything as it was, a file written in place left empty at most.
    const auto after = snapshot(dir);
    for (const auto& [name, what] : before) {
      const auto found = after.find(name);
      const std::string emptied = what.substr(0, what.find(' ')) + " ";
      if (found == after.end() || (found->second != what && found->second != emptied)) __builtin_trap();
    }
    if (after.size() != before.size()) __builtin_trap();
  } else if (path.find("/dev/") == std::string::npos && data[1] % 10 != 8) {
    const std::string got = contents(path);
    if (got != pieces) __builtin_trap();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & (S_ISUID | S_ISGID)) != 0) __builtin_trap();
  }
  fs::remove_all(dir);
  return 0;
}
