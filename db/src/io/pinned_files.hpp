#pragma once

// PinnedDatabaseFiles: the bytes of a database directory as they stood at one moment, held by
// open descriptors so that they can be copied later while the database keeps changing.
//
// The database only ever appends to its log and segment files (a torn tail is cut at open, never
// while it runs) and replaces every other file, and a compacted segments directory, by rename. A
// descriptor opened on a file therefore reads the same first `length` bytes for as long as it is
// held, whatever checkpoints, log cuts and compactions do to the names meanwhile: holding it pins
// those bytes without stopping anything.
//
// Nothing here knows a record format: the pinned bytes are the files' prefixes, exactly what a
// crash at the moment of pin() would have left on a disk that had written everything handed to
// the kernel (copy_database, engine/database_copy.hpp, writes them out as a database).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/result.hpp"
#include "io/file.hpp"
#include "io/layout.hpp"

namespace tessaradb {

class PinnedDatabaseFiles {
 public:
  // Opens every file of the database in `layout` (DatabaseLayout::database_files that exist and
  // every segment file) and notes its length. The caller must keep writers out for the duration
  // (the store's writer lock), so that the lengths end on record boundaries and describe one
  // state. A failure to list, open or measure a file is returned as it came.
  static Result<PinnedDatabaseFiles, IoError> pin(const DatabaseLayout& layout, FileSystem& fs);

  PinnedDatabaseFiles(PinnedDatabaseFiles&&) noexcept = default;
  PinnedDatabaseFiles& operator=(PinnedDatabaseFiles&&) noexcept = default;

  // One pinned file: its name inside the database directory, the descriptor that holds it, and
  // the length it had at the pin.
  struct PinnedFile {
    std::filesystem::path relative;
    std::unique_ptr<ReadableFile> file;
    std::uint64_t length = 0;
  };

  // The pinned files, in the order of DatabaseLayout::database_files, then the segment files by
  // name. Reads need no lock: they go through the pinned descriptors only.
  const std::vector<PinnedFile>& files() const { return files_; }

  // The sum of the pinned lengths.
  std::uint64_t bytes() const;

 private:
  PinnedDatabaseFiles() = default;

  // Opens `path` (inside `directory`) and notes its length; a missing file is skipped.
  Result<void, IoError> pin_file(const std::filesystem::path& directory,
                                 const std::filesystem::path& path, FileSystem& fs);

  std::vector<PinnedFile> files_;
};

// Whether `destination` can receive a copy: it is missing (then it is created with its parents,
// and the result is true) or an empty directory (false). An existing file is EEXIST and a
// directory with entries is ENOTEMPTY, both with the context "back up into <destination>".
Result<bool, IoError> prepare_copy_destination(const std::filesystem::path& destination,
                                               FileSystem& fs);

}  // namespace tessaradb
