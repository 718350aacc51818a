/*
 * Opens and measures the files that make up a database so their bytes can be copied later, and
 * checks that a copy destination is usable. pin walks the top-level database files, then the
 * segment files in sorted name order, each through pin_file. pin_file skips a missing file and
 * ends the whole pin on any other failure.
 */
#include "io/pinned_files.hpp"

#include <algorithm>
#include <cerrno>

namespace tessaradb {
namespace {

IoError destination_error(int code, const std::filesystem::path& destination) {
  return IoError{code, "back up into " + destination.string()};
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
  // Without a segments directory, the pin holds only the top-level files.
  auto has_segments = fs.exists(layout.segments());
  if (!has_segments) return std::move(has_segments).error();
  if (!*has_segments) return pinned;
  auto names = fs.list_directory(layout.segments());
  if (!names) return std::move(names).error();
  // Sorting gives files() a stable order; it is by text, so "1234567.seg" comes before
  // "999999.seg".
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
  // Measured now through the new descriptor, so later appends do not change the recorded length.
  auto length = (*file)->size();
  if (!length) return std::move(length).error();
  // The relative name, e.g. "segments/000000.seg", lets a copy recreate the same layout under
  // another directory.
  files_.push_back(PinnedFile{path.lexically_relative(directory), std::move(*file), *length});
  return {};
}

std::uint64_t PinnedDatabaseFiles::bytes() const {
  std::uint64_t total = 0;
  for (const PinnedFile& pinned : files_) total += pinned.length;
  return total;
}

Result<bool, IoError> prepare_copy_destination(const std::filesystem::path& destination,
                                               FileSystem& fs) {
  auto exists = fs.exists(destination);
  if (!exists) return std::move(exists).error();
  if (!*exists) {
    if (auto made = fs.create_directories(destination); !made) return std::move(made).error();
    return true;
  }
  auto names = fs.list_directory(destination);
  if (!names) {
    // Listing a regular file fails with ENOTDIR; that case is reported as EEXIST because the
    // destination is taken by a file.
    if (names.error().code == ENOTDIR) return destination_error(EEXIST, destination);
    return std::move(names).error();
  }
  if (!names->empty()) return destination_error(ENOTEMPTY, destination);
  // False means the directory already existed and was empty.
  return false;
}

}  // namespace tessaradb
