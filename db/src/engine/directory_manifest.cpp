/*
 * Implements the directory manifest's checks and bookkeeping. open reads the manifest and the
 * log's identity header and refuses a directory whose log or checkpoint does not match them.
 * Without a manifest it adopts the identity in the log's header. The fields copied from the
 * manifest then mirror its entries; each change method updates them under the mutex and hands
 * current_locked() to write_locked, which writes only when the result differs from what the file
 * holds. A checkpoint save calls before_checkpoint_replace then checkpoint_replaced; a log rewrite
 * calls prepare_log_rewrite then log_rewritten.
 */
#include "engine/directory_manifest.hpp"

#include <utility>

#include "core/hex.hpp"

namespace tessaradb {
namespace {

ManifestError mismatch(std::string text) {
  return ManifestError{ManifestError::Mismatch{std::move(text)}};
}

std::string describe(const CheckpointRecord& record) {
  return "checksum " + to_hex(record.checksum, 8) + ", " + std::to_string(record.size) + " bytes";
}

// The generation is left out of the comparison because a checkpoint found on disk carries none:
// check_checkpoint builds it with generation 0.
bool same_file(const CheckpointRecord& a, const CheckpointRecord& b) {
  return a.checksum == b.checksum && a.size == b.size;
}

// Checks the log's identity header against the manifest.
Result<void, ManifestError> check_log(const DatabaseLayout& layout, const Manifest& manifest,
                                      const std::optional<LogIdentity>& header) {
  const std::string log = layout.log().string();
  const std::string named = "the manifest " + layout.manifest().string();
  // This runs before the early return below, so a header naming another database is refused even
  // when the manifest records no log generation.
  if (header && header->database != manifest.database) {
    return mismatch("the log " + log + " belongs to database " + header->database.to_hex() +
                    ", not to this database " + manifest.database.to_hex() + " (" + named + ")");
  }
  if (!manifest.log_generation) return {};  // a log written before logs had a header
  if (!header) {
    return mismatch("the log " + log + " has no identity header, but " + named +
                    " records log generation " + std::to_string(*manifest.log_generation));
  }
  // The pending generation is accepted too: a crash after the log was rewritten but before
  // log_rewritten recorded it leaves the header one ahead. With 2 recorded and 3 pending, a header
  // of 3 passes and 4 is refused; with nothing pending, only 2 passes.
  if (header->generation != *manifest.log_generation &&
      header->generation != manifest.pending_log_generation) {
    return mismatch("the log " + log + " is generation " + std::to_string(header->generation) +
                    ", but " + named + " records generation " +
                    std::to_string(*manifest.log_generation));
  }
  return {};
}

}  // namespace

DirectoryManifest::DirectoryManifest(DatabaseLayout layout, FileSystem& fs,
                                     std::optional<Manifest> on_disk, DatabaseIdentity database)
    : layout_(std::move(layout)),
      fs_(fs),
      database_(on_disk ? on_disk->database : database),
      on_disk_(std::move(on_disk)) {
  // The entries start as the file's, so the first write_locked is skipped until something actually
  // changes.
  if (on_disk_) {
    checkpoint_ = on_disk_->checkpoint;
    pending_checkpoint_ = on_disk_->pending_checkpoint;
    log_generation_ = on_disk_->log_generation;
    pending_log_generation_ = on_disk_->pending_log_generation;
  }
}

Result<std::unique_ptr<DirectoryManifest>, ManifestError> DirectoryManifest::open(
    const DatabaseLayout& layout, FileSystem& fs, bool log_exists, bool checkpoint_exists) {
  auto read = read_manifest(layout.manifest(), fs);
  if (!read) return std::move(read).error();
  auto header = read_log_identity(layout.log(), fs);
  // A failure reading the header is reported as the manifest's Io error.
  if (!header) return ManifestError{ManifestError::Io{std::move(header).error()}};
  std::optional<Manifest> manifest = std::move(*read);
  if (!manifest) {
    // Unchecked: the directory predates the manifest, or a crash came before the first one.
    // A log with an identity header was written for this directory: its identity is kept.
    std::unique_ptr<DirectoryManifest> keeper(new DirectoryManifest(
        layout, fs, std::nullopt, *header ? (*header)->database : DatabaseIdentity::random()));
    // Keeping the header's generation makes log_identity and the next rewrite continue from it;
    // on_disk_ stays empty, so settle writes the first manifest.
    if (*header) keeper->log_generation_ = (*header)->generation;
    return keeper;
  }
  const std::string named = "the manifest " + layout.manifest().string();
  if (!log_exists) {
    return mismatch("the log " + layout.log().string() + " is missing, but " + named +
                    " records it");
  }
  if (auto checked = check_log(layout, *manifest, *header); !checked) return checked.error();
  // Only a checkpoint the manifest records as in place must be there: a pending one is written
  // before its file is renamed into place, and a crash may come between the two.
  if (manifest->checkpoint && !checkpoint_exists) {
    return mismatch("the checkpoint " + layout.checkpoint().string() + " is missing, but " +
                    named + " records checkpoint generation " +
                    std::to_string(manifest->checkpoint->generation));
  }
  // A checkpoint file that is neither recorded nor pending can only come from elsewhere.
  if (!manifest->checkpoint && !manifest->pending_checkpoint && checkpoint_exists) {
    return mismatch("the checkpoint " + layout.checkpoint().string() +
                    " does not belong to this database: " + named + " records no checkpoint");
  }
  const DatabaseIdentity database = manifest->database;
  return std::unique_ptr<DirectoryManifest>(
      new DirectoryManifest(layout, fs, std::move(manifest), database));
}

Result<void, ManifestError> DirectoryManifest::check_checkpoint(
    const std::optional<CheckpointData>& checkpoint) {
  std::scoped_lock lock(mutex_);
  if (!checkpoint) return {};
  // Generation 0 is a placeholder; same_file compares checksum and size only.
  const CheckpointRecord found{0, checkpoint->file_checksum, checkpoint->file_size};
  if (!on_disk_) {
    // Without a manifest the found checkpoint is adopted as generation 1.
    checkpoint_ = CheckpointRecord{1, found.checksum, found.size};
    return {};
  }
  if (checkpoint_ && same_file(*checkpoint_, found)) {
    // The recorded file is still in place, so a save that was announced was never renamed in; its
    // pending entry is dropped.
    pending_checkpoint_.reset();
    return {};
  }
  if (pending_checkpoint_ && same_file(*pending_checkpoint_, found)) {
    // The pending file is in place: the crash came after its rename but before
    // checkpoint_replaced, so it is promoted here.
    checkpoint_ = std::exchange(pending_checkpoint_, std::nullopt);
    return {};
  }
  const auto& expected = checkpoint_ ? checkpoint_ : pending_checkpoint_;
  return mismatch("the checkpoint " + layout_.checkpoint().string() +
                  " does not belong to this database: it has " + describe(found) +
                  ", but the manifest " + layout_.manifest().string() + " records " +
                  (expected ? describe(*expected) : std::string("no checkpoint")));
}

LogIdentity DirectoryManifest::log_identity() const {
  std::scoped_lock lock(mutex_);
  // A log without a recorded generation gets generation 1.
  return LogIdentity{database_, log_generation_.value_or(1)};
}

Manifest DirectoryManifest::current_locked() const {
  Manifest manifest;
  manifest.database = database_;
  manifest.checkpoint = checkpoint_;
  manifest.pending_checkpoint = pending_checkpoint_;
  manifest.log_generation = log_generation_;
  manifest.pending_log_generation = pending_log_generation_;
  // The high-water mark is carried over from the file unchanged; before the first write it keeps
  // Manifest's default.
  if (on_disk_) manifest.id_high_water = on_disk_->id_high_water;
  return manifest;
}

Result<void, ManifestError> DirectoryManifest::write_locked(const Manifest& manifest) {
  // On a failed write on_disk_ keeps the old value, so the next call writes again.
  if (on_disk_ == manifest) return {};
  if (auto written = write_manifest(layout_.manifest(), manifest, fs_); !written) return written;
  on_disk_ = manifest;
  return {};
}

Result<void, ManifestError> DirectoryManifest::settle(const std::optional<LogIdentity>& header) {
  std::scoped_lock lock(mutex_);
  log_generation_ = header ? std::optional<std::uint64_t>(header->generation) : std::nullopt;
  pending_log_generation_.reset();
  return write_locked(current_locked());
}

Result<void, IoError> DirectoryManifest::before_checkpoint_replace(const CheckpointRecord& record) {
  std::scoped_lock lock(mutex_);
  // The generation one past the recorded checkpoint's: 3 gives 4, none gives 1.
  const std::uint64_t generation = (checkpoint_ ? checkpoint_->generation : 0) + 1;
  pending_checkpoint_ = CheckpointRecord{generation, record.checksum, record.size};
  // The log rewrite that follows a checkpoint is announced with it: one manifest write less.
  pending_log_generation_ = log_generation_.value_or(0) + 1;
  if (auto written = write_locked(current_locked()); !written) {
    // The caller expects an IoError: an Io kind passes its inner error through, any other kind
    // becomes code 0 with the message.
    if (const auto* io = std::get_if<ManifestError::Io>(&written.error().kind)) return io->inner;
    return IoError{0, written.error().message()};
  }
  return {};
}

void DirectoryManifest::checkpoint_replaced(const CheckpointRecord& record) {
  std::scoped_lock lock(mutex_);
  // Computed as in before_checkpoint_replace, so it matches the pending entry's generation.
  const std::uint64_t generation = (checkpoint_ ? checkpoint_->generation : 0) + 1;
  checkpoint_ = CheckpointRecord{generation, record.checksum, record.size};
  // The pending entry is cleared only if it describes this same file.
  if (pending_checkpoint_ && same_file(*pending_checkpoint_, record)) pending_checkpoint_.reset();
}

Result<LogIdentity, ManifestError> DirectoryManifest::prepare_log_rewrite() {
  std::scoped_lock lock(mutex_);
  // Generation 2 gives 3; a log without a header gives 1.
  const LogIdentity next{database_, log_generation_.value_or(0) + 1};
  pending_log_generation_ = next.generation;
  // A checkpoint save before the rewrite has usually announced it already.
  if (on_disk_ && on_disk_->pending_log_generation == next.generation) return next;
  if (auto written = write_locked(current_locked()); !written) return written.error();
  return next;
}

Result<void, ManifestError> DirectoryManifest::log_rewritten(const LogIdentity& identity) {
  std::scoped_lock lock(mutex_);
  log_generation_ = identity.generation;
  pending_log_generation_.reset();
  return write_locked(current_locked());
}

}  // namespace tessaradb
