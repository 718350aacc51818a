#include "storage/segment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <tuple>

#include "storage/frame.hpp"
#include "testing/captured_log.hpp"
#include "testing/frame_damage.hpp"
#include "testing/storage_damage.hpp"
#include "testing/storage_fault_fs.hpp"
#include "testing/storage_records.hpp"
#include "testing/temp_dir.hpp"

namespace tessaradb {
namespace {

using testing::make_entry;
using testing::minimal_entry;

class SegmentTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return dir_ / "segments"; }
  std::filesystem::path file(std::uint32_t n) const { return dir() / segment_file_name(n); }

  SegmentStorage open() const {
    auto storage = SegmentStorage::open(dir());
    EXPECT_TRUE(storage) << storage.error().message();
    return std::move(*storage);
  }

  testing::TempDir dir_;
};

// Each open writes into an empty segment: a new file after one that holds records, the newest
// file itself when it is empty (an open that wrote nothing leaves no empty file behind).
TEST_F(SegmentTest, EachOpenWritesIntoAnEmptySegment) {
  {
    auto storage = open();
    EXPECT_EQ(storage.current_segment(), 0u);
    EXPECT_TRUE(std::filesystem::exists(file(0)));
    EXPECT_EQ(std::filesystem::file_size(file(0)), 0u);
  }
  {
    auto again = open();
    EXPECT_EQ(again.current_segment(), 0u);
    ASSERT_TRUE(again.write_entry(make_entry(1)));
  }
  auto after_a_write = open();
  EXPECT_EQ(after_a_write.current_segment(), 1u);
  EXPECT_EQ(std::filesystem::file_size(file(1)), 0u);
  EXPECT_EQ(after_a_write.index().at(MemoryId{1}).segment, 0u);
  auto without_writes = open();
  EXPECT_EQ(without_writes.current_segment(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file(2)));
}

// The first stored vector's length, read without opening the storage: from the first file whose
// first frames hold one, past a file that is empty or damaged at its start; nothing when no
// record holds a vector, and a missing directory stays missing.
TEST_F(SegmentTest, FirstStoredVectorLengthReadsOneRecordAndChangesNothing) {
  EXPECT_EQ(first_stored_vector_length(dir()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir()));
  std::filesystem::create_directories(dir());
  testing::write_file(file(0), {});
  std::vector<std::byte> damaged;
  ASSERT_TRUE(append_frame(make_entry(1, 3), damaged));
  damaged[12] ^= std::byte{0x40};  // in the payload: the checksum fails
  testing::write_file(file(1), damaged);
  EXPECT_EQ(first_stored_vector_length(dir()), std::nullopt);
  MemoryEntry no_vector = make_entry(2, 3);
  no_vector.embedding = {};
  std::vector<std::byte> frames;
  ASSERT_TRUE(append_frame(no_vector, frames));
  ASSERT_TRUE(append_frame(make_entry(3, 7), frames));
  testing::write_file(file(2), frames);
  EXPECT_EQ(first_stored_vector_length(dir()), 7u);
  EXPECT_FALSE(std::filesystem::exists(file(3)));  // no current segment was made
}

TEST_F(SegmentTest, WritesAreIndexedAndReadBack) {
  auto storage = open();
  auto first = storage.write_entry(minimal_entry(1));  // a 50-byte payload
  ASSERT_TRUE(first);
  EXPECT_EQ(first->offset, 0u);
  EXPECT_EQ(first->length, 50u);
  EXPECT_EQ(first->segment, 0u);
  auto second = storage.write_entry(make_entry(2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->offset, 58u);
  // Written through to the file at once.
  EXPECT_EQ(std::filesystem::file_size(file(0)), storage.current_size());

  auto read = storage.read_entry(MemoryId{2});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, make_entry(2));

  // A second record for an id replaces the first in the index.
  MemoryEntry changed = make_entry(1);
  ASSERT_TRUE(storage.write_entry(changed));
  EXPECT_EQ(*storage.read_entry(MemoryId{1}), changed);

  auto reopened = open();
  EXPECT_EQ(reopened.index().size(), 2u);
  EXPECT_EQ(*reopened.read_entry(MemoryId{1}), changed);
  EXPECT_EQ(*reopened.read_entry(MemoryId{2}), make_entry(2));
}

