/*
 * Wraps POSIX descriptor calls so that interrupted and short transfers are finished here and
 * failures reach the caller as errno or as text. WriteAt and ReadAt loop over positioned calls,
 * which leave the descriptor's own file position alone. ReadSmallFile and WriteFileAtomically
 * build on them, with a FileDescriptor that closes on every return path.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace paydemo {

namespace {

std::string Reason(int error) { return std::strerror(error); }

std::string SizeText(std::size_t bytes) {
  return bytes >= 1024 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

void FileDescriptor::reset(int fd) noexcept {
  // Handing in the number already held must not close it, or the object would keep a dead
  // descriptor.
  if (fd_ >= 0 && fd_ != fd) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int FileDescriptor::close() noexcept {
  if (fd_ < 0) return 0;
  // Not retried on EINTR: Linux has released the descriptor by then, and another thread may
  // already hold the same number.
  const int result = ::close(release());
  return result == 0 ? 0 : errno;
}

bool WriteAt(int fd, std::string_view data, std::int64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // nothing taken and nothing said: it would never end otherwise
      return false;
    }
    // After a short write of 4 out of 10 bytes, the 6 left go out at offset + 4 on the next turn.
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

bool ReadAt(int fd, std::int64_t offset, std::size_t size, std::string& out) {
  // Sized up front so that pread can fill it in place; the part past the end of the file is cut
  // off below.
  out.assign(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n =
        ::pread(fd, out.data() + got, size - got, offset + static_cast<std::int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

SmallFile ReadSmallFile(const std::string& path, std::size_t limit, Symlinks links) {
  SmallFile file;
  const auto fail = [&](SmallFile::Status status, std::string why) {
    file.status = status;
    file.error = std::move(why);
    // Partly read or oversized text is dropped, so a failed result carries only its status, its
    // reason and perhaps the mode.
    file.text.clear();
    return file;
  };
  const auto unreadable = [&] {
    return fail(SmallFile::Status::kUnreadable, "cannot be read (" + Reason(errno) + ")");
  };
  const int noFollow = links == Symlinks::kRefuse ? O_NOFOLLOW : 0;
  const FileDescriptor fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | noFollow));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      return fail(SmallFile::Status::kMissing, "cannot be read (" + Reason(errno) + ")");
    }
    return unreadable();
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unreadable();
  if (S_ISDIR(info.st_mode)) return fail(SmallFile::Status::kNotAFile, "is a folder, not a file");
  if (!S_ISREG(info.st_mode)) return fail(SmallFile::Status::kNotAFile, "is not a regular file");
  file.mode = info.st_mode;
  const std::string tooLarge = "is larger than " + SizeText(limit);
  // An early refusal that spares the read; a file of exactly `limit` bytes passes.
  if (static_cast<std::uintmax_t>(info.st_size) > limit) {
    return fail(SmallFile::Status::kTooLarge, tooLarge);
  }
  // The file may grow after fstat: read one byte past the limit to notice.
  if (!ReadAt(fd.get(), 0, limit + 1, file.text)) return unreadable();
  if (file.text.size() > limit) return fail(SmallFile::Status::kTooLarge, tooLarge);
  return file;
}

std::string WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  // O_EXCL refuses a name that came back after the unlink, so the descriptor is of a file created
  // here.
  FileDescriptor fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return "cannot create " + temp + ": " + Reason(errno);
  // Each step below runs only if the ones before it succeeded, so `path` is replaced only after
  // the content is synced and closed.
  std::string error;
  // The umask may have taken bits that `mode` asks for.
  if (::fchmod(fd.get(), mode) != 0) {
    error = "cannot set the mode of " + temp + ": " + Reason(errno);
  } else if (!WriteAt(fd.get(), content, 0) || ::fsync(fd.get()) != 0) {
    error = "cannot write " + temp + ": " + Reason(errno);
  } else if (const int closed = fd.close(); closed != 0) {
    error = "cannot write " + temp + ": " + Reason(closed);
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + temp + " to " + path + ": " + Reason(errno);
  }
  // No step before a successful rename touches `path`, so after a failure only the temporary file
  // needs removing.
  if (!error.empty()) ::unlink(temp.c_str());
  return error;
}

}  // namespace paydemo
