#include "pairs/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

// Devices are written, never replaced: a full one refuses the bytes, and both stay devices.
TEST_F(ReplaceFileTest, WritesIntoADeviceInPlace) {
  EXPECT_TRUE(replaceFile("/dev/null", bytes_));
  EXPECT_FALSE(replaceFile("/dev/full", bytes_));
  for (const char* device : {"/dev/null", "/dev/full"}) {
    struct stat info {};
    ASSERT_EQ(::stat(device, &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << device;
  }
}

TEST_F(ReplaceFileTest, WritesIntoANamedPipeForItsReader) {
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = contents(file("pipe")); });
  const bool written = replaceFile(file("pipe"), bytes_);
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received, std::string(192, 'Z'));
  EXPECT_TRUE(fs::is_fifo(file("pipe")));
  EXPECT_EQ(entries(), std::vector<std::string>{"pipe"});
}

// The file that permissions and owner belong to is the one replaced: it keeps them.
class KeptModeTest : public ReplaceFileTest, public testing::WithParamInterface<mode_t> {};

TEST_P(KeptModeTest, ReplacementKeepsTheMode) {
  std::ofstream(file("out.raw")) << "old";
  ASSERT_EQ(::chmod(file("out.raw").c_str(), GetParam()), 0);
  ASSERT_TRUE(replaceFile(file("out.raw"), bytes_));
  struct stat info {};
  ASSERT_EQ(::stat(file("out.raw").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, GetParam());
  EXPECT_EQ(contents(file("out.raw")), std::string(192, 'Z'));
  EXPECT_EQ(entries(), std::vector<std::string>{"out.raw"});
}

INSTANTIATE_TEST_SUITE_P(Modes, KeptModeTest, testing::Values(0600, 0640, 0755, 0664),
                         [](const auto& tested) { return "Mode" + std::to_string(tested.param); });

// A replacement never keeps the set-user-ID and set-group-ID bits of the file it replaces.
struct PrivilegeCase {
  mode_t before;
  mode_t after;
};
class DroppedPrivilegeTest : public ReplaceFileTest, public testing::WithParamInterface<PrivilegeCase> {};
TEST_P(DroppedPrivilegeTest, ReplacementClearsSetIdBits) {
  std::ofstream(file("out.raw")) << "old";
  ASSERT_EQ(::chmod(file("out.raw").c_str(), GetParam().before), 0);
  ASSERT_TRUE(replaceFile(file("out.raw"), bytes_));
  struct stat info {};
  ASSERT_EQ(::stat(file("out.raw").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, GetParam().after);
}
INSTANTIATE_TEST_SUITE_P(Modes, DroppedPrivilegeTest,
                         testing::Values(PrivilegeCase{04755, 0755}, PrivilegeCase{02775, 0775},
                                         PrivilegeCase{06711, 0711}),
                         [](const auto& tested) { return "Mode" + std::to_string(tested.param.before); });

// A link planted in a sticky folder that everybody may write (as /tmp) is followed only where the
// system's protected-link rule would: when it belongs to the folder's owner or to the user.
struct PlantedLinkCase {
  const char* name;
  uid_t folderOwner;  // 0: the user
  uid_t linkOwner;    // 0: the user
  bool targetExists;
  bool followed;
};
class PlantedLinkTest : public ReplaceFileTest, public testing::WithParamInterface<PlantedLinkCase> {};
TEST_P(PlantedLinkTest, FollowsOnlyWhereTheProtectedLinkRuleDoes) {
  const PlantedLinkCase& c = GetParam();
  fs::create_directory(file("shared"));
  ASSERT_EQ(::chmod(file("shared").c_str(), 01777), 0);
  const uid_t user = ::geteuid();
  const uid_t folderOwner = c.folderOwner == 0 ? user : c.folderOwner;
  const uid_t linkOwner = c.linkOwner == 0 ? user : c.linkOwner;
  if (c.targetExists) std::ofstream(file("victim.raw")) << "precious";
  ASSERT_EQ(::symlink(file("victim.raw").c_str(), file("shared/out.raw").c_str()), 0);
  if (::lchown(file("shared/out.raw").c_str(), linkOwner, gid_t(-1)) != 0 ||
      ::chown(file("shared").c_str(), folderOwner, gid_t(-1)) != 0) {
    GTEST_SKIP() << "links and folders of other users cannot be made here";
  }
  EXPECT_EQ(replaceFile(file("shared/out.raw"), bytes_), c.followed);
  EXPECT_TRUE(fs::is_symlink(file("shared/out.raw")));
  if (c.followed) {
    EXPECT_EQ(contents(file("victim.raw")), std::string(192, 'Z'));
  } else if (c.targetExists) {
    EXPECT_EQ(contents(file("victim.raw")), "precious");
  } else {
    EXPECT_FALSE(fs::exists(file("victim.raw")));
  }
}
INSTANTIATE_TEST_SUITE_P(Owners, PlantedLinkTest,
                         testing::Values(PlantedLinkCase{"OthersLink", 0, 4242, true, false},
                                         PlantedLinkCase{"OthersLinkToANewFile", 0, 4242, false, false},
                                         PlantedLinkCase{"OthersLinkInOthersFolder", 4343, 4242, true, false},
                                         PlantedLinkCase{"OwnLink", 4343, 0, true, true},
                                         PlantedLinkCase{"FolderOwnersLink", 4242, 4242, true, true}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// The same for a planted link to a folder on the way to the file.
TEST_F(ReplaceFileTest, RefusesAFolderLinkPlantedByAnotherUser) {
  fs::create_directory(file("shared"));
  fs::create_directory(file("elsewhere"));
  ASSERT_EQ(::chmod(file("shared").c_str(), 01777), 0);
  std::ofstream(file("elsewhere/out.raw")) << "precious";
  ASSERT_EQ(::symlink(file("elsewhere").c_str(), file("shared/folder").c_str()), 0);
  if (::lchown(file("shared/folder").c_str(), 4242, gid_t(-1)) != 0)
    GTEST_SKIP() << "no other user's links here";
  EXPECT_FALSE(replaceFile(file("shared/folder/out.raw"), bytes_));
  EXPECT_FALSE(replaceFile(file("shared/folder/new.raw"), bytes_));
  EXPECT_EQ(contents(file("elsewhere/out.raw")), "precious");
  EXPECT_FALSE(fs::exists(file("elsewhere/new.raw")));
  ASSERT_EQ(::lchown(file("shared/folder").c_str(), ::geteuid(), gid_t(-1)), 0);
  EXPECT_TRUE(replaceFile(file("shared/folder/out.raw"), bytes_));
  EXPECT_EQ(contents(file("elsewhere/out.raw")), std::string(192, 'Z'));
}

// Outside a sticky folder that others may write, a link of another user is followed as before.
TEST_F(ReplaceFileTest, FollowsAnotherUsersLinkInAPrivateFolder) {
  std::ofstream(file("victim.raw")) << "old";
  ASSERT_EQ(::symlink("victim.raw", file("out.raw").c_str()), 0);
  if (::lchown(file("out.raw").c_str(), 4242, gid_t(-1)) != 0) GTEST_SKIP() << "no other user's links here";
  ASSERT_TRUE(replaceFile(file("out.raw"), bytes_));
  EXPECT_EQ(contents(file("victim.raw")), std::string(192, 'Z'));
}

// A file given up before it is finished leaves the old one, and no new one where there was none.
TEST_F(ReplaceFileTest, AFileGivenUpLeavesNothing) {
  std::ofstream(file("out.raw")) << "old frames";
  {
    OutputFile replaced(file("out.raw"));
    ASSERT_TRUE(replaced.opened());
    ASSERT_TRUE(replaced.write(bytes_));
    OutputFile made(file("new.raw"));
    ASSERT_TRUE(made.opened());
    ASSERT_TRUE(made.write(bytes_));
    // Unfinished, the content has no name in the folder.
    EXPECT_EQ(entries(), std::vector<std::string>{"out.raw"});
  }
  EXPECT_EQ(contents(file("out.raw")), "old frames");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.raw"});
}

// Pieces written one after another make the file, which appears only once finished.
TEST_F(ReplaceFileTest, PiecesMakeTheFileOnceFinished) {
  OutputFile made(file("out.raw"));
  ASSERT_TRUE(made.opened());
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(made.write(bytes_));
  EXPECT_FALSE(fs::exists(file("out.raw")));
  ASSERT_TRUE(made.finish());
  EXPECT_EQ(contents(file("out.raw")), std::string(3 * 192, 'Z'));
  EXPECT_EQ(entries(), std::vector<std::string>{"out.raw"});
}

struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // link name, text it holds
  std::string target;                                      // where the bytes must land
  bool targetExists;
};

class ReplaceThroughLinkTest : public ReplaceFileTest, public testing::WithParamInterface<LinkCase> {};

// The link stays a link; the file it leads to is replaced (or made) with the bytes and, when it
// existed, keeps its mode.
TEST_P(ReplaceThroughLinkTest, ReplacesWhatTheLinkLeadsTo) {
  const LinkCase& c = GetParam();
  fs::create_directory(file("real"));
  if (c.targetExists) {
    std::ofstream(file(c.target)) << "old frames";
    ASSERT_EQ(::chmod(file(c.target).c_str(), 0600), 0);
  }
  for (const auto& [name, text] : c.links) ASSERT_EQ(::symlink(text.c_str(), file(name).c_str()), 0);
  ASSERT_TRUE(replaceFile(file("out.raw"), bytes_));
  for (const auto& link : c.links) EXPECT_TRUE(fs::is_symlink(file(link.first))) << link.first;
  EXPECT_EQ(contents(file(c.target)), std::string(192, 'Z'));
  if (c.targetExists) {
    struct stat info {};
    ASSERT_EQ(::stat(file(c.target).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  std::vector<std::string> inReal;
  for (const auto& entry : fs::directory_iterator(file("real"))) inReal.push_back(entry.path().filename());
  EXPECT_EQ(inReal, std::vector<std::string>{fs::path(c.target).filename()});
}

INSTANTIATE_TEST_SUITE_P(
    Links, ReplaceThroughLinkTest,
    testing::Values(LinkCase{"Relative", {{"out.raw", "real/frames.raw"}}, "real/frames.raw", true},
                    LinkCase{
                        "Chain", {{"out.raw", "hop"}, {"hop", "real/frames.raw"}}, "real/frames.raw", true},
                    LinkCase{"ToAFileStillToBeMade", {{"out.raw", "real/new.raw"}}, "real/new.raw", false}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(ReplaceFileTest, RefusesALinkLoop) {
  ASSERT_EQ(::symlink("out.raw", file("out.raw").c_str()), 0);
  EXPECT_FALSE(replaceFile(file("out.raw"), bytes_));
  EXPECT_EQ(entries(), std::vector<std::string>{"out.raw"});
}

// A folder in which nothing can be made: immutable where the file system and privileges allow
// (so that it binds the superuser too), otherwise without write permission.
class LockedFolder {
 public:
  explicit LockedFolder(std::string path) : path_(std::move(path)) {
    fs::create_directory(path_);
    std::ofstream(path_ + "/out.raw") << "old frames, longer than the new ones are long";
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    immutable_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                 (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) ::close(fd);
    if (!immutable_) fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  ~LockedFolder() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (immutable_ && fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
    fs::permissions(path_, fs::perms::owner_all);
  }
  // Whether making a file in it fails for this process.
  bool binds() const { return immutable_ || ::geteuid() != 0; }
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;

 private:
  std::string path_;
  bool immutable_ = false;
};

ino_t inode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A writable file in a folder that is not is written in place, as the host's own tools would.
TEST_F(ReplaceFileTest, WritesAFileInALockedFolderInPlace) {
  const LockedFolder locked(file("locked"));
  if (!locked.binds()) GTEST_SKIP() << "no folder here refuses new files to the superuser";
  const ino_t before = inode(file("locked/out.raw"));
  ASSERT_TRUE(replaceFile(file("locked/out.raw"), bytes_));
  EXPECT_EQ(contents(file("locked/out.raw")), std::string(192, 'Z'));
  EXPECT_EQ(inode(file("locked/out.raw")), before);
  EXPECT_FALSE(replaceFile(file("locked/new.raw"), bytes_));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file("locked"))) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"out.raw"});
}

TEST_F(ReplaceFileTest, RefusesAFileItMayNotWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  std::ofstream(file("out.raw")) << "kept";
  ASSERT_EQ(::chmod(file("out.raw").c_str(), 0444), 0);
  EXPECT_FALSE(replaceFile(file("out.raw"), bytes_));
  EXPECT_EQ(contents(file("out.raw")), "kept");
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

// The run is ended by `signal` half-way through writing `path`, in a child process; its status.
int endedWhileWriting(const std::string& path, int signal, bool ignored) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (ignored) std::signal(signal, SIG_IGN);
    const bool written = replaceFileWith(path, [signal](int fd) {
      if (::write(fd, "new fra", 7) != 7) return false;
      ::raise(signal);
      return ::write(fd, "mes", 3) == 3;
    });
    ::_exit(written ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

struct CancelCase {
  const char* name;
  int signal;
};

class CancelledWriteTest : public ReplaceFileTest, public testing::WithParamInterface<CancelCase> {};

// A host cancelling the task ends the run by the signal it sent, and leaves the old file whole
// and no temporary behind.
TEST_P(CancelledWriteTest, LeavesTheOldFileAndNoTemporary) {
  std::ofstream(file("out.raw")) << "old frames";
  const int status = endedWhileWriting(file("out.raw"), GetParam().signal, false);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), GetParam().signal);
  EXPECT_EQ(contents(file("out.raw")), "old frames");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.raw"});
}

// Written in place, the file cannot keep its old content; it is left empty, never cut short
// mid-way where it could pass for whole.
TEST_P(CancelledWriteTest, EmptiesAFileWrittenInPlace) {
  const LockedFolder locked(file("locked"));
  if (!locked.binds()) GTEST_SKIP() << "no folder here refuses new files to the superuser";
  const int status = endedWhileWriting(file("locked/out.raw"), GetParam().signal, false);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), GetParam().signal);
  EXPECT_EQ(contents(file("locked/out.raw")), "");
}

// A signal the host had the tool ignore does not stop the write.
TEST_P(CancelledWriteTest, IgnoredSignalLetsTheWriteFinish) {
  std::ofstream(file("out.raw")) << "old frames";
  const int status = endedWhileWriting(file("out.raw"), GetParam().signal, true);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contents(file("out.raw")), "new frames");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.raw"});
}

// Whatever ends the run half-way, a signal that cannot be caught or one with no handler of the
// tool's, or a file size limit, the old file stays whole and nothing else is left, nor any file
// where there was none.
struct KilledCase {
  const char* name;
  int signal;
  bool sizeLimit;  // a file size limit stops the write instead of `signal`
};
class KilledWriteTest : public ReplaceFileTest, public testing::WithParamInterface<KilledCase> {};
TEST_P(KilledWriteTest, LeavesNothingBehind) {
  std::ofstream(file("out.raw")) << "old frames";
  for (const std::string name : {"out.raw", "new.raw"}) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (GetParam().sizeLimit) {
        const rlimit limited{4000, 4000};
        ::setrlimit(RLIMIT_FSIZE, &limited);
      }
      const bool written = replaceFileWith(file(name), [](int fd) {
        const std::string piece(1000, 'n');
        if (::write(fd, piece.data(), piece.size()) != ssize_t(piece.size())) return false;
        if (!GetParam().sizeLimit) ::raise(GetParam().signal);
        for (int k = 0; k < 10; ++k) {
          if (::write(fd, piece.data(), piece.size()) != ssize_t(piece.size())) return false;
        }
        return true;
      });
      ::_exit(written ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), GetParam().signal);
    EXPECT_EQ(contents(file("out.raw")), "old frames");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.raw"});
  }
}
INSTANTIATE_TEST_SUITE_P(Endings, KilledWriteTest,
                         testing::Values(KilledCase{"Kill", SIGKILL, false},
                                         KilledCase{"Quit", SIGQUIT, false},
                                         KilledCase{"User", SIGUSR1, false},
                                         KilledCase{"Alarm", SIGALRM, false},
                                         KilledCase{"FileSizeLimit", SIGXFSZ, true}),
                         [](const auto& tested) { return std::string(tested.param.name); });

INSTANTIATE_TEST_SUITE_P(Signals, CancelledWriteTest,
                         testing::Values(CancelCase{"Interrupt", SIGINT}, CancelCase{"Terminate", SIGTERM},
                                         CancelCase{"HangUp", SIGHUP}, CancelCase{"Quit", SIGQUIT},
                                         CancelCase{"User", SIGUSR2}),
                         [](const auto& tested) { return std::string(tested.param.name); });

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
