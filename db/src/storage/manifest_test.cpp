/*
 * Checks the manifest's bytes against a hand-built copy, the error each kind of damage gets, a
 * write and read through the real file system, and the checkpoint record of a small file.
 */
#include "storage/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/layout.hpp"
#include "storage/frame.hpp"
#include "storage/wal.hpp"
#include "testing/storage_damage.hpp"
#include "testing/temp_dir.hpp"

namespace tessaradb {
namespace {

Manifest sample() {
  Manifest m;
  for (std::size_t i = 0; i < 16; ++i) m.database.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Only the checkpoint, log generation and pending log generation are present. So the flag byte
  // is 1 + 4 + 8 = 13, and the pending checkpoint slot is all zeros.
  m.checkpoint = CheckpointRecord{3, 0x11223344, 0x0102};
  m.log_generation = 7;
  m.pending_log_generation = 8;
  m.id_high_water = 0x0A0B;
  return m;
}

// The manifest's bytes are part of the on-disk format: a database written by one build must be
// read by the next.
TEST(Manifest, GoldenBytes) {
  std::vector<std::byte> expected = testing::bytes({'T', 'S', 'D', 'B', 'M', 'A', 'N', 'I',  //
                                                    1, 0, 0, 0});
  for (int i = 0; i < 16; ++i) expected.push_back(std::byte(0xA0 + i));
  const auto rest = testing::bytes({
      13,                                                  // checkpoint, log header, pending log
      3, 0, 0, 0, 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11,      // checkpoint generation, checksum
      0x02, 0x01, 0, 0, 0, 0, 0, 0,                        // size
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // no pending checkpoint
      7, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0,      // log generations
      0x0B, 0x0A, 0, 0, 0, 0, 0, 0});                      // id high-water
  expected.insert(expected.end(), rest.begin(), rest.end());
  // The CRC covers the 93 bytes built so far and is appended low byte first, as the encoder does.
  const std::uint32_t crc = crc32_cksum(expected);
  for (int i = 0; i < 4; ++i) expected.push_back(std::byte(static_cast<std::uint8_t>(crc >> (8 * i))));

  const auto encoded = encode_manifest(sample());
  EXPECT_EQ(encoded, expected);
  auto decoded = decode_manifest(encoded, "m");
  ASSERT_TRUE(decoded) << decoded.error().message();
  // Decoding the golden bytes must give back the sample, absent fields included.
  EXPECT_EQ(*decoded, sample());
}

TEST(Manifest, DamageIsNamedAndANewerVersionIsToldApart) {
  const auto good = encode_manifest(sample());
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::string text;
  };
  auto flipped = good;
  // Byte 40 is the high byte of the checkpoint checksum field (offsets 37 to 40), so only the
  // manifest's own checksum catches the change.
  flipped[40] ^= std::byte{1};
  auto newer = good;
  // Offset 8 is the low byte of the version, which becomes 2.
  newer[8] = std::byte{2};
  auto longer = good;
  longer.push_back(std::byte{0});
  const Case cases[] = {
      {"empty", {}, "the manifest /db/m is damaged: it does not start with the manifest's magic"},
      {"flipped", flipped, "the manifest /db/m is damaged: checksum mismatch"},
      {"longer", longer, "the manifest /db/m is damaged: it holds 98 bytes, not 97"},
      {"newer", newer, "the manifest /db/m has format version 2, newer than version 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_manifest(c.bytes, "/db/m");
    ASSERT_FALSE(decoded);
    // Every case except the newer version counts as corruption.
    EXPECT_EQ(decoded.error().is_corruption(), std::string(c.name) != "newer");
    // rfind(text, 0) == 0 checks that the message starts with text.
    EXPECT_EQ(decoded.error().message().rfind(c.text, 0), 0u) << decoded.error().message();
  }
}

TEST(Manifest, WrittenDurablyAndReadBack) {
  testing::TempDir dir;
  const auto path = dir / "tessaradb.manifest";
  auto missing = read_manifest(path, default_file_system());
  ASSERT_TRUE(missing);
  // A missing file reads as success with no manifest.
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(write_manifest(path, sample(), default_file_system()));
  auto read = read_manifest(path, default_file_system());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, sample());
  // A completed write leaves no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(manifest_temporary_for(path)));
}

TEST(Manifest, CheckpointRecordOfAFileIsItsChecksumAndLength) {
  testing::TempDir dir;
  const auto bytes = testing::bytes({1, 2, 3, 4, 5});
  testing::write_file(dir / "f", bytes);
  // A 5-byte file with generation 4 gives size 5 and the CRC of those bytes.
  auto record = checkpoint_record_of_file(dir / "f", 4, default_file_system());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (CheckpointRecord{4, crc32_cksum(bytes), 5}));
}

}  // namespace
}  // namespace tessaradb
