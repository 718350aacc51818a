#pragma once

// The frame: the unit of the log and of segment files, which are plain sequences of frames.
//
//   offset 0  u32 LE  payload length L
//   offset 4  u32 LE  CRC-32/CKSUM of the payload
//   offset 8  L bytes payload (an enveloped record)
//
// No header, no trailer, no sequence numbers. The writer and every reader take the layout from
// here.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/command.hpp"
#include "core/memory_entry.hpp"
#include "core/result.hpp"
#include "io/file.hpp"
#include "storage/serialization.hpp"

namespace tessaradb {

inline constexpr std::size_t kFrameHeaderBytes = 8;
inline constexpr std::uint64_t kMaxFramePayloadBytes = std::numeric_limits<std::uint32_t>::max();

// CRC-32/CKSUM: polynomial 0x04C11DB7, initial value 0, not reflected, final XOR 0xFFFFFFFF.
// "123456789" gives 0x765E7680; an empty input gives 0xFFFFFFFF. Computed eight bytes at a time;
// the result is that of the bytewise MSB-first definition.
std::uint32_t crc32_cksum(std::span<const std::byte> bytes);
// The CRC-32/CKSUM of a message given in pieces: crc32_cksum_extend(crc32_cksum(a), b) equals
// crc32_cksum of a followed by b (start from crc32_cksum({}) for the first piece). For input read
// piece by piece; table-driven.
std::uint32_t crc32_cksum_extend(std::uint32_t crc_of_prefix, std::span<const std::byte> bytes);

// crc32_cksum fed in pieces: after update(a), update(b), value() is crc32_cksum of a then b.
// For files read piece by piece.
class Crc32Accumulator {
 public:
  void update(std::span<const std::byte> bytes);
  std::uint32_t value() const { return state_ ^ 0xFFFFFFFFu; }

