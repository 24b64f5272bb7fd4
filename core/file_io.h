#pragma once
// The few ways this system touches files by descriptor: an owner that closes a descriptor once,
// positioned reads and writes that go on after a short count, a reader for the small files a
// program is configured by, and a write that no reader ever sees half done.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace paydemo {

// Owns a descriptor and closes it when it goes. Closing never changes errno, so that an error
// path may let the owner go before it reports strerror(errno).
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held, if any, and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now: 0, or the errno of a close that failed, which for a file just written can be the
  // first word of a write that did not land (NFS, a full quota).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `data` at `offset`; false with errno set when a write fails.
bool WriteAt(int fd, std::string_view data, std::int64_t offset);

// Up to `size` bytes from `offset`, fewer at the end of the file; false with errno set when a
// read fails.
bool ReadAt(int fd, std::int64_t offset, std::size_t size, std::string& out);

struct SmallFile {
  enum class Status {
    kRead,
    kMissing,     // there is no such file
    kUnreadable,  // it could not be opened, examined or read
    kNotAFile,    // a folder, a FIFO, a device or a socket
    kTooLarge,
  };
  Status status = Status::kRead;
  std::string text;
  mode_t mode = 0;
  std::string error;  // "" when read; else why not, phrased to follow the file's name
};

enum class Symlinks { kFollow, kRefuse };

// Reads a whole file of at most `limit` bytes. It is opened without blocking and checked before
// anything is read, so that a FIFO, a device or a folder is refused instead of waited on; the
// descriptor that was checked is the one read from. With Symlinks::kFollow a link counts as its
// target; with kRefuse a link is unreadable.
SmallFile ReadSmallFile(const std::string& path, std::size_t limit,
                        Symlinks links = Symlinks::kFollow);

// Writes `content` to PATH.new in the same folder, with `mode` from its first byte, syncs it and
// renames it over `path`: a reader sees the old file or the new one, never half of either, and a
// crash leaves at most PATH.new behind, which the next write replaces. A link at PATH.new is never
// followed. "" when done; else the reason, naming the file.
[[nodiscard]] std::string WriteFileAtomically(const std::string& path, std::string_view content,
                                              mode_t mode = 0600);

}  // namespace paydemo
