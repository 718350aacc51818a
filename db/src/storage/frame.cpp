#include "storage/frame.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "storage/crc32_fold.hpp"

namespace tessaradb {
namespace {

constexpr std::uint32_t kCrcPolynomial = 0x04C11DB7;

// tables[0] is the classic MSB-first table; tables[k][i] is the CRC of byte i followed by k zero
// bytes, which lets the loop fold eight input bytes per step (slicing by eight).
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) ? (crc << 1) ^ kCrcPolynomial : crc << 1;
    }
    t[0][i] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint32_t prev = t[k - 1][i];
      t[k][i] = (prev << 8) ^ t[0][prev >> 24];
    }
  }
  return t;
}

constexpr CrcTables kCrcTables = make_crc_tables();

// Large enough that a sequential read costs few system calls; payloads above it are read into
// their own buffer.
constexpr std::size_t kReadBufferBytes = 64 * 1024;

std::uint8_t byte_at(const std::byte* p, std::size_t i) {
  return std::to_integer<std::uint8_t>(p[i]);
}

// Appends the frame of `record` to `out`; nothing is appended when the record is too large.
template <typename T>
Result<void, SerializationError> append_frame_of(const T& record, std::vector<std::byte>& out) {
  const std::uint64_t payload = kEnvelopeHeaderBytes + encoded_size(record);
  if (auto fits = check_frame_payload(payload); !fits) return std::move(fits).error();
  const std::size_t start = out.size();
  out.resize(start + kFrameHeaderBytes + payload);
  const std::span<std::byte> body(out.data() + start + kFrameHeaderBytes, payload);
  write_versioned(record, body);
  store_u32_le(out.data() + start, static_cast<std::uint32_t>(payload));
  store_u32_le(out.data() + start + 4, crc32_cksum(body));
  return {};
}

}  // namespace

Result<void, SerializationError> check_frame_payload(std::uint64_t payload_bytes) {
  if (payload_bytes <= kMaxFramePayloadBytes) return {};
  return SerializationError{"record of " + std::to_string(payload_bytes) +
                            " bytes exceeds the frame limit of " +
                            std::to_string(kMaxFramePayloadBytes) + " bytes"};
}

namespace {

// Continues a CRC (without its final inversion) over `bytes`, eight bytes per step.
std::uint32_t crc32_table_update(std::uint32_t crc, std::span<const std::byte> bytes) {
  const auto& t = kCrcTables;
  const std::byte* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    const std::uint32_t hi = crc ^ ((std::uint32_t{byte_at(p, 0)} << 24) |
                                    (std::uint32_t{byte_at(p, 1)} << 16) |
                                    (std::uint32_t{byte_at(p, 2)} << 8) | byte_at(p, 3));
    crc = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^
          t[3][byte_at(p, 4)] ^ t[2][byte_at(p, 5)] ^ t[1][byte_at(p, 6)] ^ t[0][byte_at(p, 7)];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc << 8) ^ t[0][(crc >> 24) ^ byte_at(p++, 0)];
  return crc;
}

}  // namespace

namespace {

// a(x) * b(x) mod P(x), for the unreflected 32-bit residues the table code works with (bit k is
// the coefficient of x^k).
std::uint32_t multiply_mod_p(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (int bit = 31; bit >= 0; --bit) {
    product = (product & 0x80000000u) ? (product << 1) ^ kCrcPolynomial : product << 1;
    if ((b >> bit) & 1u) product ^= a;
  }
  return product;
}

// Pieces at least this long are checksummed apart (with folding) and combined; shorter ones
// continue the running CRC, which costs less than a combination.
constexpr std::size_t kCombineFromBytes = 64 * 1024;

// x^(8 * bytes) mod P(x): what a CRC residue is multiplied by when `bytes` more bytes follow.
std::uint32_t shift_for(std::uint64_t bytes) {
  std::uint32_t result = 1;       // x^0
  std::uint32_t power = 1u << 8;  // x^8
  for (; bytes != 0; bytes >>= 1) {
    if (bytes & 1u) result = multiply_mod_p(result, power);
    power = multiply_mod_p(power, power);
  }
  return result;
}

}  // namespace

std::uint32_t crc32_cksum(std::initializer_list<std::span<const std::byte>> pieces) {
  // Without its final inversion the CRC is linear: crc(A + B) = crc(A) * x^(8|B|) + crc(B). A
  // long piece gets the folding crc32_cksum; short ones continue the table loop.
  std::uint32_t crc = 0;
  for (const std::span<const std::byte> piece : pieces) {
    if (piece.size() >= kCombineFromBytes) {
      crc = multiply_mod_p(crc, shift_for(piece.size())) ^ (crc32_cksum(piece) ^ 0xFFFFFFFFu);
    } else {
      crc = crc32_table_update(crc, piece);
    }
  }
  return crc ^ 0xFFFFFFFFu;
}

