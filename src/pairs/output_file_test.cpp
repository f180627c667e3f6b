#include "pairs/output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantera {
namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public testing::Test {
 protected:
  ReplaceFileTest() {
    std::string pattern = (fs::temp_directory_path() / "vantera-out-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~ReplaceFileTest() override { fs::remove_all(dir_); }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::byte> bytes_ = std::vector<std::byte>(192, std::byte{0x5a});

 private:
  fs::path dir_;
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ReplaceFileTest, CreatesTheFileWithExactlyTheBytes) {
  ASSERT_TRUE(replaceFile(file("out.raw"), bytes_));
  EXPECT_EQ(contents(file("out.raw")), std::string(192, 'Z'));
  EXPECT_EQ(entries(), std::vector<std::string>{"out.raw"});
}

TEST_F(ReplaceFileTest, ReplacesALongerFileWhole) {
  std::ofstream(file("out.raw")) << std::string(1000, 'x');
  ASSERT_TRUE(replaceFile(file("out.raw"), bytes_));
  EXPECT_EQ(contents(file("out.raw")), std::string(192, 'Z'));
}

TEST_F(ReplaceFileTest, WritesAnEmptyFile) {
  std::ofstream(file("out.raw")) << "old";
  ASSERT_TRUE(replaceFile(file("out.raw"), {}));
  EXPECT_EQ(fs::file_size(file("out.raw")), 0u);
}

TEST_F(ReplaceFileTest, GivesTheNewFileTheUsualPermissions) {
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(replaceFile(file("out.raw"), bytes_));
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(file("out.raw").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(ReplaceFileTest, RefusesAMissingFolder) {
  EXPECT_FALSE(replaceFile(file("missing/out.raw"), bytes_));
  EXPECT_TRUE(entries().empty());
}

TEST_F(ReplaceFileTest, RefusesAFolderAndLeavesIt) {
  fs::create_directory(file("out.raw"));
  EXPECT_FALSE(replaceFile(file("out.raw"), bytes_));
  EXPECT_TRUE(fs::is_directory(file("out.raw")));
  EXPECT_EQ(entries(), std::vector<std::string>{"out.raw"});
}

TEST_F(ReplaceFileTest, RefusesPathsThatNameNoFile) {
  EXPECT_FALSE(replaceFile("", bytes_));
  EXPECT_FALSE(replaceFile(file("") + "/", bytes_));
  EXPECT_FALSE(replaceFile(file("cut") + std::string(1, '\0') + "off", bytes_));
  EXPECT_TRUE(entries().empty());
}

TEST_F(ReplaceFileTest, NeverReplacesADevice) {
  EXPECT_FALSE(replaceFile("/dev/full", bytes_));
  EXPECT_FALSE(replaceFile("/dev/null", bytes_));
  struct stat info {};
  ASSERT_EQ(::stat("/dev/full", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST_F(ReplaceFileTest, RefusesAFolderWithoutWritePermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::create_directory(file("locked"));
  fs::permissions(file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(replaceFile(file("locked/out.raw"), bytes_));
  fs::permissions(file("locked"), fs::perms::owner_all);
}

// A write that stops part-way (here at a file size limit, as on a full device) leaves the old
// file as it was and no temporary behind.
TEST_F(ReplaceFileTest, KeepsTheOldFileWhenAWriteFails) {
  std::ofstream(file("out.raw")) << "old frames";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool replaced = replaceFile(file("out.raw"), bytes_);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(contents(file("out.raw")), "old frames");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.raw"});
}

TEST_F(ReplaceFileTest, ResolvesARelativePathFromTheWorkingDirectory) {
  const auto previous = fs::current_path();
  fs::current_path(file(""));
  const bool replaced = replaceFile("relative.raw", bytes_);
  fs::current_path(previous);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(fs::file_size(file("relative.raw")), 192u);
}

}  // namespace
}  // namespace vantera
