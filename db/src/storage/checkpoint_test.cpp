/*
 * Exercises save_checkpoint and load_checkpoint inside a temporary directory: round trips, the
 * exact size of an empty checkpoint, missing and damaged files, older versions, a stale temporary
 * file and injected I/O failures. Each damaged file is built by editing a valid saved file in
 * memory and writing it back, and errors are compared by message prefix, so stored and computed
 * checksums never have to be spelled out. The last test decodes through a ByteSource with several
 * window sizes and checks that the outcome equals a one-buffer decode, for every prefix of a valid
 * and a corrupted checkpoint.
 */
#include "storage/checkpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "storage/frame.hpp"
#include "storage/serialization.hpp"

#include "testing/storage_damage.hpp"
#include "testing/storage_fault_fs.hpp"
#include "testing/storage_records.hpp"
#include "testing/temp_dir.hpp"

namespace tessaradb {
namespace {

using testing::make_entry;

// Four memories with ids 1 to 4 and two edges, one closing 4 back to 1; EXPECT is used rather than
// ASSERT because gtest's ASSERT macros cannot appear in a function returning a value.
StateMachine small_state() {
  StateMachine state;
  for (std::uint64_t id = 1; id <= 4; ++id) state.insert_memory(make_entry(id, 8));
  EXPECT_TRUE(state.add_edge(MemoryId{1}, MemoryId{2}, "next"));
  EXPECT_TRUE(state.add_edge(MemoryId{4}, MemoryId{1}, "back"));
  return state;
}

class CheckpointTest : public ::testing::Test {
 protected:
  // The extra "db" level does not exist beforehand, so a save has to create the parent directory
  // itself.
  std::filesystem::path path() const { return dir_ / "db" / "tessaradb.ckpt"; }

