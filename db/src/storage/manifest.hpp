#pragma once

// The manifest (`tessaradb.manifest`): what a database directory must hold, written durably
// (durable_rewrite) when the database is created, when an open changes what it records, and
// around each checkpoint. Opening checks the directory against it, so a missing checkpoint, a
// missing log or a file copied in from another database is refused instead of opening as a
// different state.
//
// Layout, version 1 (97 bytes, integers little-endian):
//   offset  0   8 bytes  magic "TSDBMANI"
//   offset  8   u32      manifest format version (1)
//   offset 12   16 bytes the database identity (random, fixed at creation)
//   offset 28   u8       flags: 1 checkpoint recorded, 2 pending checkpoint recorded, 4 the log
//                        has an identity header, 8 pending log generation recorded; other bits 0
//   offset 29   u64 generation, u32 checksum, u64 size   of the checkpoint
//   offset 49   u64 generation, u32 checksum, u64 size   of the pending checkpoint
//   offset 69   u64      the log's generation
//   offset 77   u64      the pending log generation
//   offset 85   u64      the id high-water mark (0: not recorded)
//   offset 93   u32      CRC-32/CKSUM of bytes 0..92
// Fields whose flag is clear are written as zeros. A checkpoint's checksum is the CRC-32/CKSUM
// of the checkpoint file's bytes.
//
// Pending entries make each step of a checkpoint crash-safe: before the checkpoint file is
// replaced the manifest records the new checkpoint and the next log generation as pending, and
// after the log is rewritten it records them as current. A directory matches its manifest when
// its checkpoint is the current or the pending one and its log generation is the current or the
// pending one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "io/file.hpp"
#include "storage/errors.hpp"

namespace tessaradb {

inline constexpr std::uint32_t kManifestVersion = 1;
inline constexpr std::size_t kManifestBytes = 97;

// 128 random bits that name one database for its whole life.
struct DatabaseIdentity {
  std::array<std::uint8_t, 16> bytes{};

  // A fresh identity from the system's random source.
  static DatabaseIdentity random();
  // 32 lowercase hex digits.
  std::string to_hex() const;

  friend bool operator==(const DatabaseIdentity&, const DatabaseIdentity&) = default;
};

// A checkpoint file as the manifest records it.
struct CheckpointRecord {
  std::uint64_t generation = 0;  // 1 for the database's first checkpoint, then counting up
  std::uint32_t checksum = 0;    // CRC-32/CKSUM of the file's bytes
  std::uint64_t size = 0;        // the file's length

  friend bool operator==(const CheckpointRecord&, const CheckpointRecord&) = default;
};

struct Manifest {
  DatabaseIdentity database;
  std::optional<CheckpointRecord> checkpoint;          // none: no checkpoint written yet
  std::optional<CheckpointRecord> pending_checkpoint;  // a save in progress
  // The generation in the log's identity header; none for a log written before logs had one.
  std::optional<std::uint64_t> log_generation;
  std::optional<std::uint64_t> pending_log_generation;  // a log rewrite in progress
  std::uint64_t id_high_water = 0;  // the largest id ever handed out; 0 when not recorded

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The 97 bytes of `manifest`.
std::vector<std::byte> encode_manifest(const Manifest& manifest);

// Decodes the bytes of the manifest file `path` (named in the errors): Damaged for a wrong
// magic, length, checksum or flag bit, NewerFormat for a version above kManifestVersion (checked
// before the length, which a newer version may change).
Result<Manifest, ManifestError> decode_manifest(std::span<const std::byte> bytes,
                                                const std::filesystem::path& path);

// Reads and decodes the manifest at `path`; none when the file does not exist. Failures to read
// it are Io.
Result<std::optional<Manifest>, ManifestError> read_manifest(const std::filesystem::path& path,
                                                             FileSystem& fs);

// Replaces the manifest at `path` through durable_rewrite (temporary manifest_temporary_for).
// On failure the previous manifest stays.
Result<void, ManifestError> write_manifest(const std::filesystem::path& path,
                                           const Manifest& manifest, FileSystem& fs);

// The checkpoint record of the file at `path` (checksum and size of its bytes, with
// `generation`), read front to back.
Result<CheckpointRecord, IoError> checkpoint_record_of_file(const std::filesystem::path& path,
                                                            std::uint64_t generation,
                                                            FileSystem& fs);

}  // namespace tessaradb