std::uint32_t crc32_cksum(std::span<const std::byte> bytes) {
  Crc32Accumulator crc;
  crc.update(bytes);
  return crc.value();
}

void Crc32Accumulator::update(std::span<const std::byte> bytes) {
  // A long piece after a prefix (a file read window by window) is checksummed on its own, with
  // the folding below, and combined with the prefix's CRC, which costs less than the table loop.
  if (state_ != 0 && bytes.size() >= kCombineFromBytes && detail::crc_fold_supported()) {
    Crc32Accumulator piece;
    piece.update(bytes);
    state_ = multiply_mod_p(state_, shift_for(bytes.size())) ^ piece.state_;
    return;
  }
  // Long inputs (every record with an embedding) are folded with carry-less multiplication
  // down to one block first; the values are the table's. The fold starts from a zero CRC, so
  // only a first piece (or one after a prefix whose CRC happens to be zero) takes it.
  if (state_ == 0 && bytes.size() >= detail::kCrcFoldMinBytes && detail::crc_fold_supported()) {
    std::byte folded[16];
    const std::size_t consumed = detail::crc_fold(bytes, folded);
    state_ = crc32_table_update(0, folded);
    bytes = bytes.subspan(consumed);
  }
  state_ = crc32_table_update(state_, bytes);
}

std::uint32_t crc32_cksum_extend(std::uint32_t crc_of_prefix, std::span<const std::byte> bytes) {
  return crc32_table_update(crc_of_prefix ^ 0xFFFFFFFFu, bytes) ^ 0xFFFFFFFFu;
}

Result<void, SerializationError> append_frame(const Command& command, std::vector<std::byte>& out) {
  return append_frame_of(command, out);
}

Result<void, SerializationError> append_frame(const MemoryEntry& entry, std::vector<std::byte>& out) {
  return append_frame_of(entry, out);
}

template <typename T>
Result<void, SerializationError> PreparedFrame::prepare_of(const T& record) {
  const MemoryEntry* memory = memory_of(record);
  if (memory == nullptr || memory->content.size() < kDirectContentBytes) {
    bytes_.clear();
    content_ = {};
    if (auto framed = append_frame(record, bytes_); !framed) return framed;
    content_at_ = bytes_.size();
    return {};
  }
  const std::uint64_t payload = kEnvelopeHeaderBytes + encoded_size(record);
  if (auto fits = check_frame_payload(payload); !fits) return std::move(fits).error();
  const std::span<const std::byte> content = std::as_bytes(std::span(memory->content));
  bytes_.resize(kFrameHeaderBytes + payload - content.size());
  const std::span<std::byte> body = std::span(bytes_).subspan(kFrameHeaderBytes);
  const std::size_t at = write_versioned_around_content(record, body);
  content_at_ = kFrameHeaderBytes + at;
  content_ = content;
  store_u32_le(bytes_.data(), static_cast<std::uint32_t>(payload));
  store_u32_le(bytes_.data() + 4, crc32_cksum({body.first(at), content, body.subspan(at)}));
  return {};
}

Result<void, SerializationError> PreparedFrame::prepare(const Command& command) {
  return prepare_of(command);
}

Result<void, SerializationError> PreparedFrame::prepare(const MemoryEntry& entry) {
  return prepare_of(entry);
}

Result<void, IoError> PreparedFrame::append_to(WritableFile& file) const {
  const std::span<const std::byte> bytes(bytes_);
  if (content_.empty()) return file.append(bytes);
  if (auto head = file.append(bytes.first(content_at_)); !head) return head;
  if (auto content = file.append(content_); !content) return content;
  return file.append(bytes.subspan(content_at_));
}

void PreparedFrame::release() {
  content_ = {};
  release_if_large(bytes_);
}

FrameReader::FrameReader(ReadableFile& file, std::uint64_t file_size)
    : file_(&file), file_size_(file_size) {}

FrameReader::FrameReader(std::unique_ptr<ReadableFile> owned, std::uint64_t file_size)
    : owned_(std::move(owned)), file_(owned_.get()), file_size_(file_size) {}

Result<FrameReader, IoError> FrameReader::open(FileSystem& fs, const std::filesystem::path& path) {
  auto file = fs.open_readable(path);
  if (!file) return std::move(file).error();
  auto size = (*file)->size();
  if (!size) return std::move(size).error();
  return FrameReader(std::move(*file), *size);
}

