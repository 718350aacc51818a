#pragma once

// The error values of the storage layer: the encoding's, the log's, the segments' and the
// checkpoint's. Each is a tagged union with one message() that spells out its fixed texts; the
// engine wraps them ("WAL error: ...", "Segment error: ...", "Checkpoint error: ..."). Kept apart
// from the file formats' headers so that the layers above can name the errors without them.

#include <cstdint>
#include <string>
#include <variant>

#include "core/memory_entry.hpp"
#include "io/io_error.hpp"

namespace tessaradb {

// Why encoding or decoding failed, e.g. "unexpected end of input" or
// "invalid value: integer `7`, expected variant index 0 <= i < 6".
struct SerializationError {
  std::string text;
  // The input names a command tag or envelope index newer than this build knows: a record of a
  // newer storage format, not damage.
  bool is_newer_format = false;
  const std::string& message() const { return text; }
};

// Why reading or writing the write-ahead log failed.
struct WalError {
  struct Io {
    IoError inner;
  };
  struct Serialization {
    SerializationError inner;
  };
  // An intact frame (its checksum holds) whose record this build does not know: written by a
  // newer storage format. The log is left as it is.
  struct NewerFormat {
    std::uint64_t offset;  // of the frame
    SerializationError inner;
  };
  std::variant<Io, Serialization, NewerFormat> kind;

  // "IO error: {}", "Serialization error: {}" or "Entry at offset {} needs a storage format newer
  // than version 4, the newest this version of TessaraDB reads: {}".
  std::string message() const;
  // The I/O error, when this is one.
  const IoError* io() const { return std::get_if<Io>(&kind) ? &std::get<Io>(kind).inner : nullptr; }
};

// Why reading or writing a segment file failed.
struct SegmentError {
  struct Io {
    IoError inner;
  };
  struct Serialization {
    SerializationError inner;
  };
  struct EntryNotFound {
    MemoryId id;
  };
  struct ChecksumMismatch {
    std::uint64_t offset;    // of the frame
    std::uint32_t expected;  // stored in the frame
    std::uint32_t actual;    // computed over the payload
  };
  // An intact record (its checksum holds) in a layout newer than this build knows.
  struct NewerFormat {
    std::string file;        // the segment file's name
    std::uint64_t offset;    // of the frame
    SerializationError inner;
  };
  std::variant<Io, Serialization, EntryNotFound, ChecksumMismatch, NewerFormat> kind;

  // "IO error: {}", "Serialization error: {}", "Entry not found: MemoryId(7)",
  // "Checksum mismatch at offset {}: expected {}, got {}" (checksums in lowercase hex, no prefix)
  // or "Record at offset {} of {} needs a storage format newer than version 4, the newest this
  // version of TessaraDB reads: {}".
  std::string message() const;
  // Whether this is NewerFormat: the directory must be left as it is, never repaired.
  bool is_newer_format() const { return std::holds_alternative<NewerFormat>(kind); }
  // The I/O error, when this is one.
  const IoError* io() const { return std::get_if<Io>(&kind) ? &std::get<Io>(kind).inner : nullptr; }
};

// Why saving or loading a checkpoint failed.
struct CheckpointError {
  struct Io {
    IoError inner;
  };
  struct Serialization {
    SerializationError inner;
  };
  struct UnsupportedVersion {
    std::uint32_t version;
  };
  // A checkpoint whose stored checksum is not that of its bytes: damaged, never loaded.
  struct ChecksumMismatch {
    std::string file;  // the checkpoint's path
    std::uint32_t stored;
    std::uint32_t computed;
  };
  std::variant<Io, Serialization, UnsupportedVersion, ChecksumMismatch> kind;

  // "IO error: {}", "Serialization error: {}", "Unsupported checkpoint version: {}" or
  // "The checkpoint file {} is damaged: checksum mismatch: stored {}, computed {}" (checksums in
  // lowercase hex, 8 digits).
  std::string message() const;
};

}  // namespace tessaradb
