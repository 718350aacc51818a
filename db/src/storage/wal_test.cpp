/*
 * Exercises the write-ahead log end to end: appending commands and reading them back, and the
 * tolerant reader that cuts a torn or damaged tail, refuses frames of a newer format and
 * quarantines damage. It also covers prefix truncation through a temporary file and a rename, and
 * how the log behaves after injected file-system failures. The WalTest fixture writes a log of
 * numbered inserts, records where each frame starts and keeps a copy of the file. Each case
 * restores that copy, damages bytes at a known frame offset, and checks what the reader keeps,
 * reports and leaves on disk. Fault cases run the same calls through a file system that logs its
 * operations and fails a chosen one.
 */
#include "storage/wal.hpp"

#include <gtest/gtest.h>

#include <random>

#include "io/layout.hpp"
#include "storage/frame.hpp"
#include "testing/frame_damage.hpp"
#include "testing/storage_damage.hpp"
#include "testing/storage_fault_fs.hpp"
#include "testing/storage_records.hpp"
#include "testing/temp_dir.hpp"

namespace tessaradb {
namespace {

using testing::make_entry;

// Fixture state lasts for the whole test, so a test that calls append_inserts more than once must
// clear offsets_ and remove the file first, as the truncation test does.
class WalTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "tessaradb.wal"; }
  std::uint64_t file_size() const { return std::filesystem::file_size(path()); }

  // Appends `n` inserts (ids 1..n) and remembers each frame's offset and the file's bytes.
  void append_inserts(int n) {
    auto wal = WriteAheadLog::open(path());
    ASSERT_TRUE(wal) << wal.error().message();
    for (int i = 1; i <= n; ++i) {
      // The file size before an append is where that frame starts, so offsets_[i] locates the
      // frame of command id i; with three inserts, frame_offset(2) is the size after two appends.
      offsets_.push_back(file_size());
      auto id = wal->append(InsertMemory{make_entry(static_cast<std::uint64_t>(i))});
      ASSERT_TRUE(id);
      // Ids are 0-based on a fresh file: insert i gets id i-1.
      EXPECT_EQ(*id, static_cast<CommandId>(i - 1));
    }
    // original_ is the undamaged file that every case restores before damaging it again.
    original_ = testing::read_file(path());
  }
  std::uint64_t frame_offset(std::size_t i) const { return offsets_.at(i); }
  void restore_original() const { testing::write_file(path(), original_); }

  // On a reader error the test fails but an empty result is still returned, so the caller's checks
  // run and report too.
  TolerantRead read_tolerant() const {
    auto read = read_all_tolerant(path());
    EXPECT_TRUE(read) << read.error().message();
    return read ? std::move(*read) : TolerantRead{};
  }

  testing::TempDir dir_;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::byte> original_;
};

TEST_F(WalTest, AppendsReadBackInOrder) {
  auto wal = WriteAheadLog::open(path());
  ASSERT_TRUE(wal);
  EXPECT_EQ(wal->entry_count(), 0u);
  const auto commands = testing::one_of_each_command();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto id = wal->append(commands[i]);
    ASSERT_TRUE(id);
    // Ids are assigned by position, starting at 0.
    EXPECT_EQ(*id, i);
  }
  // Every append reached the kernel: a reader sees it with the log still open.
  const auto read = read_tolerant();
  ASSERT_EQ(read.entries.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(read.entries[i].first, i);
    EXPECT_EQ(read.entries[i].second, commands[i]);
  }
  // When nothing is cut, valid_length covers the whole file.
  EXPECT_EQ(read.valid_length, file_size());
  EXPECT_FALSE(read.was_truncated);
  EXPECT_TRUE(wal->sync());

  // Reopening counts the frames already present, so the next id continues at commands.size()
  // instead of restarting at 0.
  auto reopened = WriteAheadLog::open(path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->entry_count(), commands.size());
  EXPECT_EQ(*reopened->append(DeleteMemory{MemoryId{1}}), commands.size());
}

