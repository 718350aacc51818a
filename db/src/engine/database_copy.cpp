/*
 * Copies a database's pinned files into a destination directory, giving the copy the identity
 * passed in. copy_database runs a DatabaseCopy, whose run prepares the destination and then calls
 * write_all. write_all writes the decoded manifest with its identity replaced, copies every other
 * non-log file byte for byte, and builds the log last in a temporary file with a new header frame
 * in place of the old one. The directories are synced, and the temporary is renamed over the log
 * name. Any failure removes the partial copy, and success returns the number of bytes written.
 */
#include "engine/database_copy.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "io/layout.hpp"
#include "storage/wal.hpp"

namespace tessaradb {
namespace {

using PinnedFile = PinnedDatabaseFiles::PinnedFile;

IoError as_io(ManifestError error) {
  // A manifest error that wraps an IoError keeps it; any other kind becomes an IoError with code 0
  // carrying the error's message.
  if (auto* io = std::get_if<ManifestError::Io>(&error.kind)) return std::move(io->inner);
  return IoError{0, error.message()};
}

const PinnedFile* find(const PinnedDatabaseFiles& pinned, const std::filesystem::path& relative) {
  const auto& files = pinned.files();
  const auto it = std::find_if(files.begin(), files.end(),
                               [&](const PinnedFile& f) { return f.relative == relative; });
  // Linear search by relative path; nullptr when no pinned file matches.
  return it == files.end() ? nullptr : &*it;
}

// Writes `prefix`, then (with a `source`) its bytes from `offset` to its pinned length, into a
// new file at `target`, synced and closed.
Result<void, IoError> write_copy(FileSystem& fs, const std::filesystem::path& target,
                                 std::span<const std::byte> prefix, const PinnedFile* source,
                                 std::uint64_t offset) {
  auto out = fs.open_writable(target, WriteMode::Truncate);
  if (!out) return std::move(out).error();
  if (!prefix.empty()) {
    if (auto written = (*out)->append(prefix); !written) return written;
  }
  if (source != nullptr) {
    // Copies source->length - offset bytes, so offset must not exceed the pinned length; for the
    // log, offset is the old header's size, which drops that header.
    auto copied = (*out)->append_range(*source->file, offset, source->length - offset);
    if (!copied) return copied;
  }
  if (auto synced = (*out)->sync(); !synced) return synced;
  return (*out)->close();
}

class DatabaseCopy {
 public:
  DatabaseCopy(const PinnedDatabaseFiles& pinned, const std::filesystem::path& destination,
               FileSystem& fs, const DatabaseIdentity& identity)
      : pinned_(pinned), to_(destination), fs_(fs), identity_(identity) {}

  Result<std::uint64_t, IoError> run() {
    auto created = prepare_copy_destination(to_.directory(), fs_);
    if (!created) return std::move(created).error();
    // Remembered so that cleanup removes the destination directory itself only if this copy
    // created it.
    created_destination_ = *created;
    auto written = write_all();
    // Cleanup is best effort; the error from write_all is returned whatever cleanup achieves.
    if (!written) remove_partial_copy();
    return written;
  }

