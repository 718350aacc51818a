/*
 * Implements the file layer on POSIX. Readable files read at explicit offsets, and writable files
 * append, sync, truncate and copy byte ranges, using kernel-side copies when the source is also a
 * POSIX file. One process-wide file system object opens files and manages paths and directories.
 * durable_rewrite replaces a file by writing a temporary file, then syncing, closing, renaming and
 * syncing the directory, in that order. Every OS failure becomes an IoError carrying errno plus
 * the operation and path, and interrupted calls (EINTR) are retried.
 */
#include "io/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace tessaradb {

// A code of 0 means no OS error, as in source_ended, so the context alone is the message;
// otherwise it reads like "open /x: <strerror text> (os error N)".
std::string IoError::message() const {
  if (code == 0) return context;
  return context + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
}

// ENOTDIR counts as absent because a path whose parent component is a plain file cannot exist.
bool IoError::is_not_found() const { return code == ENOENT || code == ENOTDIR; }

// Drops page cache behind a file being written, in steps, always keeping the last kKeptBytes of
// synced data cached; released_ is where the next drop starts.
void SyncedPageRelease::after_sync(WritableFile& file, const std::filesystem::path& path,
                                   std::uint64_t synced) {
  // A path change or a synced size below released_ means the remembered position no longer
  // applies, so tracking restarts at byte 0.
  if (path != path_ || synced < released_) {  // another file, or this one was rewritten
    path_ = path;
    released_ = 0;
  }
  // Batching: nothing happens until at least kStepBytes lie beyond the kept tail. From released_ =
  // 0, the first drop comes when synced reaches kKeptBytes + kStepBytes and covers [0, synced -
  // kKeptBytes).
  if (synced < released_ + kKeptBytes + kStepBytes) return;
  const std::uint64_t end = synced - kKeptBytes;
  file.drop_cached(released_, end - released_);
  released_ = end;
}

namespace {

// Large enough that a copy through this process runs at the disk's pace, not the system calls'.
constexpr std::size_t kCopyPieceBytes = std::size_t{1} << 20;

// Code 0 keeps strerror out of the message; this is a short source, not an OS failure.
IoError source_ended(std::uint64_t at, std::uint64_t end) {
  return IoError{0, "copy: the source ended at byte " + std::to_string(at) + ", before byte " +
                        std::to_string(end)};
}

}  // namespace

// Portable copy through a buffer, used directly for non-POSIX sources and as the last fallback of
// the POSIX override.
Result<void, IoError> WritableFile::append_range(ReadableFile& source, std::uint64_t offset,
                                                 std::uint64_t length) {
  const std::uint64_t end = offset + length;
  // The buffer is sized min(length, 1 MiB), so a 4 KiB copy allocates 4 KiB; with a length of 0 it
  // is empty and the loop never runs.
  std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyPieceBytes)));
  while (offset < end) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - offset));
    // read_at returns fewer bytes than asked only at end of file; a 0 means the source is shorter
    // than the range and must stop the loop, which would otherwise spin.
    auto got = source.read_at(offset, std::span(buffer.data(), want));
    if (!got) return std::move(got).error();
    if (*got == 0) return source_ended(offset, end);
    if (auto written = append(std::span(buffer.data(), *got)); !written) return written;
    offset += *got;
  }
  return {};
}

namespace {

// The one place where errno becomes an IoError.
IoError posix_error(const std::string& operation, const std::filesystem::path& path) {
  // A braced initializer is evaluated left to right, so errno is read before the string building,
  // which may allocate and touch errno.
  return IoError{errno, operation + " " + path.string()};
}

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixReadableFile() override { ::close(fd_); }

