#include "io/pinned_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace tessaradb {
namespace {

// Large enough that a copy runs at the disk's pace rather than the system calls'.
constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 20;

IoError destination_error(int code, const std::filesystem::path& destination) {
  return IoError{code, "back up into " + destination.string()};
}

// Writes the first `length` bytes of `source` into a new file at `target` and syncs it.
Result<void, IoError> copy_prefix(ReadableFile& source, std::uint64_t length,
                                  const std::filesystem::path& target, FileSystem& fs,
                                  std::vector<std::byte>& buffer) {
  auto out = fs.open_writable(target, WriteMode::Truncate);
  if (!out) return std::move(out).error();
  std::uint64_t offset = 0;
  while (offset < length) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
    auto got = source.read_at(offset, std::span(buffer.data(), want));
    if (!got) return std::move(got).error();
    // The pinned length was measured on this descriptor, and the file only grows: a short read
    // means the file was cut behind the database's back.
    if (*got == 0) return IoError{0, "copy into " + target.string() + ": the source ended early"};
    if (auto written = (*out)->append(std::span(buffer.data(), *got)); !written) return written;
    offset += *got;
  }
  if (auto synced = (*out)->sync(); !synced) return synced;
  return (*out)->close();
}

}  // namespace

Result<PinnedDatabaseFiles, IoError> PinnedDatabaseFiles::pin(const DatabaseLayout& layout,
                                                              FileSystem& fs) {
  PinnedDatabaseFiles pinned;
  for (const std::filesystem::path& path : layout.database_files()) {
    if (auto held = pinned.pin_file(layout.directory(), path, fs); !held) {
      return std::move(held).error();
    }
  }
  auto has_segments = fs.exists(layout.segments());
  if (!has_segments) return std::move(has_segments).error();
  if (!*has_segments) return pinned;
  auto names = fs.list_directory(layout.segments());
  if (!names) return std::move(names).error();
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    // Only segment files: anything else in the directory is not read by an open either.
    if (!parse_segment_file_name(name)) continue;
    if (auto held = pinned.pin_file(layout.directory(), layout.segments() / name, fs); !held) {
      return std::move(held).error();
    }
  }
  return pinned;
}

Result<void, IoError> PinnedDatabaseFiles::pin_file(const std::filesystem::path& directory,
                                                    const std::filesystem::path& path,
                                                    FileSystem& fs) {
  auto file = fs.open_readable(path);
  if (!file) {
    if (file.error().is_not_found()) return {};  // no checkpoint or graph saved yet
    return std::move(file).error();
  }
  auto length = (*file)->size();
  if (!length) return std::move(length).error();
  files_.push_back(PinnedFile{path.lexically_relative(directory), std::move(*file), *length});
  return {};
}

std::uint64_t PinnedDatabaseFiles::bytes() const {
  std::uint64_t total = 0;
  for (const PinnedFile& pinned : files_) total += pinned.length;
  return total;
}

Result<std::uint64_t, IoError> PinnedDatabaseFiles::copy_to(
    const std::filesystem::path& destination, FileSystem& fs) const {
  if (auto ready = prepare_copy_destination(destination, fs); !ready) return ready.error();
  std::vector<std::byte> buffer(kCopyChunkBytes);
  std::vector<std::filesystem::path> directories{destination};
  for (const PinnedFile& pinned : files_) {
    const std::filesystem::path target = destination / pinned.relative;
    const std::filesystem::path parent = target.parent_path();
    if (std::find(directories.begin(), directories.end(), parent) == directories.end()) {
      if (auto made = fs.create_directories(parent); !made) return made.error();
      directories.push_back(parent);
    }
    if (auto done = copy_prefix(*pinned.file, pinned.length, target, fs, buffer); !done) {
      return done.error();
    }
  }
  // Inner directories first, then the destination's own entry in its parent: each name is
  // durable before the name that leads to it.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    if (auto synced = fs.sync_directory(*it); !synced) return synced.error();
  }
  if (auto synced = fs.sync_directory(parent_directory(without_trailing_separator(destination)));
      !synced) {
    return synced.error();
  }
  return bytes();
}

Result<void, IoError> prepare_copy_destination(const std::filesystem::path& destination,
                                               FileSystem& fs) {
  auto exists = fs.exists(destination);
  if (!exists) return std::move(exists).error();
  if (!*exists) return fs.create_directories(destination);
  auto names = fs.list_directory(destination);
  if (!names) {
    if (names.error().code == ENOTDIR) return destination_error(EEXIST, destination);
    return std::move(names).error();
  }
  if (!names->empty()) return destination_error(ENOTEMPTY, destination);
  return {};
}

}  // namespace tessaradb
