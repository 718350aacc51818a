#pragma once

// Checkpoints: one file (`tessaradb.ckpt`) holding the whole state and the engine's
// last_applied_id, as a bare CheckpointData (storage/serialization.hpp). A save writes version 4:
// u32 version, u64 last_applied_id, u64 id high-water mark, the state, and the CRC-32/CKSUM of all
// of it as a trailer, so damage anywhere in the file is found before anything is decoded. A
// memory whose segment record the caller names is written as a reference to it, not a copy: the
// segment files are the one home of records, and the checkpoint holds where they are. Versions 1
// to 3 (1 and 2 without mark or checksum: damage is found only as far as decoding finds it) still
// load. A save replaces the file atomically (durable_rewrite), so a crash leaves either the old or
// the new checkpoint.
//
// Plain functions over a path; the store serialises saves under its writer lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "core/state_machine.hpp"
#include "io/file.hpp"
#include "storage/errors.hpp"
#include "storage/manifest.hpp"
#include "storage/serialization.hpp"

namespace tessaradb {

// Writes a checkpoint of `state` with `last_applied_id` to `path`, in kNewestCheckpointVersion:
// creates the parent directories (0777), encodes into one exact-size buffer, then durable_rewrite
// through the temporary file checkpoint_temporary_for(path) (created or truncated, so a stale one
// is reused). On failure the previous checkpoint is untouched. `state` is read, not copied: its
// structural sharing makes it an immutable snapshot for the caller that holds it.
//
// Each memory that `refs` (when given) holds is written as that reference: the caller must have
// made those records durable first, since the checkpoint no longer holds them.
//
// Returns the checksum and length of the bytes written (a CheckpointRecord with generation 0).
// `before_replace`, when set, sees that record after the bytes are encoded and before the file
// is replaced; its failure is returned as Io and nothing is written (the manifest records a
// checkpoint as pending through it before the checkpoint can appear).
using BeforeCheckpointReplace = std::function<Result<void, IoError>(const CheckpointRecord&)>;
Result<CheckpointRecord, CheckpointError> save_checkpoint(
    const std::filesystem::path& path, const StateMachine& state, const RecordRefs* refs,
    std::uint64_t last_applied_id, FileSystem& fs = default_file_system(),
    const BeforeCheckpointReplace& before_replace = {});

// Reads the checkpoint at `path`. A missing file gives none (not an error); any other failure to
// reach it is an I/O error, never taken for absence. A version 3 file whose checksum fails is
// ChecksumMismatch naming the file, found before anything is decoded (the file is read twice:
// once for the checksum, once to decode). A file shorter than 12 bytes or whose state
// does not decode is a serialization error; a version above 3 (a newer format) is
// UnsupportedVersion without its body being decoded, version 0 is UnsupportedVersion after its
// body was decoded as version 1's. Bytes after the state are ignored by the decoder but read for
// the file's checksum (CheckpointData::file_checksum, file_size). `on_entry`,
// when set, sees each decoded memory before it enters the state (see DecodedEntryHook).
// `resolve` reads the memories a version 4 checkpoint names by reference; its failure is a
// serialization error (engine/checkpoint_records.hpp gives one over the segment files).
Result<std::optional<CheckpointData>, CheckpointError> load_checkpoint(
    const std::filesystem::path& path, FileSystem& fs = default_file_system(),
    const DecodedEntryHook& on_entry = {}, const RecordResolver& resolve = {});

}  // namespace tessaradb