 private:
  Result<std::uint64_t, IoError> write_all() {
    const DatabaseLayout names;  // the relative names of the pinned files
    const PinnedFile* log = find(pinned_, names.log());
    LogHeaderFrame header;
    if (log != nullptr) {
      auto read = read_log_header_frame(*log->file, log->length);
      if (!read) return std::move(read).error();
      header = std::move(*read);
    }
    auto manifest = pinned_manifest(find(pinned_, names.manifest()));
    if (!manifest) return std::move(manifest).error();
    // The copy's log keeps the generation its manifest expects; a log that had no header gets
    // one, and the manifest records it.
    LogIdentity log_identity{identity_, 1};
    if (header.identity) {
      log_identity.generation = header.identity->generation;
    } else if (*manifest && (*manifest)->log_generation) {
      log_identity.generation = *(*manifest)->log_generation;
    }
    if (*manifest) {
      (*manifest)->database = identity_;
      if (!(*manifest)->log_generation) (*manifest)->log_generation = log_identity.generation;
      // The manifest is written before any other file.
      if (auto saved = write_manifest(to_.manifest(), **manifest, fs_); !saved) {
        return as_io(std::move(saved).error());
      }
    }

    std::uint64_t bytes = *manifest ? encode_manifest(**manifest).size() : 0;
    std::vector<std::filesystem::path> directories;
    for (const PinnedFile& pinned : pinned_.files()) {
      if (pinned.relative == names.manifest() || &pinned == log) continue;
      const std::filesystem::path target = to_.directory() / pinned.relative;
      const std::filesystem::path parent = target.parent_path();
      // Each distinct subdirectory is created once and kept so that it can be synced before the
      // log is renamed.
      if (parent != to_.directory() &&
          std::find(directories.begin(), directories.end(), parent) == directories.end()) {
        if (auto made = fs_.create_directories(parent); !made) return made.error();
        directories.push_back(parent);
      }
      if (auto done = write_copy(fs_, target, {}, &pinned, 0); !done) return done.error();
      bytes += pinned.length;
    }
    std::vector<std::byte> new_header;
    append_log_header_frame(log_identity, new_header);
    const std::filesystem::path log_temporary = log_rewrite_temporary_for(to_.log());
    // With no pinned log, source is nullptr and the temporary holds only the new header.
    if (auto done = write_copy(fs_, log_temporary, new_header, log, header.bytes); !done) {
      return done.error();
    }
    // Example: a 1000-byte log with a 40-byte header, rewritten with a 48-byte header, adds 48 +
    // 960 bytes.
    bytes += new_header.size() + (log ? log->length - header.bytes : 0);

    // Each name is durable before the name that leads to it, and the log's last of all.
    for (const std::filesystem::path& directory : directories) {
      if (auto synced = fs_.sync_directory(directory); !synced) return synced.error();
    }
    // The rename comes only after the subdirectories are durable, so the log name appears last.
    if (auto renamed = fs_.rename(log_temporary, to_.log()); !renamed) return renamed.error();
    if (auto synced = fs_.sync_directory(to_.directory()); !synced) return synced.error();
    const std::filesystem::path destination = without_trailing_separator(to_.directory());
    // Syncing the destination's parent makes the destination's own name durable.
    if (auto synced = fs_.sync_directory(parent_directory(destination)); !synced) {
      return synced.error();
    }
    return bytes;
  }

  // The pinned manifest, decoded; none when the directory has none.
  Result<std::optional<Manifest>, IoError> pinned_manifest(const PinnedFile* file) const {
    if (file == nullptr) return std::optional<Manifest>{};
    // Reads up to the pinned length, then shrinks the buffer to the bytes actually read before
    // decoding.
    std::vector<std::byte> bytes(static_cast<std::size_t>(file->length));
    auto got = file->file->read_at(0, bytes);
    if (!got) return std::move(got).error();
    bytes.resize(*got);
    auto decoded = decode_manifest(bytes, file->relative);
    if (!decoded) return as_io(std::move(decoded).error());
    return std::optional<Manifest>(std::move(*decoded));
  }

  // Best effort, the manifest last: while it stays, whatever else stays does not open.
  void remove_partial_copy() {
    auto names = fs_.list_directory(to_.directory());
    if (!names) return;
    const std::string manifest = to_.manifest().filename().string();
    bool removed_all = true;
    for (const std::string& name : *names) {
      // remove_all runs before the && test, so every entry is tried even after an earlier failure.
      if (name != manifest) removed_all = fs_.remove_all(to_.directory() / name) && removed_all;
    }
    if (!removed_all) return;
    // The manifest goes only once everything else is gone, and the directory goes only after the
    // manifest.
    if (!fs_.remove_all(to_.manifest())) return;
    if (created_destination_) (void)fs_.remove_all(to_.directory());
  }

  const PinnedDatabaseFiles& pinned_;
  const DatabaseLayout to_;
  FileSystem& fs_;
  const DatabaseIdentity identity_;
  bool created_destination_ = false;
};

}  // namespace

Result<std::uint64_t, IoError> copy_database(const PinnedDatabaseFiles& pinned,
                                             const std::filesystem::path& destination,
                                             FileSystem& fs, const DatabaseIdentity& identity) {
  return DatabaseCopy(pinned, destination, fs, identity).run();
}

}  // namespace tessaradb