TEST_F(SegmentTest, ReaderKeepsHandlesAndSeesLaterWrites) {
  auto storage = open();
  ASSERT_TRUE(storage.write_entry(make_entry(1)));
  SegmentReader reader(storage);
  EXPECT_EQ(*reader.read_entry(MemoryId{1}), make_entry(1));
  ASSERT_TRUE(storage.write_entry(make_entry(2)));  // into the file the reader holds open
  EXPECT_EQ(*reader.read_entry(MemoryId{2}), make_entry(2));
  storage.mark_deleted(MemoryId{1});
  EXPECT_FALSE(reader.read_entry(MemoryId{1}));
  EXPECT_FALSE(reader.read_entry(MemoryId{3}));
}

TEST_F(SegmentTest, DeletedAndUnknownIdsAreNotFound) {
  auto storage = open();
  ASSERT_TRUE(storage.write_entry(make_entry(7)));
  EXPECT_TRUE(storage.mark_deleted(MemoryId{7}));
  EXPECT_FALSE(storage.mark_deleted(MemoryId{8}));
  for (std::uint64_t id : {7, 8}) {
    auto read = storage.read_entry(MemoryId{id});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Entry not found: MemoryId(" + std::to_string(id) + ")");
  }
  auto live = storage.get_all_live_entries();
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());
}

TEST_F(SegmentTest, RollsOverAtTenMebibytes) {
  auto storage = open();
  MemoryEntry big = minimal_entry(1);
  big.content.assign(1 << 20, 'x');
  std::uint64_t id = 1;
  while (storage.current_size() < kSegmentRolloverBytes) {
    big.id = MemoryId{id++};
    auto location = storage.write_entry(big);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->segment, 0u);
  }
  big.id = MemoryId{id};
  auto next = storage.write_entry(big);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->segment, 1u);
  EXPECT_EQ(next->offset, 0u);
  EXPECT_EQ(*storage.read_entry(MemoryId{id}), big);
  EXPECT_EQ(*storage.read_entry(MemoryId{1}), (big.id = MemoryId{1}, big));
}

TEST_F(SegmentTest, LaterSegmentWinsAndNumberingContinues) {
  std::filesystem::create_directories(dir());
  for (std::uint32_t n : {2u, 10u}) {
    MemoryEntry e = make_entry(5);
    e.content = "from segment " + std::to_string(n);
    std::vector<std::byte> frame;
    ASSERT_TRUE(append_frame(e, frame));
    testing::write_file(file(n), frame);
  }
  testing::write_file(dir() / "notes.txt", testing::bytes({1, 2, 3}));
  testing::write_file(dir() / "000003.seg.bak", testing::bytes({1, 2, 3}));
  testing::write_file(dir() / "junk.seg", testing::bytes({1, 2, 3}));
  auto storage = open();
  EXPECT_EQ(storage.index().at(MemoryId{5}).segment, 10u);
  EXPECT_EQ(storage.read_entry(MemoryId{5})->content, "from segment 10");
  EXPECT_EQ(storage.current_segment(), 11u);
  // Files that are not segments are left alone.
  EXPECT_EQ(std::filesystem::file_size(dir() / "junk.seg"), 3u);
}

class SegmentDamageTest : public SegmentTest {
 protected:
  void SetUp() override {
    auto storage = open();
    for (std::uint64_t id = 1; id <= 3; ++id) {
      auto location = storage.write_entry(make_entry(id));
      ASSERT_TRUE(location);
      offsets_.push_back(location->offset);
    }
    original_ = testing::read_file(file(0));
  }
  void restore_original() const { testing::write_file(file(0), original_); }

  std::vector<std::uint64_t> offsets_;
  std::vector<std::byte> original_;
};

TEST_F(SegmentDamageTest, TornLastFrameIsCutAtEveryOffset) {
  const std::uint64_t last_start = offsets_[2];
  for (std::uint64_t cut = last_start + 1; cut < original_.size(); ++cut) {
    SCOPED_TRACE(cut);
    restore_original();
    testing::truncate_to(file(0), cut);
    auto storage = open();
    EXPECT_EQ(storage.index().size(), 2u);
    EXPECT_FALSE(storage.index().contains(MemoryId{3}));
    EXPECT_EQ(std::filesystem::file_size(file(0)), last_start);
    EXPECT_EQ(*storage.read_entry(MemoryId{2}), make_entry(2));
    std::filesystem::remove(file(1));  // the segment this open started
  }
}

