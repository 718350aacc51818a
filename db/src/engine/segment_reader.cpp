/*
 * Reads memory records from segment files through a cache of open read handles, one per segment
 * number. read and read_at take a location from the storage's index. read_verified then loads that
 * frame into the reused frame_ buffer and checks its stored length and CRC. The payload is decoded
 * afterwards with deserialize_versioned.
 */
#include "engine/segment_reader.hpp"

#include <span>
#include <string>
#include <utility>

#include "storage/frame.hpp"
#include "storage/serialization.hpp"

namespace tessaradb::detail {
namespace {

SegmentError io_error(IoError e) { return SegmentError{SegmentError::Io{std::move(e)}}; }

}  // namespace

// A cached handle is reused. When the cache is full, the whole map is cleared rather than evicting
// one entry, so an earlier returned pointer dangles after a later call.
Result<ReadableFile*, SegmentError> SegmentRecordReader::file(std::uint32_t segment) {
  if (auto it = files_.find(segment); it != files_.end()) return it->second.get();
  // Replay and compaction move through the segments roughly in order, so dropping every
  // handle when the cache is full costs little and keeps the descriptor count bounded.
  if (files_.size() >= kMaxOpenFiles) files_.clear();
  auto opened = fs_.open_readable(storage_.segment_path(segment));
  if (!opened) return io_error(std::move(opened).error());
  ReadableFile* raw = opened->get();
  files_.emplace(segment, std::move(*opened));
  return raw;
}

Result<MemoryEntry, SegmentError> SegmentRecordReader::read(MemoryId id) {
  const auto it = storage_.index().find(id);
  // A deleted index entry is reported the same as a missing one; read_at does no such check.
  if (it == storage_.index().end() || it->second.deleted) {
    return SegmentError{SegmentError::EntryNotFound{id}};
  }
  return read_at(it->second);
}

Result<MemoryEntry, SegmentError> SegmentRecordReader::read_at(const SegmentIndexEntry& where) {
  auto frame = read_verified(where);
  if (!frame) return std::move(frame).error();
  auto entry = deserialize_versioned<MemoryEntry>(frame->subspan(kFrameHeaderBytes));
  if (!entry) return SegmentError{SegmentError::Serialization{std::move(entry).error()}};
  return std::move(*entry);
}

Result<std::span<const std::byte>, SegmentError> SegmentRecordReader::read_frame_at(
    const SegmentIndexEntry& where) {
  auto frame = read_verified(where);
  if (!frame) return std::move(frame).error();
  // Decoding only rejects frames that pass the CRC but do not parse. The entry is discarded, and
  // the span points into frame_.
  auto entry = deserialize_versioned<MemoryEntry>(frame->subspan(kFrameHeaderBytes));
  if (!entry) return SegmentError{SegmentError::Serialization{std::move(entry).error()}};
  return *frame;
}

Result<std::span<const std::byte>, SegmentError> SegmentRecordReader::read_verified(
    const SegmentIndexEntry& where) {
  auto handle = file(where.segment);
  if (!handle) return std::move(handle).error();
  frame_.resize(kFrameHeaderBytes + std::size_t{where.length});
  auto got = (*handle)->read_at(where.offset, frame_);
  if (!got) return io_error(std::move(got).error());
  // The reported offset is where reading stopped: offset 100 with 40 bytes read reports 140.
  if (*got < frame_.size()) {
    return io_error(IoError{0, "read " + storage_.segment_path(where.segment).string() +
                                   ": unexpected end of file at offset " +
                                   std::to_string(where.offset + *got)});
  }
  const std::span<const std::byte> payload(frame_.data() + kFrameHeaderBytes, where.length);
  const std::uint32_t stored = load_u32_le(frame_.data() + 4);
  const std::uint32_t actual = crc32_cksum(payload);
  // Header bytes 0-3 hold the payload length and bytes 4-7 its CRC. A length that disagrees with
  // the index also fails as ChecksumMismatch.
  if (stored != actual || load_u32_le(frame_.data()) != where.length) {
    return SegmentError{SegmentError::ChecksumMismatch{where.offset, stored, actual}};
  }
  return std::span<const std::byte>(frame_);
}

std::uint32_t record_checksum(const MemoryEntry& entry, std::vector<std::byte>& scratch) {
  scratch.resize(static_cast<std::size_t>(kEnvelopeHeaderBytes + encoded_size(entry)));
  write_versioned(entry, scratch);
  return crc32_cksum(scratch);
}

}  // namespace tessaradb::detail