TEST_F(WalTest, MissingLogReadsEmptyAndIsNotCreated) {
  auto count = count_entries(path());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  const auto read = read_tolerant();
  EXPECT_TRUE(read.entries.empty());
  EXPECT_EQ(read.valid_length, 0u);
  EXPECT_FALSE(read.was_truncated);
  // Truncating a log that does not exist succeeds and creates no file.
  EXPECT_TRUE(truncate_prefix(path(), 0));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(WalTest, TornLastFrameIsCutAtEveryOffset) {
  append_inserts(3);
  const auto whole = file_size(), last_start = frame_offset(2);
  // Every cut point strictly inside the last frame, from one byte past its start to one byte short
  // of the file end; with last_start 100 and cut 103, two entries are kept and 3 bytes are
  // discarded.
  for (auto cut = last_start + 1; cut < whole; ++cut) {
    SCOPED_TRACE(cut);
    // Each cut starts from the intact file, because the previous read shortened it.
    restore_original();
    testing::truncate_to(path(), cut);
    const auto read = read_tolerant();
    EXPECT_EQ(read.entries.size(), 2u);
    EXPECT_TRUE(read.was_truncated);
    EXPECT_EQ(read.valid_length, last_start);
    EXPECT_EQ(read.cut, WalCut::TornTail);
    EXPECT_EQ(read.discarded_bytes, cut - last_start);
    EXPECT_EQ(file_size(), last_start);  // the cut itself reached the file
  }
}

// The records of storage formats 2 and 3 (an extended insert, a label removal, a batch) are cut
// like any other; a torn batch goes whole, none of its commands survives.
TEST_F(WalTest, TornFrameOfANewRecordKindIsCut) {
  {
    auto wal = WriteAheadLog::open(path());
    ASSERT_TRUE(wal);
    for (const Command& c : testing::one_of_each_command()) {
      offsets_.push_back(file_size());
      ASSERT_TRUE(wal->append(c));
    }
  }
  original_ = testing::read_file(path());
  const auto commands = testing::one_of_each_command();
  // For each of frames 4 to 6 the loop cuts inside that frame and expects exactly the frames
  // before it to survive, the last of them equal to command last-1.
  for (std::size_t last : {std::size_t{4}, std::size_t{5}, std::size_t{6}}) {
    const auto start = frame_offset(last);
    // A frame ends where the next one begins, or at the end of the file for the last frame.
    const auto end = last + 1 < offsets_.size() ? frame_offset(last + 1) : original_.size();
    for (auto cut = start + 1; cut < end; ++cut) {
      SCOPED_TRACE(cut);
      restore_original();
      testing::truncate_to(path(), cut);
      const auto read = read_tolerant();
      ASSERT_EQ(read.entries.size(), last);
      EXPECT_EQ(read.entries.back().second, commands[last - 1]);
      EXPECT_EQ(file_size(), start);
    }
  }
}

// A frame of a newer storage format is refused with an error naming the version this build
// reads, wherever it lies; the log is not cut.
TEST_F(WalTest, NewerFormatIsRefusedNotCut) {
  append_inserts(3);
  struct Case {
    const char* name;
    std::uint64_t payload_offset;
    std::uint32_t value;
  };
  // Each corruption is tried in frame 1, which has a whole frame after it, and in frame 2, the
  // last one, so its position cannot turn it into a torn tail.
  for (const Case& c : {Case{"command tag 7", 5, 7}, Case{"envelope index 1", 1, 1}}) {
    for (std::size_t frame : {std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE(std::string(c.name) + " in frame " + std::to_string(frame));
      restore_original();
      testing::overwrite_payload_u32(path(), frame_offset(frame), c.payload_offset, c.value);
      const auto before = testing::read_file(path());
      auto read = read_all_tolerant(path());
      ASSERT_FALSE(read);
      const auto* newer = std::get_if<WalError::NewerFormat>(&read.error().kind);
      ASSERT_NE(newer, nullptr) << read.error().message();
      // The error names the start of the frame that holds the newer format.
      EXPECT_EQ(newer->offset, frame_offset(frame));
      EXPECT_NE(read.error().message().find("newer than version 5"), std::string::npos)
          << read.error().message();
      // truncate_prefix refuses the same log, so a rewrite cannot drop the frame either.
      EXPECT_FALSE(truncate_prefix(path(), 0));
      EXPECT_EQ(testing::read_file(path()), before) << "nothing was cut or rewritten";
    }
  }
}

TEST_F(WalTest, StrayBytesAfterTheLastFrameAreCut) {
  append_inserts(2);
  // One to three zero bytes after the last frame, fewer than the four bytes of a frame's length
  // field.
  for (int stray = 1; stray <= 3; ++stray) {
    SCOPED_TRACE(stray);
    restore_original();
    testing::append_bytes(path(), std::vector<std::byte>(static_cast<std::size_t>(stray)));
    EXPECT_EQ(*count_entries(path()), 2u);  // an end inside a length field ends the count
    const auto read = read_tolerant();
    EXPECT_EQ(read.entries.size(), 2u);
    EXPECT_TRUE(read.was_truncated);
    // The reader removes the stray bytes and leaves the file exactly as written.
    EXPECT_EQ(file_size(), original_.size());
  }
}

TEST_F(WalTest, DamagedFrameEndsTheLogWhereverItLies) {
  append_inserts(5);
  struct Case {
    const char* name;
    std::function<void()> damage;
    // Every case below keeps this default, so each one is expected to produce a quarantine file.
    WalCut cut = WalCut::DamagedFrame;
  };
  const Case cases[] = {
      {"flipped payload byte", [&] { testing::flip_byte(path(), frame_offset(1) + 20); }},
      {"flipped checksum byte", [&] { testing::flip_byte(path(), frame_offset(1) + 5); }},
      // Looks like a frame whose append was cut short, but whole frames follow it: damage.
      {"length beyond the file",
       [&] { testing::overwrite_u32(path(), frame_offset(1), 0x7FFFFFFF); }},
      {"length one bit longer", [&] {
         const auto bytes = testing::read_file(path());
         // A frame's length is its first four bytes, read little-endian.
         const std::uint32_t length = load_u32_le(bytes.data() + frame_offset(1));
         // Setting bit 24 makes the length 16777216 larger unless that bit was already set, while
         // whole frames still follow.
         testing::overwrite_u32(path(), frame_offset(1), length | 0x01000000);
       }},
      // A payload with a valid checksum that does not decode: a namespace length beyond the
      // payload. (An unknown command tag or envelope index is a newer format, not damage.)
      {"undecodable payload", [&] {
         // Corrupts a field inside frame 1's payload; the checksum is recomputed afterwards, so
         // only decoding can reject the frame.
         testing::overwrite_u32(path(), frame_offset(1) + 8 + 5 + 8 + 4, 0x7FFFFFFF);
         auto bytes = testing::read_file(path());
         const std::uint32_t length = load_u32_le(bytes.data() + frame_offset(1));
         // The CRC covers only the payload, which starts eight bytes into the frame; it is written
         // back at offset 4 of the frame.
         const std::uint32_t crc = crc32_cksum(
             std::span<const std::byte>(bytes.data() + frame_offset(1) + 8, length));
         testing::overwrite_u32(path(), frame_offset(1) + 4, crc);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore_original();
    c.damage();
    // Copied before the read, which cuts the file, so it can be compared with the quarantine.
    const auto damaged = testing::read_file(path());
    const auto read = read_tolerant();
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].second, (Command{InsertMemory{make_entry(1)}}));
    EXPECT_TRUE(read.was_truncated);
    EXPECT_EQ(read.cut, c.cut);
    // Everything from frame 1 on is discarded, including the intact frames behind it.
    EXPECT_EQ(read.discarded_bytes, original_.size() - frame_offset(1));
    EXPECT_EQ(file_size(), frame_offset(1));
    // Damage is kept, byte for byte, in a new quarantine file; a torn tail is not.
    if (c.cut == WalCut::DamagedFrame) {
      ASSERT_FALSE(read.quarantine.empty());
      EXPECT_EQ(testing::read_file(read.quarantine),
                std::vector<std::byte>(damaged.begin() + static_cast<std::ptrdiff_t>(frame_offset(1)),
                                       damaged.end()));
    } else {
      EXPECT_TRUE(read.quarantine.empty());
    }
  }
  // Each damaged case got a file of its own: none overwrote another.
  EXPECT_TRUE(std::filesystem::exists(log_quarantine_for(path(), 5)));
  // Five damaged cases ran against this log, so a quarantine for 5 exists and none for 6.
  EXPECT_FALSE(std::filesystem::exists(log_quarantine_for(path(), 6)));

  // The last frame claiming to run past the end is what a crash tearing its append leaves.
  restore_original();
  // The same oversized length on frame 4, the last one, reads as a torn append: four entries
  // survive and nothing is quarantined.
  testing::overwrite_u32(path(), frame_offset(4), 0x7FFFFFFF);
  const auto torn = read_tolerant();
  EXPECT_EQ(torn.entries.size(), 4u);
  EXPECT_EQ(torn.cut, WalCut::TornTail);
  EXPECT_TRUE(torn.quarantine.empty());
}

TEST_F(WalTest, IdentityHeaderTakesNoCommandIdAndSurvivesARewrite) {
  // LogIdentity pairs a database identity with a number: 1 here, 9 and 2 below.
  LogIdentity identity{DatabaseIdentity::random(), 1};
  {
    auto log = WriteAheadLog::open(path(), default_file_system(), identity);
    ASSERT_TRUE(log);
    for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(log->append(InsertMemory{make_entry(id)}));
  }
  auto count = count_entries(path());
  ASSERT_TRUE(count);
  // The header is not counted as an entry, and the first command still gets id 0.
  EXPECT_EQ(*count, 3u);
  auto read = read_all_tolerant(path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->identity, identity);
  ASSERT_EQ(read->entries.size(), 3u);
  EXPECT_EQ(read->entries[0].first, 0u);
  // Reopening a log that holds bytes writes no second header.
  ASSERT_TRUE(WriteAheadLog::open(path(), default_file_system(), LogIdentity{identity.database, 9}));
  // A rewrite keeps the header, or writes the one it is given.
  ASSERT_TRUE(truncate_prefix(path(), 0));
  // After id 0 (memory 1) is dropped, the header written when the log was created is still in
  // place.
  EXPECT_EQ(read_log_identity(path(), default_file_system()).value(), identity);
  const LogIdentity next{identity.database, 2};
  // A second cut drops the entry that is now id 0 (memory 2), so only memory 3 remains, under the
  // new header.
  ASSERT_TRUE(truncate_prefix(path(), 0, default_file_system(), next));
  EXPECT_EQ(read_log_identity(path(), default_file_system()).value(), next);
  read = read_all_tolerant(path());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0].second, (Command{InsertMemory{make_entry(3)}}));
}