TEST_F(SegmentDamageTest, DamagedLastFrameIsCutWithAWarning) {
  testing::flip_byte(file(0), original_.size() - 1);
  testing::CapturedLog log;
  auto storage = open();
  EXPECT_EQ(storage.index().size(), 2u);
  EXPECT_EQ(std::filesystem::file_size(file(0)), offsets_[2]);
  const auto notices = log.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, LogLevel::Warning);
  EXPECT_NE(notices[0].second.find(file(0).string() + ": it now ends at byte " +
                                   std::to_string(offsets_[2])),
            std::string::npos)
      << notices[0].second;
}

// Damage before the last frame of an older segment is left as it is too, however long ago the
// file was written: the open goes on with what the file holds before the damage.
TEST_F(SegmentDamageTest, DamageBeforeTheLastFrameOfAnOlderSegmentIsLeftAsItIs) {
  open();  // starts segment 1, so segment 0 is no longer the newest
  testing::flip_byte(file(0), offsets_[0] + 20);
  const auto damaged = testing::read_file(file(0));
  auto storage = SegmentStorage::open(dir());
  ASSERT_TRUE(storage) << storage.error().message();
  EXPECT_TRUE(storage->index().empty());  // the damage is in the first frame
  EXPECT_EQ(testing::read_file(file(0)), damaged);  // nothing was cut
}

// A power loss while several frames of the newest segment were unsynced can zero or garble an
// early one and keep later ones, and a flipped byte does the same to a synced one. The open
// neither fails nor cuts: the later frames may be the only copy of records a checkpoint names,
// so the file is left byte for byte and indexed up to the damage (the engine then appends again
// what the state still needs).
TEST_F(SegmentDamageTest, DamagedFrameOfTheNewestSegmentWithFramesAfterItIsLeftAsItIs) {
  for (const std::uint64_t offset : {offsets_[0] + 3, offsets_[0] + 20, offsets_[1] + 9}) {
    SCOPED_TRACE(offset);
    restore_original();
    testing::flip_byte(file(0), offset);
    const auto damaged = testing::read_file(file(0));
    const std::uint64_t bad = offset < offsets_[1] ? offsets_[0] : offsets_[1];
    auto storage = open();
    EXPECT_EQ(storage.index().size(), bad == offsets_[0] ? 0u : 1u);
    EXPECT_EQ(testing::read_file(file(0)), damaged);  // nothing was cut
    std::filesystem::remove(file(1));  // the segment this open started
  }
}

TEST_F(SegmentDamageTest, ReadEntryVerifiesTheChecksum) {
  auto storage = open();
  testing::flip_byte(file(0), offsets_[1] + 30);
  auto read = storage.read_entry(MemoryId{2});
  ASSERT_FALSE(read);
  EXPECT_TRUE(std::holds_alternative<SegmentError::ChecksumMismatch>(read.error().kind));
  EXPECT_EQ(std::get<SegmentError::ChecksumMismatch>(read.error().kind).offset, offsets_[1]);
  EXPECT_TRUE(storage.read_entry(MemoryId{1}));
}

// Records in the extended layout are indexed, counted, read back and cut like any other.
TEST_F(SegmentTest, ExtendedRecordsAreCountedAndTornOnesCut) {
  std::uint64_t last_start = 0;
  {
    auto storage = open();
    ASSERT_TRUE(storage.write_entry(testing::make_extended_entry(1)));
    ASSERT_TRUE(storage.write_entry(make_entry(2)));
    last_start = storage.current_size();
    ASSERT_TRUE(storage.write_entry(testing::make_extended_entry(3)));
    EXPECT_EQ(storage.extended_records(), 2u);
    EXPECT_EQ(*storage.read_entry(MemoryId{1}), testing::make_extended_entry(1));
  }
  {
    auto reopened = open();
    EXPECT_EQ(reopened.extended_records(), 2u);
    EXPECT_EQ(*reopened.read_entry(MemoryId{3}), testing::make_extended_entry(3));
  }
  std::filesystem::remove(file(1));
  const auto whole = testing::read_file(file(0));
  for (std::uint64_t cut = last_start + 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    testing::write_file(file(0), whole);
    testing::truncate_to(file(0), cut);
    auto storage = open();
    EXPECT_EQ(storage.index().size(), 2u);
    EXPECT_EQ(storage.extended_records(), 1u);
    EXPECT_EQ(std::filesystem::file_size(file(0)), last_start);
    std::filesystem::remove(file(1));
  }
}