 private:
  std::uint32_t state_ = 0;  // the CRC so far, without its final inversion
};

// Little-endian helpers shared by writers and readers of frames.
inline void store_u32_le(std::byte* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = std::byte(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline std::uint32_t load_u32_le(const std::byte* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{std::to_integer<std::uint8_t>(in[i])} << (8 * i);
  return v;
}

// Refuses a payload that would not fit the 32-bit length field, with a serialization error that
// says so. Checked before any record is encoded or written.
Result<void, SerializationError> check_frame_payload(std::uint64_t payload_bytes);

// Appends one complete frame (header and enveloped record) of `command` (or `entry`) to `out`.
// Fails with the serialization error when the payload would exceed kMaxFramePayloadBytes; `out`
// is left as it was then.
Result<void, SerializationError> append_frame(const Command& command, std::vector<std::byte>& out);
Result<void, SerializationError> append_frame(const MemoryEntry& entry, std::vector<std::byte>& out);

// A log or segment file reuses one buffer for the frames it writes. After a record larger than
// this the buffer's storage is let go rather than kept for the life of the file.
inline constexpr std::size_t kKeptFrameBufferBytes = 64 * 1024;

inline void release_if_large(std::vector<std::byte>& frame_buffer) {
  if (frame_buffer.capacity() > kKeptFrameBufferBytes) std::vector<std::byte>().swap(frame_buffer);
}

// CRC-32/CKSUM of the concatenation of `pieces`: crc32_cksum of their bytes laid end to end,
// computed without laying them so.
std::uint32_t crc32_cksum(std::initializer_list<std::span<const std::byte>> pieces);

// The frame of one record, ready to be appended, in the bytes append_frame would give. A memory
// whose content holds at least kDirectContentBytes is not copied: the frame keeps a view of the
// content in the record, and append_to hands it to the file from there, so writing a memory
// costs a buffer of its other fields whatever the size of its content. The record must outlive
// append_to. Reused by the log and the segments for every frame they write.
class PreparedFrame {
 public:
  static constexpr std::size_t kDirectContentBytes = 64 * 1024;

  // Encodes the frame of `command` (or `entry`). A record whose payload would exceed
  // kMaxFramePayloadBytes fails with append_frame's serialization error and prepares nothing.
  Result<void, SerializationError> prepare(const Command& command);
  Result<void, SerializationError> prepare(const MemoryEntry& entry);

  // Appends the prepared frame to `file`: one append, or three (header and the bytes before the
  // content, the content, the bytes after it) when the content was left in the record. A failed
  // append may leave the start of the frame in the file, as a failed single append may.
  Result<void, IoError> append_to(WritableFile& file) const;

  // Size of the frame, header included; its payload length and checksum as in its header.
  std::uint64_t size() const { return bytes_.size() + content_.size(); }
  std::uint32_t payload_length() const { return load_u32_le(bytes_.data()); }
  std::uint32_t checksum() const { return load_u32_le(bytes_.data() + 4); }
  // The payload's envelope (marker and index), which every payload starts with.
  std::span<const std::byte> envelope() const {
    return std::span<const std::byte>(bytes_).subspan(kFrameHeaderBytes, kEnvelopeHeaderBytes);
  }

  // Drops the view of the record and lets a large buffer go (release_if_large).
  void release();

 private:
  template <typename T>
  Result<void, SerializationError> prepare_of(const T& record);

  std::vector<std::byte> bytes_;   // the frame, or all of it but the content
  std::size_t content_at_ = 0;     // where the content belongs in bytes_
  std::span<const std::byte> content_;  // the content left in the record; empty when in bytes_
};

// Reads the frames of one file front to back through a read buffer. Checksums and payloads are
// not judged here: the log and the segments react to damage differently.
class FrameReader {
 public:
  // `file` must stay valid while the reader is used; `file_size` is the length to read up to.
  FrameReader(ReadableFile& file, std::uint64_t file_size);

  // Opens `path` through `fs` and reads it up to its length at open; the reader owns the file.
  // A missing file gives an error whose is_not_found() is true.
  static Result<FrameReader, IoError> open(FileSystem& fs, const std::filesystem::path& path);

  struct Frame {
    std::uint64_t offset = 0;  // of the length field
    std::uint32_t length = 0;  // payload length L
    std::uint32_t stored_checksum = 0;
    std::span<const std::byte> payload;  // valid until the next call to next()
    bool ends_file = false;  // the frame ends exactly at the end of the file
  };

  enum class Status {
    Frame,  // a complete frame was read into `frame()`
    End,    // the file ends exactly at the current offset
    Torn,   // fewer than a header's bytes remain, or L runs past the end: a torn tail at offset()
  };

  // Reads the next frame. Errors are real read failures, never the end of the file.
  Result<Status, IoError> next();

  // The frame read by the last next() that returned Status::Frame.
  const Frame& frame() const { return frame_; }

  // Offset of the first byte not yet consumed: after Frame, the end of that frame; after End or
  // Torn, where the file is whole up to.
  std::uint64_t offset() const { return offset_; }

  // The length read up to.
  std::uint64_t file_size() const { return file_size_; }

  // Skips payload bytes instead of returning them (count_entries needs only the lengths).
  void set_skip_payloads(bool skip) { skip_payloads_ = skip; }

  // Closes a file the reader owns (before the file is cut, say); next() must not follow.
  void close() { owned_.reset(); }

 private:
  FrameReader(std::unique_ptr<ReadableFile> owned, std::uint64_t file_size);

  Result<bool, IoError> fill(std::uint64_t at, std::size_t need);

  std::unique_ptr<ReadableFile> owned_;  // the file, when the reader opened it
  ReadableFile* file_;
  std::uint64_t file_size_;
  std::uint64_t offset_ = 0;
  bool skip_payloads_ = false;
  // Read buffer: holds bytes [buffer_start_, buffer_start_ + buffer_length_) of the file.
  std::vector<std::byte> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::size_t buffer_length_ = 0;
  std::vector<std::byte> large_;  // payloads larger than the read buffer
  Frame frame_;
};

// Byte ranges of one file, read through a window held in memory, so ranges that follow each
// other are served from one large read. The file must outlive the window.
class FileWindow {
 public:
  FileWindow(ReadableFile& file, std::uint64_t size) : file_(&file), size_(size) {}

  // Bytes [offset, offset + n) of the file, valid until the next call. When the window does not
  // hold them, it is refilled from `offset` with max(n, read_ahead) bytes (fewer at the end of
  // the file). Empty when the range runs past the end of the file; no sum wraps, whatever
  // `offset` is.
  Result<std::span<const std::byte>, IoError> at(std::uint64_t offset, std::size_t n,
                                                 std::size_t read_ahead);
  std::uint64_t size() const { return size_; }

 private:
  ReadableFile* file_;
  std::uint64_t size_;
  std::uint64_t start_ = 0;  // the window holds bytes [start_, start_ + bytes_.size())
  std::vector<std::byte> bytes_;
};

// A crash tears only the end of a file: no whole frame follows a torn one. A frame whose length
// field was damaged looks torn as well (it claims to run past the end of the file), and a frame
// whose bytes were damaged fails its checksum, yet whole frames may follow either, and cutting
// them would destroy acknowledged records. Tells whether a whole frame (its length within the
// bytes, its checksum right) starts anywhere after the first byte of [from, to) of the file at
// `path`. The answer errs toward yes, which keeps the bytes: for a tail longer than
// kTornTailScanLimit, and once the checksums tried would cover the tail a few times over.
inline constexpr std::uint64_t kTornTailScanLimit = std::uint64_t{64} << 20;
Result<bool, IoError> whole_frame_follows(FileSystem& fs, const std::filesystem::path& path,
                                          std::uint64_t from, std::uint64_t to);

}  // namespace tessaradb
