#pragma once

// Frame-level damage for storage tests: changes a payload and seals it again, so only a decoder
// can see the change (the frame's checksum holds).

#include <cstdint>
#include <filesystem>
#include <span>

#include "storage/frame.hpp"
#include "testing/storage_damage.hpp"

namespace tessaradb::testing {

// Rewrites the checksum of the frame at `offset` to match its payload as it now is.
inline void reseal_frame(const std::filesystem::path& path, std::uint64_t offset) {
  const auto bytes = read_file(path);
  const std::uint32_t length = load_u32_le(bytes.data() + offset);
  const std::uint32_t crc = crc32_cksum(
      std::span<const std::byte>(bytes.data() + offset + kFrameHeaderBytes, length));
  overwrite_u32(path, offset + 4, crc);
}

// Sets the u32 at `payload_offset` inside the payload of the frame at `frame_offset` (the
// envelope index at 1, a command's tag at 5) and reseals the frame.
inline void overwrite_payload_u32(const std::filesystem::path& path, std::uint64_t frame_offset,
                                  std::uint64_t payload_offset, std::uint32_t value) {
  overwrite_u32(path, frame_offset + kFrameHeaderBytes + payload_offset, value);
  reseal_frame(path, frame_offset);
}

}  // namespace tessaradb::testing