// A record of a newer format is refused wherever it lies, even as the newest file's last frame
// (where damage would be cut): nothing is cut.
TEST_F(SegmentDamageTest, NewerFormatFailsTheOpenAndCutsNothing) {
  for (std::size_t frame : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(frame);
    restore_original();
    testing::overwrite_payload_u32(file(0), offsets_[frame], 1, 2);  // envelope index 2
    const auto before = testing::read_file(file(0));
    auto storage = SegmentStorage::open(dir());
    ASSERT_FALSE(storage);
    EXPECT_TRUE(storage.error().is_newer_format());
    const std::string expected = "Record at offset " + std::to_string(offsets_[frame]) +
                                 " of 000000.seg needs a storage format newer than version 5";
    EXPECT_EQ(storage.error().message().rfind(expected, 0), 0u) << storage.error().message();
    EXPECT_EQ(testing::read_file(file(0)), before);
  }
}

TEST_F(SegmentTest, CompactableSegmentsNeedMoreThanAFifthDeleted) {
  for (int deleted : {2, 3}) {
    SCOPED_TRACE(deleted);
    std::filesystem::remove_all(dir());
    {
      auto writer = open();
      for (std::uint64_t id = 1; id <= 10; ++id) ASSERT_TRUE(writer.write_entry(minimal_entry(id)));
    }
    auto storage = open();  // segment 0 is closed, segment 1 current
    ASSERT_EQ(storage.current_segment(), 1u);
    for (int i = 1; i <= deleted; ++i) {
      storage.mark_deleted(MemoryId{static_cast<std::uint64_t>(i)});
    }
    const auto compactable = storage.get_compactable_segments();
    const std::vector<std::uint32_t> expected =
        deleted == 3 ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{};
    EXPECT_EQ(compactable, expected);
    auto live = storage.get_all_live_entries();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->size(), 10u - static_cast<std::size_t>(deleted));
  }
}

TEST_F(SegmentTest, ActiveSegmentNeverQualifies) {
  auto storage = open();
  ASSERT_TRUE(storage.write_entry(minimal_entry(1)));
  storage.mark_deleted(MemoryId{1});
  EXPECT_TRUE(storage.get_compactable_segments().empty());
}

TEST_F(SegmentTest, WriteAfterMaintenanceReopensTheSegment) {
  auto storage = open();
  ASSERT_TRUE(storage.write_entry(make_entry(1)));
  ASSERT_TRUE(storage.prepare_for_maintenance());
  EXPECT_FALSE(storage.has_open_segment());
  auto location = storage.write_entry(make_entry(2));
  ASSERT_TRUE(location);
  EXPECT_TRUE(storage.has_open_segment());
  EXPECT_EQ(*storage.read_entry(MemoryId{2}), make_entry(2));
  EXPECT_EQ(std::filesystem::file_size(file(0)), storage.current_size());
}

TEST_F(SegmentTest, FailedWriteFailsTheStorage) {
  testing::FaultInjectingFileSystem fs;
  auto storage = SegmentStorage::open(dir(), fs);
  ASSERT_TRUE(storage);
  fs.fail_nth("append", 1, ENOSPC);
  auto failed = storage->write_entry(make_entry(1));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("IO error: "), std::string::npos);
  EXPECT_TRUE(storage->index().empty());
  EXPECT_EQ(storage->current_size(), 0u);
  EXPECT_FALSE(storage->write_entry(make_entry(2)));
  EXPECT_FALSE(storage->flush());
  EXPECT_FALSE(storage->sync());
}

