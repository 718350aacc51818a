#include "storage/frame.hpp"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "io/file.hpp"
#include "storage/crc32_fold.hpp"
#include "testing/allocation_tracking.hpp"
#include "testing/storage_records.hpp"
#include "testing/temp_dir.hpp"

namespace tessaradb {
namespace {

std::span<const std::byte> as_bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// The definition, one bit at a time, MSB first.
std::uint32_t reference_crc(std::span<const std::byte> bytes) {
  std::uint32_t crc = 0;
  for (std::byte b : bytes) {
    crc ^= std::uint32_t{std::to_integer<std::uint8_t>(b)} << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  }
  return crc ^ 0xFFFFFFFFu;
}

std::vector<std::byte> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(n);
  for (std::byte& b : out) b = std::byte(static_cast<std::uint8_t>(rng()));
  return out;
}

TEST(Crc32Fold, MatchesTheBitwiseDefinitionAcrossBlockBoundariesAndAlignments) {
  const std::vector<std::byte> data = random_bytes(1 << 20, 7);
  // Every length across the fold thresholds and the 16-, 64- and 256-byte block boundaries of
  // both fold widths, at every alignment of a 16-byte load; then long payloads like records with
  // embeddings.
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length = 0; length <= 700; ++length) {
      const std::span<const std::byte> bytes(data.data() + offset, length);
      ASSERT_EQ(crc32_cksum(bytes), reference_crc(bytes)) << "offset " << offset << " length "
                                                        << length;
    }
  }
  for (std::size_t length : {1541u, 1553u, 4096u, 65537u, 1u << 20}) {
    const std::span<const std::byte> bytes(data.data(), length);
    EXPECT_EQ(crc32_cksum(bytes), reference_crc(bytes)) << length;
  }
  // All-zero and all-ones blocks, where a wrong fold constant could cancel out.
  for (std::uint8_t fill : {0x00, 0xFF}) {
    const std::vector<std::byte> same(1000, std::byte{fill});
    EXPECT_EQ(crc32_cksum(same), reference_crc(same)) << int{fill};
  }
}

TEST(Crc32Fold, FoldedBlockKeepsTheChecksumOfWhatItReplaces) {
  if (!detail::crc_fold_supported()) GTEST_SKIP() << "no carry-less multiplication here";
  const std::vector<std::byte> data = random_bytes(1000, 11);
  std::byte folded[16];
  const std::size_t consumed = detail::crc_fold(data, folded);
  EXPECT_EQ(consumed, 992u);  // whole blocks only: 8 bytes remain for the table
  std::vector<std::byte> replaced(folded, folded + 16);
  replaced.insert(replaced.end(), data.begin() + static_cast<std::ptrdiff_t>(consumed), data.end());
  EXPECT_EQ(reference_crc(replaced), reference_crc(data));
}

TEST(Crc32Cksum, CheckValues) {
  EXPECT_EQ(crc32_cksum(as_bytes("123456789")), 0x765E7680u);
  EXPECT_EQ(crc32_cksum({}), 0xFFFFFFFFu);
  EXPECT_EQ(crc32_cksum(as_bytes("a")), reference_crc(as_bytes("a")));
}

TEST(Crc32Cksum, MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 rng{12345};
  std::vector<std::byte> data(300);
  for (auto& b : data) b = std::byte(static_cast<std::uint8_t>(rng()));
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t length = 0; start + length <= data.size(); length += 7) {
      const std::span<const std::byte> piece(data.data() + start, length);
      ASSERT_EQ(crc32_cksum(piece), reference_crc(piece)) << start << " " << length;
    }
  }
}

// Short pieces continue the table loop; a long one after a prefix is combined with it.
TEST(Crc32Accumulator, PiecesGiveTheChecksumOfTheWhole) {
  const std::vector<std::byte> data = random_bytes(200000, 5);
  for (const std::size_t whole : {std::size_t{1000}, data.size()}) {
    const std::span<const std::byte> all = std::span<const std::byte>(data).first(whole);
    for (const std::size_t split : {std::size_t{0}, std::size_t{3}, std::size_t{64},
                                    std::size_t{500}, std::size_t{1000}, std::size_t{70000}}) {
      if (split > whole) continue;
      Crc32Accumulator crc;
      crc.update(all.first(split));
      crc.update(all.subspan(split));
      EXPECT_EQ(crc.value(), reference_crc(all)) << whole << " split at " << split;
    }
  }
}

