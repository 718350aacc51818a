#include "engine/checkpoint_records.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/hex.hpp"
#include "storage/frame.hpp"

namespace tessaradb {
namespace {

std::string place_of(MemoryId id, const RecordRef& ref) {
  return "memory " + std::to_string(id.value) + " refers to segment " +
         std::to_string(ref.segment) + " at offset " + std::to_string(ref.offset) + " (" +
         std::to_string(ref.length) + " bytes)";
}

}  // namespace

Result<CheckpointRecordReader::OpenFile*, SerializationError> CheckpointRecordReader::file(
    std::uint32_t segment) {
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
  auto [it, inserted] = files_.emplace(segment, OpenFile{std::move(*opened), *size});
  return &it->second;
}

Result<MemoryEntry, SerializationError> CheckpointRecordReader::read(MemoryId id,
                                                                     const RecordRef& ref) {
  const std::uint64_t need = kFrameHeaderBytes + std::uint64_t{ref.length};
  // Written so that no sum can wrap, whatever offset a reference holds.
  const bool in_window = window_segment_ == ref.segment && ref.offset >= window_start_ &&
                         ref.offset - window_start_ <= window_.size() &&
                         need <= window_.size() - (ref.offset - window_start_);
  if (!in_window) {
    auto opened = file(ref.segment);
    if (!opened) return SerializationError{place_of(id, ref) + ", and " + opened.error().message()};
    if (ref.offset > (*opened)->size || need > (*opened)->size - ref.offset) {
      return SerializationError{place_of(id, ref) + ", past the end of that file (" +
                                std::to_string((*opened)->size) + " bytes)"};
    }
    const bool sequential = ref.segment == last_segment_ && ref.offset == last_end_;
    const std::uint64_t wanted =
        std::max<std::uint64_t>(need, sequential ? kSequentialWindowBytes : kRandomWindowBytes);
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(wanted, (*opened)->size - ref.offset));
    window_segment_.reset();
    window_.resize(length);
    auto got = (*opened)->file->read_at(ref.offset, window_);
    if (!got) return SerializationError{place_of(id, ref) + ": " + got.error().message()};
    window_.resize(*got);
    if (*got < need) {
      return SerializationError{place_of(id, ref) + ", and the file ended at " +
                                std::to_string(ref.offset + *got)};
    }
    window_segment_ = ref.segment;
    window_start_ = ref.offset;
  }
  const std::byte* frame = window_.data() + (ref.offset - window_start_);
  const std::uint32_t length = load_u32_le(frame);
  const std::uint32_t stored = load_u32_le(frame + 4);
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
  if (entry->id != id) {
    return SerializationError{place_of(id, ref) + ", which holds memory " +
                              std::to_string(entry->id.value)};
  }
  last_segment_ = ref.segment;
  last_end_ = ref.offset + need;
  return entry;
}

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
  CheckpointRecordReader reader(layout.segments(), fs);
  return load_checkpoint(layout.checkpoint(), fs, on_entry,
                         segment_record_resolver(reader, std::move(lookup)));
}

}  // namespace tessaradb