  // pread leaves the descriptor's file position alone, so reads at different offsets never disturb
  // each other. The loop fills out completely unless end of file comes first.
  Result<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::byte> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return posix_error("read", path_);
      }
      // End of file: the partial count is returned, not an error.
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  Result<std::uint64_t, IoError> size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return posix_error("stat", path_);
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Exposed so PosixWritableFile can pass it to copy_file_range and sendfile.
  int descriptor() const { return fd_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

// The errors of copy_file_range(2) that mean "not between these two files" (another file
// system on an older kernel, a file system without it, an O_APPEND target) rather than a
// failed copy: the copy goes on another way.
bool copy_range_unsupported(int code) {
  return code == EXDEV || code == EINVAL || code == ENOSYS || code == EOPNOTSUPP ||
         code == EBADF;
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // fd_ is -1 after close(), so the destructor closes only a file never closed explicitly, and it
  // ignores errors.
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // write may take fewer bytes than offered, so the loop resumes from done until every byte is
  // written.
  Result<void, IoError> append(std::span<const std::byte> bytes) override {
    if (fd_ < 0) return closed("write");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return posix_error("write", path_);
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<void, IoError> sync() override {
    if (fd_ < 0) return closed("sync");
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return posix_error("sync", path_);
    }
    return {};
  }

  Result<void, IoError> truncate(std::uint64_t length) override {
    if (fd_ < 0) return closed("truncate");
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return posix_error("truncate", path_);
    }
    return {};
  }

  Result<std::uint64_t, IoError> size() override {
    if (fd_ < 0) return closed("stat");
    struct stat st;
    if (::fstat(fd_, &st) != 0) return posix_error("stat", path_);
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Copies inside the kernel when the source is a PosixReadableFile. It tries copy_file_range,
  // then sendfile once that is unsupported, then the buffered copy for whatever range is left.
  Result<void, IoError> append_range(ReadableFile& source, std::uint64_t offset,
                                     std::uint64_t length) override {
    if (fd_ < 0) return closed("write");
    auto* posix = dynamic_cast<PosixReadableFile*>(&source);
    if (posix == nullptr) return WritableFile::append_range(source, offset, length);
    // One call moves at most this much, whatever the kernel's own limit.
    constexpr std::uint64_t kMostPerCall = std::uint64_t{1} << 30;
    const std::uint64_t end = offset + length;
    bool copy_range = true;
    while (offset < end) {
      const auto want = static_cast<std::size_t>(std::min(end - offset, kMostPerCall));
      ssize_t n;
      if (copy_range) {
        // The source offset goes in by pointer to a local, so the source descriptor's position is
        // untouched. The target offset is nullptr, so data lands at fd_'s position, the end for
        // O_APPEND files.
        loff_t from = static_cast<loff_t>(offset);
        n = ::copy_file_range(posix->descriptor(), &from, fd_, nullptr, want, 0);
        if (n < 0 && copy_range_unsupported(errno)) {
          copy_range = false;
          // The failed call copied nothing, so the same chunk is retried with sendfile.
          continue;
        }
      } else {
        off_t from = static_cast<off_t>(offset);
        n = ::sendfile(fd_, posix->descriptor(), &from, want);
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
          return WritableFile::append_range(source, offset, end - offset);
        }
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return posix_error("copy into", path_);
      }
      // A zero return means the source ran out before end; stopping here avoids an endless loop.
      if (n == 0) return source_ended(offset, end);
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // Best effort: the fadvise result is ignored, and this never fails.
  void drop_cached(std::uint64_t offset, std::uint64_t length) noexcept override {
    if (fd_ < 0 || length == 0) return;  // a length of 0 would mean "to the end"
    (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                          POSIX_FADV_DONTNEED);
  }

  Result<void, IoError> close() override {
    if (fd_ < 0) return closed("close");
    // fd_ becomes -1 before the system call, so every later call gets the closed() error instead
    // of touching a reused descriptor number.
    const int fd = std::exchange(fd_, -1);
    // The descriptor is released even when close reports an error; retrying could close another.
    if (::close(fd) != 0 && errno != EINTR) return posix_error("close", path_);
    return {};
  }

 private:
  // Uses EBADF, the code the OS gives for a closed descriptor.
  IoError closed(const std::string& operation) const {
    return IoError{EBADF, operation + " " + path_.string()};
  }

  int fd_;
  std::filesystem::path path_;
};

// O_CLOEXEC is always added so child processes do not inherit descriptors; mode 0666, reduced by
// the umask, matters only with O_CREAT.
int open_retrying(const std::filesystem::path& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

class PosixFileSystem final : public FileSystem {
 public:
  bool allows_concurrent_calls() const override { return true; }

  Result<std::unique_ptr<ReadableFile>, IoError> open_readable(
      const std::filesystem::path& path) override {
    const int fd = open_retrying(path, O_RDONLY);
    if (fd < 0) return posix_error("open", path);
    return std::unique_ptr<ReadableFile>(std::make_unique<PosixReadableFile>(fd, path));
  }

  Result<std::unique_ptr<WritableFile>, IoError> open_writable(const std::filesystem::path& path,
                                                               WriteMode mode) override {
    int flags = O_WRONLY;
    switch (mode) {
      case WriteMode::Append: flags |= O_CREAT | O_APPEND; break;
      case WriteMode::Truncate: flags |= O_CREAT | O_TRUNC; break;
      // Without O_CREAT, opening a missing file fails with ENOENT.
      case WriteMode::Existing: flags |= O_APPEND; break;
    }
    const int fd = open_retrying(path, flags);
    if (fd < 0) return posix_error("open", path);
    return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(fd, path));
  }

  Result<bool, IoError> exists(const std::filesystem::path& path) override {
    struct stat st;
    // stat follows symbolic links, so a dangling link reports false.
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return posix_error("stat", path);
  }

  Result<bool, IoError> is_regular_file(const std::filesystem::path& path) override {
    struct stat st;
    // lstat does not follow links, so a link to a regular file reports false.
    if (::lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return posix_error("lstat", path);
  }

  Result<std::uint64_t, IoError> file_size(const std::filesystem::path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return posix_error("stat", path);
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<void, IoError> rename(const std::filesystem::path& from,
                               const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return posix_error("rename " + from.string() + " to", to);
    }
    return {};
  }

  // Creates parents first, recursively: for "a/b/c" with only "a" present, the recursion reaches
  // "a", finds it, then makes "a/b" and "a/b/c". An existing non-directory gives EEXIST.
  Result<void, IoError> create_directories(const std::filesystem::path& path) override {
    if (path.empty()) return {};
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return IoError{EEXIST, "create directory " + path.string()};
    }
    if (errno != ENOENT) return posix_error("stat", path);
    const std::filesystem::path parent = path.parent_path();
    // parent != path ends the recursion at a root, whose parent is itself.
    if (!parent.empty() && parent != path) {
      if (auto made = create_directories(parent); !made) return made;
    }
    // EEXIST is accepted because another caller may create the directory between the stat and the
    // mkdir.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
      return posix_error("create directory", path);
    }
    return {};
  }

  Result<void, IoError> remove_all(const std::filesystem::path& path) override {
    struct stat st;
    // lstat means a link to a directory is unlinked, not descended into; a missing path counts as
    // removed.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return posix_error("stat", path);
    }
    if (S_ISDIR(st.st_mode)) {
      auto names = list_directory(path);
      if (!names) return std::move(names).error();
      for (const std::string& name : *names) {
        if (auto removed = remove_all(path / name); !removed) return removed;
      }
      if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return posix_error("remove", path);
      return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return posix_error("remove", path);
    return {};
  }

  Result<std::vector<std::string>, IoError> list_directory(
      const std::filesystem::path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return posix_error("list directory", path);
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on error; only a changed errno tells them apart.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) {
          // The error is built before closedir, which could change errno.
          IoError error = posix_error("list directory", path);
          ::closedir(dir);
          return error;
        }
        break;
      }
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
  }

  Result<void, IoError> sync_directory(const std::filesystem::path& path) override {
    // O_DIRECTORY makes the open fail when the path is not a directory.
    const int fd = open_retrying(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return posix_error("open directory", path);
    int rc;
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    // A file system that cannot sync directories has nothing more to make durable.
    IoError error;
    const bool failed = rc != 0 && errno != EINVAL;
    // The error is captured before close, which could overwrite errno.
    if (failed) error = posix_error("sync directory", path);
    ::close(fd);
    if (failed) return error;
    return {};
  }
};

}  // namespace