  testing::TempDir dir_;
};

TEST_F(CheckpointTest, SaveCreatesTheDirectoryAndLoadsBack) {
  const StateMachine state = small_state();
  ASSERT_TRUE(save_checkpoint(path(), state, nullptr, 17));
  // After a successful save no temporary sibling is left behind: durable_rewrite renamed it over
  // the checkpoint.
  EXPECT_FALSE(std::filesystem::exists(replace_extension(path(), "ckpt.tmp")));
  auto loaded = load_checkpoint(path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->version, kNewestCheckpointVersion);
  EXPECT_EQ((*loaded)->last_applied_id, 17u);
  EXPECT_TRUE((*loaded)->state_machine == state);
}

// Version 4's version field, last_applied_id, high-water mark and CRC trailer take 4 + 8 + 8 + 4 =
// 24 bytes, so an empty state encodes in the remaining 24.
TEST_F(CheckpointTest, EmptyStateWrites48Bytes) {
  ASSERT_TRUE(save_checkpoint(path(), StateMachine{}, nullptr, 0));
  EXPECT_EQ(std::filesystem::file_size(path()), 48u);
}

TEST_F(CheckpointTest, IdHighWaterMarkSurvivesTheNewestMemorysDeletion) {
  StateMachine state = small_state();
  // Deleting the newest id checks that the stored mark, not the largest surviving id, sets
  // id_high_water.
  ASSERT_TRUE(state.delete_memory(MemoryId{4}));
  ASSERT_TRUE(save_checkpoint(path(), state, nullptr, 9));
  auto loaded = load_checkpoint(path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->state_machine.id_high_water(), 4u);
  EXPECT_EQ((*loaded)->state_machine.memory_count(), 3u);
}

TEST_F(CheckpointTest, MissingFileIsNone) {
  auto loaded = load_checkpoint(path());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(CheckpointTest, DamagedFilesFailWithTheirCase) {
  ASSERT_TRUE(save_checkpoint(path(), small_state(), nullptr, 3));
  const auto valid = testing::read_file(path());
  // One byte of a memory's content changed ("AAAAAAAAAA" -> "AAAAA@AAAA"): the checksum finds it
  // before anything is decoded, and the error names the file.
  auto content_flipped = valid;
  const StateMachine state = small_state();
  const std::string content = state.get(MemoryId{2})->content;
  const auto at = std::search(content_flipped.begin(), content_flipped.end(),
                              reinterpret_cast<const std::byte*>(content.data()),
                              reinterpret_cast<const std::byte*>(content.data() + content.size()));
  ASSERT_NE(at, content_flipped.end());
  // Flips the lowest bit of the content's sixth byte, leaving the length and every other field
  // intact.
  at[5] ^= std::byte{0x01};
  auto checksum_flipped = valid;
  // The last byte lies in the CRC trailer, so only the stored checksum changes.
  checksum_flipped.back() ^= std::byte{0x80};
  // Version 2 is the extended checkpoint without forms: version 3's body does not decode as one.
  // Version 4 is newer than this build knows and is refused before its body is looked at.
  auto version_2_body_3 = valid;
  version_2_body_3[0] = std::byte{2};
  // The first version this build does not know.
  auto newer_version = valid;
  // Only byte 0 is rewritten, so the version field is read little-endian; the expected messages' 5
  // is this value.
  newer_version[0] = static_cast<std::byte>(kNewestCheckpointVersion + 1);
  auto newer_version_cut = newer_version;
  // At 40 bytes the body could not decode, so an UnsupportedVersion result shows the version is
  // refused before the body is read.
  newer_version_cut.resize(40);

  struct Case {
    const char* name;
    std::vector<std::byte> content;
    std::string message;
  };
  const std::string damaged = "The checkpoint file " + path().string() + " is damaged: ";
  // "11 bytes" falls short of the 12-byte version and last_applied_id header; removing the last
  // three bytes is caught by the checksum rather than by decoding.
  const Case cases[] = {
      {"11 bytes", std::vector<std::byte>(valid.begin(), valid.begin() + 11),
       "Serialization error: unexpected end of input"},
      {"a content byte", content_flipped, damaged + "checksum mismatch: stored "},
      {"the checksum", checksum_flipped, damaged + "checksum mismatch: stored "},
      {"cut inside the state", std::vector<std::byte>(valid.begin(), valid.end() - 3),
       damaged + "checksum mismatch: stored "},
      {"version 2, version 3 body", version_2_body_3, "Serialization error: "},
      {"a newer version", newer_version, "Unsupported checkpoint version: 5"},
      {"a newer version, cut", newer_version_cut, "Unsupported checkpoint version: 5"},
  };
  // Every case overwrites the same path, and only the message prefix is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path(), c.content);
    auto loaded = load_checkpoint(path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message().substr(0, c.message.size()), c.message);
  }
}

// Versions 1 and 2 carry no checksum; their damage is found as far as decoding finds it.
TEST_F(CheckpointTest, OlderVersionsLoadAndFailAsBefore) {
  const StateMachine state = small_state();
  const auto version_1 = encode_checkpoint(3, state, kCheckpointVersion);
  auto huge_count = version_1;
  // Bytes 12 to 19 are the u64 right after the 12-byte header; all 0xFF makes an impossible length
  // that decoding must reject.
  for (int i = 0; i < 8; ++i) huge_count[12 + static_cast<std::size_t>(i)] = std::byte{0xFF};
  std::filesystem::create_directories(path().parent_path());
  testing::write_file(path(), version_1);
  auto loaded = load_checkpoint(path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->version, kCheckpointVersion);
  EXPECT_TRUE((*loaded)->state_machine == state);
  // Version 1 stores no mark, so loading derives it from the ids present.
  EXPECT_EQ((*loaded)->state_machine.id_high_water(), 4u) << "the largest id it holds";
  testing::write_file(path(), huge_count);
  loaded = load_checkpoint(path());
  ASSERT_FALSE(loaded);
  // 27 is the length of "Serialization error: length".
  EXPECT_EQ(loaded.error().message().substr(0, 27), "Serialization error: length");
}

TEST_F(CheckpointTest, StaleTemporaryFileIsReused) {
  std::filesystem::create_directories(path().parent_path());
  // A stale 1000-byte temporary must be truncated, not appended to: the checkpoint still comes out
  // at 48 bytes.
  testing::write_file(replace_extension(path(), "ckpt.tmp"), std::vector<std::byte>(1000));
  ASSERT_TRUE(save_checkpoint(path(), StateMachine{}, nullptr, 0));
  EXPECT_EQ(std::filesystem::file_size(path()), 48u);
  EXPECT_FALSE(std::filesystem::exists(replace_extension(path(), "ckpt.tmp")));
}

TEST_F(CheckpointTest, FailedSaveKeepsThePreviousCheckpoint) {
  ASSERT_TRUE(save_checkpoint(path(), small_state(), nullptr, 5));
  const auto previous = testing::read_file(path());
  // A fresh fault-injecting file system per operation makes only the first call of that operation
  // fail, one step of the rewrite at a time.
  for (const char* op : {"open_writable", "append", "sync", "close", "rename"}) {
    SCOPED_TRACE(op);
    testing::FaultInjectingFileSystem fs;
    fs.fail_nth(op, 1, EIO);
    auto saved = save_checkpoint(path(), StateMachine{}, nullptr, 9, fs);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message().substr(0, 10), "IO error: ");
    EXPECT_EQ(testing::read_file(path()), previous);
  }
}

TEST_F(CheckpointTest, UnreadableMetadataIsAnErrorNotAbsence) {
  testing::FaultInjectingFileSystem fs;
  // EACCES, unlike a not-found error, must surface as Io so that an unreadable checkpoint is never
  // mistaken for none.
  fs.fail_nth("open_readable", 1, EACCES);
  auto loaded = load_checkpoint(path(), fs);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(std::holds_alternative<CheckpointError::Io>(loaded.error().kind));
}

}  // namespace
}  // namespace tessaradb