TEST(Frame, HeaderHoldsLengthAndChecksumOfThePayload) {
  const Command command = DeleteMemory{MemoryId{7}};
  std::vector<std::byte> frame;
  ASSERT_TRUE(append_frame(command, frame));
  ASSERT_EQ(frame.size(), kFrameHeaderBytes + 17);
  const std::span<const std::byte> payload(frame.data() + kFrameHeaderBytes, 17);
  EXPECT_EQ(load_u32_le(frame.data()), 17u);
  EXPECT_EQ(load_u32_le(frame.data() + 4), crc32_cksum(payload));
  EXPECT_EQ(std::vector<std::byte>(payload.begin(), payload.end()), *serialize_versioned(command));

  // A second frame goes after the bytes already there, which stay as they were.
  std::vector<std::byte> two = frame;
  ASSERT_TRUE(append_frame(command, two));
  std::vector<std::byte> expected = frame;
  expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(two, expected);
}

TEST(Frame, PayloadLimitIsTheLengthField) {
  EXPECT_TRUE(check_frame_payload(0xFFFFFFFFull));
  auto refused = check_frame_payload(0x100000000ull);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "record of 4294967296 bytes exceeds the frame limit of 4294967295 bytes");
}

// Split anywhere, the pieces' CRC is the CRC of their concatenation: short pieces continue the
// table loop, long ones are combined through x^(8n) mod P.
TEST(Crc32Pieces, EqualsTheChecksumOfTheConcatenation) {
  const std::vector<std::byte> data = random_bytes(300000, 11);
  const std::span<const std::byte> all(data);
  const std::size_t cuts[][2] = {{0, 0}, {0, 300000}, {5, 6}, {100, 70000}, {65536, 200000},
                                 {1, 299999}, {150000, 150001}, {299990, 300000}};
  for (const auto& [a, b] : cuts) {
    SCOPED_TRACE(std::to_string(a) + "/" + std::to_string(b));
    EXPECT_EQ(crc32_cksum({all.first(a), all.subspan(a, b - a), all.subspan(b)}),
              crc32_cksum(all));
  }
}

// A memory with a large content is framed without copying the content, into exactly the bytes
// append_frame gives, whether it is a segment record or a logged insert; a small one is framed
// whole. Appending the frame makes no allocation the size of the content.
TEST(PreparedFrame, LargeContentsAreWrittenFromTheRecordInTheBytesOfAppendFrame) {
  for (const std::size_t content_bytes : {std::size_t{100}, std::size_t{4} << 20}) {
    SCOPED_TRACE(content_bytes);
    MemoryEntry entry = testing::make_extended_entry(9);
    entry.content.assign(content_bytes, 'c');
    for (const bool as_command : {false, true}) {
      const Command command = InsertMemory{entry};
      std::vector<std::byte> expected;
      ASSERT_TRUE(as_command ? append_frame(command, expected) : append_frame(entry, expected));

      testing::TempDir dir;
      const auto path = dir.path() / "frames";
      auto file = default_file_system().open_writable(path, WriteMode::Append);
      ASSERT_TRUE(file);
      PreparedFrame frame;
      testing::start_allocation_tracking();
      ASSERT_TRUE(as_command ? frame.prepare(command) : frame.prepare(entry));
      ASSERT_TRUE(frame.append_to(**file));
      const std::size_t largest = testing::stop_allocation_tracking();
      ASSERT_TRUE((*file)->close());
      if (content_bytes > PreparedFrame::kDirectContentBytes) {
        EXPECT_LT(largest, content_bytes);
      }
      EXPECT_EQ(frame.size(), expected.size());
      EXPECT_EQ(frame.checksum(), load_u32_le(expected.data() + 4));

      std::vector<std::byte> written(expected.size() + 1);
      auto readable = default_file_system().open_readable(path);
      ASSERT_TRUE(readable);
      auto got = (*readable)->read_at(0, written);
      ASSERT_TRUE(got);
      written.resize(*got);
      EXPECT_TRUE(written == expected);
    }
  }
}

}  // namespace
}  // namespace tessaradb