FileSystem& default_file_system() {
  static PosixFileSystem* const fs = new PosixFileSystem();  // never destroyed: used at exit
  return *fs;
}

// A bare file name such as "x.db" gives ".", so the directory can still be opened and synced.
std::filesystem::path parent_directory(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// "a/b/" has an empty filename and becomes "a/b"; "a/b" is returned unchanged.
std::filesystem::path without_trailing_separator(const std::filesystem::path& dir) {
  return dir.has_filename() || !dir.has_parent_path() ? dir : dir.parent_path();
}

// Works on a copy; for example, "x.tmp" with extension ".log" gives "x.log".
std::filesystem::path replace_extension(const std::filesystem::path& path,
                                        const std::string& extension) {
  std::filesystem::path result = path;
  result.replace_extension(extension);
  return result;
}

// Until the rename, target is untouched, and a failed step may leave temp behind. fill writes the
// whole content to the open file and must not close it.
Result<void, IoError> durable_rewrite(FileSystem& fs, const std::filesystem::path& target,
                                      const std::filesystem::path& temp, const FileFiller& fill) {
  // Truncate discards any temp file left by an earlier failed attempt.
  auto file = fs.open_writable(temp, WriteMode::Truncate);
  if (!file) return std::move(file).error();
  if (auto filled = fill(**file); !filled) return filled;
  // The bytes must be on disk before the new name can point at them: otherwise a crash after
  // the rename could leave `target` empty or partial.
  if (auto synced = (*file)->sync(); !synced) return synced;
  // Close errors are reported, because close can surface a failed write.
  if (auto closed = (*file)->close(); !closed) return closed;
  if (auto renamed = fs.rename(temp, target); !renamed) return renamed;
  // Sync the directory too: otherwise a crash can bring back the old name. The rename has
  // happened either way, so a failure here is not reported as a failed rewrite.
  (void)fs.sync_directory(parent_directory(target));
  return {};
}

Result<void, IoError> durable_rewrite(FileSystem& fs, const std::filesystem::path& target,
                                      const std::filesystem::path& temp,
                                      std::span<const std::byte> bytes) {
  // The lambda holds only a view, so bytes must stay valid for the call, which finishes before
  // durable_rewrite returns.
  return durable_rewrite(fs, target, temp,
                         [bytes](WritableFile& file) { return file.append(bytes); });
}

}  // namespace tessaradb
