/*
 * Reads the memory records a checkpoint refers to out of segment files and checks each one before
 * handing it back. `CheckpointRecordReader` keeps open files per segment, dropping all of them
 * when the cache is full, and keeps one read window over the current segment. Each read checks
 * that the frame lies inside the file, that its header's length and checksum equal the
 * reference's, that the payload CRC agrees, and that the decoded entry has the expected id.
 * `segment_record_resolver` wraps a read with a fallback location from a lookup.
 * `load_database_checkpoint` wires both into `load_checkpoint` for one database layout.
 */
#include "engine/checkpoint_records.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/hex.hpp"
#include "storage/frame.hpp"

namespace tessaradb {
namespace {

// Every read error starts with this text, so the message says which memory and which location
// failed.
std::string place_of(MemoryId id, const RecordRef& ref) {
  return "memory " + std::to_string(id.value) + " refers to segment " +
         std::to_string(ref.segment) + " at offset " + std::to_string(ref.offset) + " (" +
         std::to_string(ref.length) + " bytes)";
}

}  // namespace

Result<CheckpointRecordReader::OpenFile*, SerializationError> CheckpointRecordReader::file(
    std::uint32_t segment) {
  // A full cache is cleared whole rather than one file at a time.
  if (auto it = files_.find(segment); it != files_.end()) return &it->second;
  if (files_.size() >= kMaxOpenFiles) files_.clear();
  const auto path = dir_ / segment_file_name(segment);
  auto opened = fs_.open_readable(path);
  if (!opened) {
    return SerializationError{"cannot read " + path.string() + ": " + opened.error().message()};
  }
  auto size = (*opened)->size();
  if (!size) {
    return SerializationError{"cannot read " + path.string() + ": " + size.error().message()};
  }
  // The file is cached only after both the open and the size succeed, so a failed open is retried
  // on the next call.
  auto [it, inserted] = files_.emplace(segment, OpenFile{std::move(*opened), *size});
  return &it->second;
}

Result<MemoryEntry, SerializationError> CheckpointRecordReader::read(MemoryId id,
                                                                     const RecordRef& ref) {
  // Computed in 64 bits, so adding the header to a length near the 32-bit limit cannot wrap.
  const std::uint64_t need = kFrameHeaderBytes + std::uint64_t{ref.length};
  if (window_segment_ != ref.segment) {
    // The window and its segment are cleared before opening. If the open fails, no stale window is
    // left, and the next read tries the open again.
    window_segment_.reset();
    window_.reset();
    auto opened = file(ref.segment);
    if (!opened) return SerializationError{place_of(id, ref) + ", and " + opened.error().message()};
    window_.emplace(*(*opened)->file, (*opened)->size);
    window_segment_ = ref.segment;
  }
  // The offset is checked first, then compared against the remaining bytes, so `offset + need` is
  // never formed. With a 1000-byte file, offset 990 and need 20, 20 > 10 is refused.
  if (ref.offset > window_->size() || need > window_->size() - ref.offset) {
    return SerializationError{place_of(id, ref) + ", past the end of that file (" +
                              std::to_string(window_->size()) + " bytes)"};
  }
  // A record starting exactly where the last successful read ended, in the same segment, gets the
  // larger window.
  const bool sequential = ref.segment == last_segment_ && ref.offset == last_end_;
  auto bytes = window_->at(ref.offset, static_cast<std::size_t>(need),
                           sequential ? kSequentialWindowBytes : kRandomWindowBytes);
  if (!bytes) return SerializationError{place_of(id, ref) + ": " + bytes.error().message()};
  if (bytes->empty()) {
    return SerializationError{place_of(id, ref) + ", and the file ended before the record"};
  }
  const std::byte* frame = bytes->data();
  const std::uint32_t length = load_u32_le(frame);
  const std::uint32_t stored = load_u32_le(frame + 4);
  // The header must match the reference before the payload is hashed.
  if (length != ref.length || stored != ref.checksum) {
    return SerializationError{place_of(id, ref) + ", where a frame of " + std::to_string(length) +
                              " bytes with checksum " + to_hex(stored, 8) +
                              " is instead of one with " + to_hex(ref.checksum, 8)};
  }
  const std::span<const std::byte> payload(frame + kFrameHeaderBytes, length);
  if (const std::uint32_t computed = crc32_cksum(payload); computed != stored) {
    return SerializationError{place_of(id, ref) + ", whose bytes are damaged: " +
                              CheckpointChecksum{stored, computed}.message()};
  }
  auto entry = deserialize_versioned<MemoryEntry>(payload);
  if (!entry) return SerializationError{place_of(id, ref) + ": " + entry.error().message()};
  // The frame is intact and decodes, but to another memory, so the reference points to the wrong
  // record.
  if (entry->id != id) {
    return SerializationError{place_of(id, ref) + ", which holds memory " +
                              std::to_string(entry->id.value)};
  }
  // Updated only after a full success, so a failed read never becomes the base for the sequential
  // check.
  last_segment_ = ref.segment;
  last_end_ = ref.offset + need;
  return entry;
}

// The resolver keeps a reference to `reader`, which must outlive it. A lookup location is tried
// only when its length and checksum equal the reference's, so only the same record bytes at
// another place are accepted.
RecordResolver segment_record_resolver(CheckpointRecordReader& reader, RecordLookup lookup) {
  return [&reader, lookup = std::move(lookup)](
             MemoryId id, const RecordRef& ref) -> Result<MemoryEntry, SerializationError> {
    auto direct = reader.read(id, ref);
    if (direct) return direct;
    if (lookup) {
      const auto moved = lookup(id);
      if (moved && moved->length == ref.length && moved->checksum == ref.checksum) {
        auto found = reader.read(id, *moved);
        if (found) return found;
      }
    }
    // The message carries the direct read's error, not the fallback's.
    return SerializationError{"the checkpoint's " + direct.error().message() +
                              ", and the segment files hold no such record of it"};
  };
}

std::optional<RecordRef> indexed_record(const SegmentStorage& storage, MemoryId id) {
  const auto where = storage.index_entry(id);
  if (!where) return std::nullopt;
  return RecordRef{where->offset, where->segment, where->length, where->checksum};
}

Result<std::optional<CheckpointData>, CheckpointError> load_database_checkpoint(
    const DatabaseLayout& layout, FileSystem& fs, const DecodedEntryHook& on_entry,
    RecordLookup lookup) {
  // The reader lives on this frame, so the resolver built from it is used only during the
  // `load_checkpoint` call.
  CheckpointRecordReader reader(layout.segments(), fs);
  return load_checkpoint(layout.checkpoint(), fs, on_entry,
                         segment_record_resolver(reader, std::move(lookup)));
}

}  // namespace tessaradb