// Whatever the damage, reading keeps a prefix of what was written, never fails, and leaves a
// file that reads back whole.
TEST_F(WalTest, RandomDamageKeepsAnIntactPrefix) {
  append_inserts(6);
  std::vector<Command> written;
  for (std::uint64_t id = 1; id <= 6; ++id) {
    written.emplace_back(std::in_place_type<InsertMemory>, InsertMemory{make_entry(id)});
  }
  // A fixed seed makes every round repeat identically, so a failing round can be traced by its
  // number.
  std::mt19937 rng{12345};
  auto pick = [&](std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    restore_original();
    // Three kinds of damage: one flipped byte, a truncation anywhere, or a random value over some
    // frame's length field.
    switch (pick(3)) {
      case 0: testing::flip_byte(path(), pick(original_.size())); break;
      case 1: testing::truncate_to(path(), pick(original_.size())); break;
      default:
        testing::overwrite_u32(path(), frame_offset(pick(offsets_.size())),
                               static_cast<std::uint32_t>(rng()));
    }
    const auto read = read_tolerant();
    ASSERT_LE(read.entries.size(), written.size());
    for (std::size_t i = 0; i < read.entries.size(); ++i) {
      // Kept entries must match the written commands position by position: a prefix, never a
      // reordering or a gap.
      EXPECT_EQ(read.entries[i].second, written[i]);
    }
    EXPECT_EQ(file_size(), read.valid_length);
    // A second read of the cut file finds nothing more to cut and returns the same entries.
    const auto again = read_tolerant();
    EXPECT_FALSE(again.was_truncated);
    EXPECT_EQ(again.entries.size(), read.entries.size());
  }
}