// Makes bytes [at, at + need) available in buffer_ (need <= kReadBufferBytes). Returns false when
// the file holds fewer bytes than that.
Result<bool, IoError> FrameReader::fill(std::uint64_t at, std::size_t need) {
  if (at >= buffer_start_ && at + need <= buffer_start_ + buffer_length_) return true;
  if (buffer_.size() < kReadBufferBytes) buffer_.resize(kReadBufferBytes);
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(kReadBufferBytes, file_size_ - at));
  auto got = file_->read_at(at, std::span<std::byte>(buffer_.data(), want));
  if (!got) return std::move(got).error();
  buffer_start_ = at;
  buffer_length_ = *got;
  return *got >= need;
}

Result<FrameReader::Status, IoError> FrameReader::next() {
  if (offset_ >= file_size_) return Status::End;
  const std::uint64_t remaining = file_size_ - offset_;
  if (remaining < kFrameHeaderBytes) return Status::Torn;
  auto header = fill(offset_, kFrameHeaderBytes);
  if (!header) return std::move(header).error();
  if (!*header) return Status::Torn;  // the file shrank under us: what is left is a torn tail
  const std::byte* h = buffer_.data() + (offset_ - buffer_start_);
  const std::uint32_t length = load_u32_le(h);
  const std::uint32_t checksum = load_u32_le(h + 4);
  if (length > remaining - kFrameHeaderBytes) return Status::Torn;

  const std::uint64_t payload_at = offset_ + kFrameHeaderBytes;
  std::span<const std::byte> payload;
  if (!skip_payloads_) {
    if (length <= kReadBufferBytes) {
      auto ok = fill(payload_at, length);
      if (!ok) return std::move(ok).error();
      if (!*ok) return Status::Torn;
      payload = std::span<const std::byte>(buffer_.data() + (payload_at - buffer_start_), length);
    } else {
      // Allocated only now that the length is known to fit in the file.
      large_.resize(length);
      auto got = file_->read_at(payload_at, large_);
      if (!got) return std::move(got).error();
      if (*got < length) return Status::Torn;
      payload = large_;
    }
  }
  frame_ = Frame{offset_, length, checksum, payload, length == remaining - kFrameHeaderBytes};
  offset_ += kFrameHeaderBytes + length;
  return Status::Frame;
}

Result<std::span<const std::byte>, IoError> FileWindow::at(std::uint64_t offset, std::size_t n,
                                                           std::size_t read_ahead) {
  if (offset > size_ || n > size_ - offset) return std::span<const std::byte>();
  const bool held = offset >= start_ && offset - start_ <= bytes_.size() &&
                    n <= bytes_.size() - (offset - start_);
  if (!held) {
    bytes_.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(size_ - offset, std::max(n, read_ahead))));
    auto got = file_->read_at(offset, bytes_);
    if (!got) {
      bytes_.clear();
      return std::move(got).error();
    }
    bytes_.resize(*got);
    start_ = offset;
    if (*got < n) return std::span<const std::byte>();  // the file shrank
  }
  return std::span<const std::byte>(bytes_).subspan(static_cast<std::size_t>(offset - start_), n);
}

Result<bool, IoError> whole_frame_follows(FileSystem& fs, const std::filesystem::path& path,
                                          std::uint64_t from, std::uint64_t to) {
  if (to - from > kTornTailScanLimit) return true;
  auto source = fs.open_readable(path);
  if (!source) return std::move(source).error();
  std::vector<std::byte> tail(static_cast<std::size_t>(to - from));
  for (std::size_t done = 0; done < tail.size();) {
    auto got = (*source)->read_at(from + done, std::span<std::byte>(tail).subspan(done));
    if (!got) return std::move(got).error();
    if (*got == 0) return IoError{0, "read " + path.string() + ": unexpected end of file"};
    done += *got;
  }
  const std::uint64_t budget = 4 * tail.size() + (std::uint64_t{1} << 20);
  std::uint64_t spent = 0;
  for (std::size_t at = 1; at + kFrameHeaderBytes <= tail.size(); ++at) {
    const std::uint32_t length = load_u32_le(tail.data() + at);
    if (length == 0 || length > tail.size() - at - kFrameHeaderBytes) continue;
    spent += length;
    if (spent > budget) return true;
    const auto payload = std::span<const std::byte>(tail).subspan(at + kFrameHeaderBytes, length);
    if (crc32_cksum(payload) == load_u32_le(tail.data() + at + 4)) return true;
  }
  return false;
}

}  // namespace tessaradb