namespace tessaradb {
namespace {

// Serves a byte string through reads, as a file would; counts them.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  // Clamps to the bytes left after offset, so a read at or near the end returns fewer than asked,
  // as a file would.
  std::size_t read(std::uint64_t offset, std::span<std::byte> out) override {
    ++reads;
    const std::size_t n = std::min<std::size_t>(out.size(), bytes_.size() - offset);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }
  int reads = 0;

 private:
  std::span<const std::byte> bytes_;
};

// Reduces a decode to comparable text: the error message, or the version plus the size and CRC of
// a re-encoding of what was decoded.
std::string outcome(const Result<CheckpointData, SerializationError>& decoded) {
  if (!decoded) return "error: " + decoded.error().message();
  const auto again = encode_checkpoint(decoded->last_applied_id, decoded->state_machine);
  return "ok: " + std::to_string(decoded->version) + " " + std::to_string(again.size()) + " " +
         std::to_string(crc32_cksum(again));
}

TEST(CheckpointWindowedDecode, GivesWhatOneBufferGivesForEveryPrefixAndDamage) {
  const std::vector<std::byte> whole = encode_checkpoint(7, small_state());
  // Invalid UTF-8 inside a namespace: the error names its byte offset in the whole file.
  std::vector<std::byte> bad_utf8 = whole;
  const std::string_view name = "default";
  const auto at = std::search(bad_utf8.begin(), bad_utf8.end(), name.begin(), name.end(),
                              [](std::byte b, char c) { return b == std::byte(c); });
  ASSERT_NE(at, bad_utf8.end());
  // Replaces the third byte of "default" with 0xFF, which cannot appear in UTF-8, so decoding the
  // namespace string fails.
  at[2] = std::byte{0xFF};

  for (const std::vector<std::byte>* input : {&whole, static_cast<const std::vector<std::byte>*>(&bad_utf8)}) {
    // Length 0 and every partial length are included, so the windowed decoder must fail at the
    // same point and with the same message as the one-buffer decoder.
    for (std::size_t length = 0; length <= input->size(); ++length) {
      const std::span<const std::byte> prefix(input->data(), length);
      const std::string expected = outcome(decode_checkpoint(prefix));
      // Windows smaller than one number, than one embedding, and larger than the input.
      for (const std::size_t window : {1, 5, 40, 1 << 20}) {
        SpanSource source(prefix);
        ASSERT_EQ(outcome(decode_checkpoint(source, window)), expected)
            << "length " << length << " window " << window;
      }
    }
  }
  EXPECT_EQ(outcome(decode_checkpoint(whole)).substr(0, 4), "ok: ");
  SpanSource small_windows(whole);
  ASSERT_TRUE(decode_checkpoint(small_windows, 40));
  // With a 40-byte window the whole checkpoint cannot arrive in a single read.
  EXPECT_GT(small_windows.reads, 3);  // the input really was read piece by piece
  EXPECT_NE(outcome(decode_checkpoint(bad_utf8)).find("invalid utf-8 in the string at byte"),
            std::string::npos);
}

}  // namespace
}  // namespace tessaradb