TEST_F(WalTest, EmptyPayloadFrameEndsTheLog) {
  append_inserts(1);
  // L = 0 with the checksum of nothing is an intact frame, but an empty payload never decodes.
  testing::append_bytes(path(), testing::bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  const auto read = read_tolerant();
  EXPECT_EQ(read.entries.size(), 1u);
  EXPECT_TRUE(read.was_truncated);
  // It counts as a torn tail, so the eight appended bytes are dropped and the file is back to its
  // size before them.
  EXPECT_EQ(read.cut, WalCut::TornTail);
  EXPECT_EQ(file_size(), original_.size());
}

TEST_F(WalTest, CountEntriesRefusesAFrameCutAfterItsLength) {
  append_inserts(2);
  // Six bytes into frame 1: its whole length field is present, but the checksum field is cut
  // short.
  testing::truncate_to(path(), frame_offset(1) + 6);
  auto count = count_entries(path());
  // Stray bytes shorter than a length field end the count quietly, but a frame whose length is
  // present and whose rest is short is an error for count_entries.
  ASSERT_FALSE(count);
  EXPECT_NE(count.error().message().find("unexpected end of file"), std::string::npos);
}

TEST_F(WalTest, TruncatePrefixKeepsLaterEntriesRenumbered) {
  struct Case {
    CommandId last_applied_id;
    std::vector<std::uint64_t> kept_ids;  // memory ids of the surviving inserts
  };
  // With memories 1..3 inserted at ids 0..2, entries up to last_applied_id are dropped: 0 keeps
  // memories 2 and 3, 1 keeps memory 3, and 2 or an id past the end such as 7 keeps none.
  const Case cases[] = {{0, {2, 3}}, {1, {3}}, {2, {}}, {7, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_applied_id);
    // Each case starts from a fresh log, so ids begin at 0 again.
    std::filesystem::remove(path());
    offsets_.clear();
    append_inserts(3);
    ASSERT_TRUE(truncate_prefix(path(), c.last_applied_id));
    // Once the rewrite succeeds, its temporary file is gone.
    EXPECT_FALSE(std::filesystem::exists(replace_extension(path(), "wal.trunc.tmp")));
    const auto read = read_tolerant();
    ASSERT_EQ(read.entries.size(), c.kept_ids.size());
    for (std::size_t i = 0; i < c.kept_ids.size(); ++i) {
      // Kept entries are renumbered from 0.
      EXPECT_EQ(read.entries[i].first, i);
      EXPECT_EQ(read.entries[i].second, (Command{InsertMemory{make_entry(c.kept_ids[i])}}));
    }
    ASSERT_TRUE(std::filesystem::exists(path()));  // keeping nothing leaves an empty file
    auto reopened = WriteAheadLog::open(path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(*reopened->append(DeleteMemory{MemoryId{9}}), c.kept_ids.size());
  }
}

TEST_F(WalTest, TruncatePrefixFollowsTheDurableRewriteProtocol) {
  append_inserts(2);
  testing::FaultInjectingFileSystem fs;
  ASSERT_TRUE(truncate_prefix(path(), 0, fs));
  std::vector<std::string> protocol;
  // Only the write-side operations are kept; the "sync" prefix also keeps sync_directory.
  for (const std::string& op : fs.log()) {
    if (op.starts_with("open_writable") || op.starts_with("append") || op.starts_with("sync") ||
        op.starts_with("close") || op.starts_with("rename")) {
      protocol.push_back(op);
    }
  }
  const std::string dir_name = path().parent_path().filename().string();
  // The kept entries go to a temporary file, which is synced and closed before it is renamed over
  // the log; the directory is then synced so the rename itself persists.
  EXPECT_EQ(protocol, (std::vector<std::string>{
                          "open_writable tessaradb.wal.trunc.tmp", "append tessaradb.wal.trunc.tmp",
                          "sync tessaradb.wal.trunc.tmp", "close tessaradb.wal.trunc.tmp",
                          "rename tessaradb.wal.trunc.tmp", "sync_directory " + dir_name}));
}

TEST_F(WalTest, FailedRewriteLeavesTheLogUnchanged) {
  append_inserts(3);
  // The first append, sync or rename fails in turn with ENOSPC (no space left); in each case the
  // original log must stay in place.
  for (const char* op : {"append", "sync", "rename"}) {
    SCOPED_TRACE(op);
    testing::FaultInjectingFileSystem fs;
    fs.fail_nth(op, 1, ENOSPC);
    auto truncated = truncate_prefix(path(), 0, fs);
    ASSERT_FALSE(truncated);
    EXPECT_NE(truncated.error().message().find("IO error: "), std::string::npos);
    EXPECT_EQ(testing::read_file(path()), original_);
  }
}

TEST_F(WalTest, FailedWriteFailsTheLogUntilReopened) {
  testing::FaultInjectingFileSystem fs;
  auto wal = WriteAheadLog::open(path(), fs);
  ASSERT_TRUE(wal);
  ASSERT_TRUE(wal->append(DeleteMemory{MemoryId{1}}));
  // Only the next append fails; the file system works again afterwards.
  fs.fail_nth("append", 1, EIO);
  auto failed = wal->append(DeleteMemory{MemoryId{2}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("Input/output error"), std::string::npos);
  // The failed append is not counted.
  EXPECT_EQ(wal->entry_count(), 1u);
  // The file system works again, but the log's tail is unknown: nothing may report success.
  EXPECT_FALSE(wal->append(DeleteMemory{MemoryId{3}}));
  EXPECT_FALSE(wal->flush());
  EXPECT_FALSE(wal->sync());
  ASSERT_TRUE(wal->failure());
  EXPECT_EQ(wal->failure()->code, EIO);
}

TEST_F(WalTest, FailedSyncFailsTheLog) {
  testing::FaultInjectingFileSystem fs;
  auto wal = WriteAheadLog::open(path(), fs);
  ASSERT_TRUE(wal);
  ASSERT_TRUE(wal->append(DeleteMemory{MemoryId{1}}));
  // A failed sync poisons the log just as a failed append does, and retrying the sync does not
  // clear it.
  fs.fail_nth("sync", 1, EIO);
  EXPECT_FALSE(wal->sync());
  EXPECT_FALSE(wal->sync());
  EXPECT_FALSE(wal->append(DeleteMemory{MemoryId{2}}));
}

TEST_F(WalTest, ReadErrorIsReportedAndNeverCutsTheLog) {
  append_inserts(3);
  testing::FaultInjectingFileSystem fs;
  // The first read fails with EIO; the tolerant reader returns the error instead of treating the
  // unread bytes as a torn tail.
  fs.fail_nth("read", 1, EIO);
  auto read = read_all_tolerant(path(), fs);
  ASSERT_FALSE(read);
  EXPECT_EQ(testing::read_file(path()), original_);
}

TEST_F(WalTest, NewLogFileIsMadeDurableInItsDirectory) {
  testing::FaultInjectingFileSystem fs;
  // Creating the log must sync its directory, so the new file's entry survives a crash.
  ASSERT_TRUE(WriteAheadLog::open(path(), fs));
  const auto log = fs.log();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "sync_directory " + path().parent_path().filename().string()),
            log.end());
}

}  // namespace
}  // namespace tessaradb
