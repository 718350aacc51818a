#pragma once

// DirectoryManifest: the engine's keeper of the manifest (storage/manifest.hpp). At open it
// checks the directory against the manifest, so a missing or foreign log or checkpoint is
// refused before anything is read into the state or changed; afterwards it records each change
// of the files the manifest names, in an order that keeps the directory matching its manifest
// whenever a crash comes:
//   checkpoint save: the new checkpoint and the next log generation recorded as pending, then
//                    the checkpoint file replaced;
//   log rewrite:     the next log generation recorded as pending (when not yet), the log
//                    rewritten with its new identity header, then recorded as current.
//
// A directory without a manifest (written before the manifest existed, or a crash before a new
// database's first manifest) opens unchecked and gains one: its identity is the one its log
// header carries, or a new random one.
//
// Thread-safety: every call may come from any thread; the manifest's writes are serialised by
// an internal mutex (a checkpoint save runs without the engine's writer lock).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/result.hpp"
#include "io/file.hpp"
#include "io/layout.hpp"
#include "storage/errors.hpp"
#include "storage/manifest.hpp"
#include "storage/serialization.hpp"
#include "storage/wal.hpp"

namespace tessaradb {

class DirectoryManifest {
 public:
  // Reads the manifest of `layout` and checks the log and the presence of the checkpoint against
  // it: a missing log, a log whose identity header names another database or a generation the
  // manifest does not record (or that lacks the header the manifest records), a missing
  // checkpoint the manifest records, or a checkpoint the manifest does not record, is Mismatch
  // naming the file. An unreadable or damaged manifest is Io, Damaged or NewerFormat. Reads only
  // the manifest and the log's first frame; writes nothing.
  static Result<std::unique_ptr<DirectoryManifest>, ManifestError> open(
      const DatabaseLayout& layout, FileSystem& fs, bool log_exists, bool checkpoint_exists);

  // Checks the loaded checkpoint (none when there is no file) against the manifest: its
  // checksum and length must be those of the recorded or the pending checkpoint, else Mismatch.
  Result<void, ManifestError> check_checkpoint(const std::optional<CheckpointData>& checkpoint);

  // The identity header a log that is created (or found empty) at open receives.
  LogIdentity log_identity() const;

  // After the engine opened the directory: records what it holds now (the identity header the
  // log has, `header`; the checkpoint found), writing the manifest when that differs from the
  // file.
  Result<void, ManifestError> settle(const std::optional<LogIdentity>& header);

  // A checkpoint save's steps: before the file is replaced (records it as pending, durably) and
  // after (it is the checkpoint from now on).
  Result<void, IoError> before_checkpoint_replace(const CheckpointRecord& record);
  void checkpoint_replaced(const CheckpointRecord& record);

  // A log rewrite's steps: the identity the rewritten log carries (recorded as pending first,
  // when it is not yet), and after the rewrite its recording as current.
  Result<LogIdentity, ManifestError> prepare_log_rewrite();
  Result<void, ManifestError> log_rewritten(const LogIdentity& identity);

  const DatabaseIdentity& database() const { return database_; }

 private:
  // `database` is the identity when there is no manifest on disk yet.
  DirectoryManifest(DatabaseLayout layout, FileSystem& fs, std::optional<Manifest> on_disk,
                    DatabaseIdentity database);

  // The manifest describing the files as they are now, with the pending entries kept.
  Manifest current_locked() const;
  Result<void, ManifestError> write_locked(const Manifest& manifest);

  const DatabaseLayout layout_;
  FileSystem& fs_;
  const DatabaseIdentity database_;
  // Guards every field below.
  mutable std::mutex mutex_;
  std::optional<Manifest> on_disk_;  // what the manifest file holds; none before the first write
  std::optional<CheckpointRecord> checkpoint_;
  std::optional<CheckpointRecord> pending_checkpoint_;
  std::optional<std::uint64_t> log_generation_;  // none: the log has no identity header
  std::optional<std::uint64_t> pending_log_generation_;
};

}  // namespace tessaradb