// A batch of about 13 MiB: small records (some extended), contents just below and above the
// size written from the entry itself, and one id twice, so that the batch path fills its append
// size, meets a large content with frames waiting and rolls over to a second file.
std::vector<MemoryEntry> mixed_batch() {
  std::vector<MemoryEntry> entries;
  for (std::uint64_t id = 1; id <= 2000; ++id) {
    MemoryEntry entry = id % 7 == 0 ? testing::make_extended_entry(id, 8) : make_entry(id, 8);
    if (id % 10 == 0) entry.content.assign(PreparedFrame::kDirectContentBytes - 100, 'c');
    if (id % 700 == 0) entry.content.assign(PreparedFrame::kDirectContentBytes + 100, 'd');
    entries.push_back(std::move(entry));
  }
  entries.push_back(make_entry(3, 8));
  entries.back().content = "written again";
  return entries;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SegmentTest, BatchWriteGivesTheFilesAndIndexOfOneWriteAtATime) {
  const std::vector<MemoryEntry> entries = mixed_batch();
  std::vector<const MemoryEntry*> pointers;
  for (const MemoryEntry& entry : entries) pointers.push_back(&entry);

  auto one_by_one = SegmentStorage::open(dir_ / "one");
  auto batched = SegmentStorage::open(dir_ / "batch");
  ASSERT_TRUE(one_by_one && batched);
  for (const MemoryEntry& entry : entries) ASSERT_TRUE(one_by_one->write_entry(entry));
  std::vector<SegmentIndexEntry> placed;
  ASSERT_TRUE(batched->write_entries(pointers, placed));

  ASSERT_EQ(placed.size(), entries.size());
  EXPECT_EQ(batched->current_segment(), 1u);
  EXPECT_EQ(batched->current_size(), one_by_one->current_size());
  EXPECT_EQ(batched->extended_records(), one_by_one->extended_records());
  for (std::uint32_t n = 0; n <= 1; ++n) {
    EXPECT_EQ(file_bytes(batched->segment_path(n)), file_bytes(one_by_one->segment_path(n)));
  }
  ASSERT_EQ(batched->index().size(), one_by_one->index().size());
  for (const auto& [id, where] : one_by_one->index()) {
    const SegmentIndexEntry& got = batched->index().at(id);
    EXPECT_EQ(std::tie(got.segment, got.offset, got.length, got.checksum),
              std::tie(where.segment, where.offset, where.length, where.checksum));
  }
  // `placed` follows the batch's order; the id written twice is indexed at its later record.
  EXPECT_EQ(placed.back().offset, batched->index().at(MemoryId{3}).offset);
  EXPECT_LT(placed[2].offset, placed.back().offset);
  EXPECT_EQ(*batched->read_entry(MemoryId{3}), entries.back());
  EXPECT_EQ(*batched->read_entry(MemoryId{250}), entries[249]);
}

TEST_F(SegmentTest, FailedBatchAppendIndexesOnlyWhatReachedTheFile) {
  testing::FaultInjectingFileSystem fs;
  auto storage = SegmentStorage::open(dir(), fs);
  ASSERT_TRUE(storage);
  const std::vector<MemoryEntry> entries = mixed_batch();
  std::vector<const MemoryEntry*> pointers;
  for (const MemoryEntry& entry : entries) pointers.push_back(&entry);
  fs.fail_nth("append", 2, ENOSPC);
  std::vector<SegmentIndexEntry> placed;
  auto failed = storage->write_entries(pointers, placed);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("IO error: "), std::string::npos);
  // The first append (a full buffer) went through and its records are indexed; nothing after.
  ASSERT_FALSE(placed.empty());
  ASSERT_LT(placed.size(), entries.size());
  EXPECT_EQ(storage->index().size(), placed.size());
  EXPECT_EQ(storage->current_size(), placed.back().offset + kFrameHeaderBytes + placed.back().length);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    EXPECT_EQ(storage->index().at(entries[i].id).offset, placed[i].offset);
  }
  EXPECT_FALSE(storage->write_entries(pointers, placed));
  EXPECT_TRUE(placed.empty());
  EXPECT_FALSE(storage->write_entry(make_entry(1)));
}

TEST_F(SegmentTest, NewDirectoryAndSegmentFilesAreMadeDurable) {
  testing::FaultInjectingFileSystem fs;
  ASSERT_TRUE(SegmentStorage::open(dir(), fs));
  const auto log = fs.log();
  const auto position = [&](const std::string& op) {
    return std::find(log.begin(), log.end(), op) - log.begin();
  };
  const auto synced_parent = position("sync_directory " + dir_.path().filename().string());
  const auto synced_segments = position("sync_directory segments");
  EXPECT_LT(synced_parent, static_cast<long>(log.size()));
  EXPECT_LT(synced_segments, static_cast<long>(log.size()));
  EXPECT_GT(synced_segments, position("open_writable 000000.seg"));
}

}  // namespace
}  // namespace tessaradb
