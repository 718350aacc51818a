/*
 * Encodes and decodes the fixed 97-byte manifest, reads it from and writes it to a file through
 * FileSystem, and computes a file's checkpoint record. encode_manifest writes the fields
 * little-endian in offset order and ends with a CRC-32/CKSUM of all earlier bytes. decode_manifest
 * checks magic, version, length, checksum and flags in that order, then reads each field at the
 * same fixed offset the encoder used. read_manifest and write_manifest wrap these with file IO: a
 * missing file becomes an empty result, and other IO failures become ManifestError::Io.
 */
#include "storage/manifest.hpp"

#include <algorithm>
#include <random>
#include <utility>

#include "core/hex.hpp"
#include "io/layout.hpp"
#include "storage/frame.hpp"

namespace tessaradb {
namespace {

constexpr std::string_view kManifestMagic = "TSDBMANI";
// The checksum covers every byte before the trailing four: 97 - 4 = 93, so it sits at offset 93.
constexpr std::size_t kChecksummedBytes = kManifestBytes - 4;

// Each bit marks an optional Manifest field as present; an absent field still takes its slot,
// written as zeros.
enum ManifestFlag : std::uint8_t {
  kHasCheckpoint = 1,
  kHasPendingCheckpoint = 2,
  kLogHasHeader = 4,
  kHasPendingLogGeneration = 8,
};
// The union of the four flag bits (1|2|4|8); any other set bit makes decode_manifest report
// damage.
constexpr std::uint8_t kKnownFlags = 15;

// Little-endian, lowest byte first: 0x0A0B becomes 0B 0A 00 00 00 00 00 00.
void put_u64(std::vector<std::byte>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(std::byte(static_cast<std::uint8_t>(value >> (8 * i))));
}
void put_u32(std::vector<std::byte>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(std::byte(static_cast<std::uint8_t>(value >> (8 * i))));
}
// Rebuilds a little-endian u64 from two 32-bit halves, the low half at in and the high half at in
// + 4.
std::uint64_t get_u64(const std::byte* in) {
  return std::uint64_t{load_u32_le(in)} | (std::uint64_t{load_u32_le(in + 4)} << 32);
}

// Always writes 20 bytes (8 + 4 + 8). An absent record fills its slot with the zeros of a default
// CheckpointRecord, so later offsets stay fixed.
void put_record(std::vector<std::byte>& out, const std::optional<CheckpointRecord>& record) {
  const CheckpointRecord r = record.value_or(CheckpointRecord{});
  put_u64(out, r.generation);
  put_u32(out, r.checksum);
  put_u64(out, r.size);
}
// Reads the slot written by put_record: generation at +0, checksum at +8, size at +12.
CheckpointRecord get_record(const std::byte* in) {
  return CheckpointRecord{get_u64(in), load_u32_le(in + 8), get_u64(in + 12)};
}

ManifestError damaged(const std::filesystem::path& path, std::string text) {
  return ManifestError{ManifestError::Damaged{path.string(), std::move(text)}};
}

}  // namespace

std::string ManifestError::message() const {
  // Tries each alternative of kind in turn and leaves Mismatch for the end. There, std::get throws
  // bad_variant_access if kind holds any alternative not handled above.
  if (const auto* io = std::get_if<Io>(&kind)) return "IO error: " + io->inner.message();
  if (const auto* d = std::get_if<Damaged>(&kind)) {
    return "the manifest " + d->path + " is damaged: " + d->text;
  }
  if (const auto* newer = std::get_if<NewerFormat>(&kind)) {
    return "the manifest " + newer->path + " has format version " +
           std::to_string(newer->version) + ", newer than version " +
           std::to_string(kManifestVersion) + ", the newest this version of TessaraDB reads";
  }
  return std::get<Mismatch>(kind).text;
}

// Fills the 16 bytes four at a time, splitting each 32-bit draw low byte first, so it makes four
// draws. The loop relies on the array length being a multiple of 4.
DatabaseIdentity DatabaseIdentity::random() {
  std::random_device source;  // the system's random source (getrandom / /dev/urandom)
  DatabaseIdentity identity;
  for (std::size_t i = 0; i < identity.bytes.size(); i += 4) {
    const std::uint32_t word = source();
    for (std::size_t j = 0; j < 4; ++j) {
      identity.bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  }
  return identity;
}

std::string DatabaseIdentity::to_hex() const {
  std::string text;
  for (std::uint8_t byte : bytes) text += tessaradb::to_hex(byte, 2);
  return text;
}

// Appends fields in offset order, so out grows to exactly 8 + 4 + 16 + 1 + 20 + 20 + 8 + 8 + 8 + 4
// = 97 bytes.
std::vector<std::byte> encode_manifest(const Manifest& manifest) {
  std::vector<std::byte> out;
  out.reserve(kManifestBytes);
  for (char c : kManifestMagic) out.push_back(std::byte(static_cast<std::uint8_t>(c)));
  put_u32(out, kManifestVersion);
  for (std::uint8_t byte : manifest.database.bytes) out.push_back(std::byte(byte));
  std::uint8_t flags = 0;
  if (manifest.checkpoint) flags |= kHasCheckpoint;
  if (manifest.pending_checkpoint) flags |= kHasPendingCheckpoint;
  // A present generation of 0 still sets its flag, so decoding gives back a present 0 rather than
  // none.
  if (manifest.log_generation) flags |= kLogHasHeader;
  if (manifest.pending_log_generation) flags |= kHasPendingLogGeneration;
  out.push_back(std::byte(flags));
  put_record(out, manifest.checkpoint);
  put_record(out, manifest.pending_checkpoint);
  put_u64(out, manifest.log_generation.value_or(0));
  put_u64(out, manifest.pending_log_generation.value_or(0));
  put_u64(out, manifest.id_high_water);
  put_u32(out, crc32_cksum(out));
  return out;
}

Result<Manifest, ManifestError> decode_manifest(std::span<const std::byte> bytes,
                                                const std::filesystem::path& path) {
  // The 12-byte minimum (magic plus version) keeps the version read at offset 8 in bounds. An
  // empty or short input is reported as bad magic.
  if (bytes.size() < kManifestMagic.size() + 4 ||
      !std::equal(kManifestMagic.begin(), kManifestMagic.end(), bytes.begin(),
                  [](char c, std::byte b) { return std::byte(static_cast<std::uint8_t>(c)) == b; })) {
    return damaged(path, "it does not start with the manifest's magic bytes");
  }
  const std::uint32_t version = load_u32_le(bytes.data() + 8);
  // Checked before the length and checksum, so a newer file is reported as NewerFormat even if its
  // size is not 97.
  if (version > kManifestVersion) {
    return ManifestError{ManifestError::NewerFormat{path.string(), version}};
  }
  // Lower versions, 0 included, are not newer and so count as damage.
  if (version != kManifestVersion) return damaged(path, "unknown version " + std::to_string(version));
  // The length must be exact, so a 98-byte input is refused even when its first 97 bytes form a
  // valid manifest.
  if (bytes.size() != kManifestBytes) {
    return damaged(path, "it holds " + std::to_string(bytes.size()) + " bytes, not " +
                             std::to_string(kManifestBytes));
  }
  const std::uint32_t stored = load_u32_le(bytes.data() + kChecksummedBytes);
  const std::uint32_t actual = crc32_cksum(bytes.first(kChecksummedBytes));
  if (stored != actual) {
    return damaged(path, "checksum mismatch: expected " + tessaradb::to_hex(stored, 8) + ", got " +
                             tessaradb::to_hex(actual, 8));
  }
  const std::byte* p = bytes.data();
  Manifest manifest;
  for (std::size_t i = 0; i < manifest.database.bytes.size(); ++i) {
    manifest.database.bytes[i] = std::to_integer<std::uint8_t>(p[12 + i]);
  }
  const auto flags = std::to_integer<std::uint8_t>(p[28]);
  if ((flags & ~kKnownFlags) != 0) {
    return damaged(path, "unknown flags " + tessaradb::to_hex(flags, 2));
  }
  // A field whose flag is clear stays none, whatever bytes its slot holds.
  if (flags & kHasCheckpoint) manifest.checkpoint = get_record(p + 29);
  if (flags & kHasPendingCheckpoint) manifest.pending_checkpoint = get_record(p + 49);
  if (flags & kLogHasHeader) manifest.log_generation = get_u64(p + 69);
  if (flags & kHasPendingLogGeneration) manifest.pending_log_generation = get_u64(p + 77);
  manifest.id_high_water = get_u64(p + 85);
  return manifest;
}

Result<std::optional<Manifest>, ManifestError> read_manifest(const std::filesystem::path& path,
                                                             FileSystem& fs) {
  auto file = fs.open_readable(path);
  if (!file) {
    // A missing file is not an error. The caller gets success with no manifest, which tells an
    // uncreated database apart from a damaged one.
    if (file.error().is_not_found()) return std::optional<Manifest>{};
    return ManifestError{ManifestError::Io{std::move(file).error()}};
  }
  // One byte more than a manifest holds, so a longer file is told apart from a whole one.
  std::vector<std::byte> bytes(kManifestBytes + 1);
  std::size_t length = 0;
  // read_at may return fewer bytes than asked, so reading goes on until the buffer is full or a
  // read returns 0.
  while (length < bytes.size()) {
    auto got = (*file)->read_at(length, std::span<std::byte>(bytes).subspan(length));
    if (!got) return ManifestError{ManifestError::Io{std::move(got).error()}};
    if (*got == 0) break;
    length += *got;
  }
  // Shrinking to what was read lets decode_manifest's length check see a short file as short and a
  // longer one as 98 bytes.
  bytes.resize(length);
  auto manifest = decode_manifest(bytes, path);
  if (!manifest) return std::move(manifest).error();
  return std::optional<Manifest>(std::move(*manifest));
}

Result<void, ManifestError> write_manifest(const std::filesystem::path& path,
                                           const Manifest& manifest, FileSystem& fs) {
  const std::vector<std::byte> bytes = encode_manifest(manifest);
  if (auto written = durable_rewrite(fs, path, manifest_temporary_for(path), bytes); !written) {
    return ManifestError{ManifestError::Io{std::move(written).error()}};
  }
  return {};
}

Result<CheckpointRecord, IoError> checkpoint_record_of_file(const std::filesystem::path& path,
                                                            std::uint64_t generation,
                                                            FileSystem& fs) {
  auto file = fs.open_readable(path);
  if (!file) return std::move(file).error();
  // Checksum and size start at 0 and grow with each chunk; the size doubles as the next read
  // offset.
  CheckpointRecord record{generation, 0, 0};
  Crc32Accumulator crc;
  auto size = (*file)->size();
  if (!size) return std::move(size).error();
  // A small file is read through a buffer of its own size (plus room to see its end).
  std::vector<std::byte> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(*size + 1, std::uint64_t{1} << 20)));
  // Stops at a read of 0 rather than at the size found above, so every byte present at read time
  // is counted. For a 5-byte file the buffer holds 6 bytes: the first read returns 5, and the
  // second, at offset 5, returns 0.
  for (;;) {
    auto got = (*file)->read_at(record.size, buffer);
    if (!got) return std::move(got).error();
    if (*got == 0) break;
    crc.update(std::span<const std::byte>(buffer).first(*got));
    record.size += *got;
  }
  record.checksum = crc.value();
  return record;
}

}  // namespace tessaradb
