#include "core/file_io.h"
#include "tests/support/scratch_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace paydemo {
namespace {

std::string Contents(const std::string& path) { return ReadSmallFile(path, 1024).text; }

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  testing::ScratchFolder scratch_{"paydemo-file-io-test"};
  const std::string dir_ = scratch_.path();
};

// A reader of the file sees the old text or the new, the mode is the one asked for whatever the
// umask, and nothing is written through a link planted where the temporary file goes.
TEST_F(FileIoTest, AnAtomicWriteReplacesTheFileWithItsModeAndLeavesNothingBeside) {
  const std::string path = dir_ + "/paydemo.ini", victim = dir_ + "/victim";
  std::ofstream(victim) << "untouched";
  std::filesystem::create_symlink(victim, path + ".new");
  std::ofstream(path) << "old";
  const mode_t umask = ::umask(0077);
  EXPECT_EQ(WriteFileAtomically(path, "private", 0600), "");
  EXPECT_EQ(WriteFileAtomically(dir_ + "/ca.pem", "public", 0644), "");
  ::umask(umask);

  EXPECT_EQ(Contents(path), "private");
  EXPECT_EQ(Contents(victim), "untouched");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/ca.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".new")));
}

TEST_F(FileIoTest, AFailedAtomicWriteSaysWhyAndLeavesTheOldFile) {
  const std::string missing = dir_ + "/no-such-folder/paydemo.ini";
  EXPECT_EQ(WriteFileAtomically(missing, "text"),
            "cannot create " + missing + ".new: " + std::strerror(ENOENT));

  // A folder in the way of the rename: the old one stays, and so does nothing else.
  const std::string taken = dir_ + "/taken";
  std::filesystem::create_directory(taken);
  std::ofstream(taken + "/inside") << "kept";
  const std::string error = WriteFileAtomically(taken, "text");
  EXPECT_EQ(error.rfind("cannot rename " + taken + ".new to " + taken + ": ", 0), 0u) << error;
  EXPECT_EQ(Contents(taken + "/inside"), "kept");
  EXPECT_FALSE(std::filesystem::exists(taken + ".new"));
}

TEST_F(FileIoTest, ASmallFileReadThroughALinkOnlyWhenLinksAreFollowed) {
  const std::string target = dir_ + "/target", link = dir_ + "/link";
  std::ofstream(target) << "text";
  std::filesystem::create_symlink(target, link);
  const SmallFile followed = ReadSmallFile(link, 64);
  EXPECT_EQ(followed.status, SmallFile::Status::kRead) << followed.error;
  EXPECT_EQ(followed.text, "text");
  const SmallFile refused = ReadSmallFile(link, 64, Symlinks::kRefuse);
  EXPECT_EQ(refused.status, SmallFile::Status::kUnreadable);
  EXPECT_EQ(refused.error, std::string("cannot be read (") + std::strerror(ELOOP) + ")");
  EXPECT_EQ(ReadSmallFile(target, 3).error, "is larger than 3 bytes");
  EXPECT_EQ(ReadSmallFile(dir_ + "/none", 64).status, SmallFile::Status::kMissing);
}

// An error path lets the owner go before it reports errno: closing must not change it.
TEST_F(FileIoTest, TheDescriptorOwnerClosesOnceAndKeepsErrno) {
  int raw = -1;
  {
    FileDescriptor owner(::open(dir_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(owner.valid());
    raw = owner.get();
    FileDescriptor moved(std::move(owner));
    EXPECT_FALSE(owner.valid());  // NOLINT(bugprone-use-after-move): a moved owner holds none
    EXPECT_EQ(moved.get(), raw);
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  FileDescriptor closed(::open(dir_.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(closed.close(), 0);
  EXPECT_FALSE(closed.valid());
  EXPECT_EQ(closed.close(), 0);
}

}  // namespace
}  // namespace paydemo
