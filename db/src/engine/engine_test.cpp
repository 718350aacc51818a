#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/checkpoint_records.hpp"
#include "storage/checkpoint.hpp"
#include "storage/wal.hpp"
#include "testing/engine_fixture.hpp"
#include "testing/frame_damage.hpp"
#include "testing/storage_damage.hpp"
#include "testing/storage_fault_fs.hpp"
#include "testing/storage_records.hpp"

namespace tessaradb {
namespace {

using testing::EngineDir;
using testing::expect_segments_match_state;
using testing::make_entry;

MemoryEntry with_content(MemoryEntry entry, std::string content) {
  entry.content = std::move(content);
  return entry;
}

void execute_ok(Engine& engine, const Command& command) {
  auto id = engine.execute_command_unsynced(command);
  ASSERT_TRUE(id) << id.error().message();
}

TEST(EngineOpen, FreshDirectoryHasAnEmptyLogAndOneEmptySegment) {
  EngineDir dir;
  Engine engine = dir.create();
  // The log holds only its identity header, generation 1 of this database.
  EXPECT_EQ(std::filesystem::file_size(dir.wal_path()), kFrameHeaderBytes + kLogHeaderPayloadBytes);
  auto header = read_log_identity(dir.wal_path(), default_file_system());
  ASSERT_TRUE(header && *header);
  EXPECT_EQ(**header, (LogIdentity{engine.database_identity(), 1}));
  EXPECT_EQ(dir.segment_files(),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"000000.seg", 0}}));
  EXPECT_EQ(engine.state_machine().memory_count(), 0u);
  EXPECT_EQ(engine.last_applied_id(), 0u);
  EXPECT_EQ(engine.wal().entry_count(), 0u);
}

TEST(EngineOpen, ReopenFromTheLogAloneWritesNoSegmentBytes) {
  EngineDir dir;
  {
    Engine engine = dir.create();
    for (std::uint64_t id = 1; id <= 3; ++id) execute_ok(engine, InsertMemory{make_entry(id)});
  }
  const std::uint64_t bytes_before = dir.segment_bytes();
  Engine engine = dir.reopen();
  EXPECT_EQ(dir.segment_bytes(), bytes_before);  // every record was already identical on disk
  EXPECT_EQ(engine.state_machine().memory_count(), 3u);
  EXPECT_EQ(engine.last_applied_id(), 3u);
  auto next = engine.execute_command_unsynced(InsertMemory{make_entry(4)});
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 3u);
  expect_segments_match_state(engine);
}

TEST(EngineOpen, ReopenFromCheckpointAndLogWritesTheCheckpointsMissingRecords) {
  EngineDir dir;
  StateMachine checkpointed;
  checkpointed.insert_memory(make_entry(1));
  checkpointed.insert_memory(make_entry(2));
  ASSERT_TRUE(save_checkpoint(dir.checkpoint_path(), checkpointed, nullptr, 10));
  {
    auto log = WriteAheadLog::open(dir.wal_path());
    ASSERT_TRUE(log);
    for (const Command& c : std::vector<Command>{
             InsertMemory{make_entry(3)}, InsertMemory{make_entry(4)}, DeleteMemory{MemoryId{1}},
             AddEdge{MemoryId{2}, MemoryId{3}, "next"}, InsertMemory{make_entry(5)}}) {
      ASSERT_TRUE(log->append(c));
    }
  }
  // A segment file holding only a torn frame: none of the checkpoint's records is on disk.
  std::filesystem::create_directories(dir.segments_dir());
  testing::write_file(dir.segments_dir() / "000007.seg",
                      testing::bytes({9, 9, 9, 9, 9, 9, 9, 9, 9}));

  Engine engine = dir.reopen();
  EXPECT_EQ(engine.last_applied_id(), 15u);
  EXPECT_EQ(engine.state_machine().memory_count(), 4u);
  EXPECT_FALSE(engine.state_machine().contains(MemoryId{1}));
  auto neighbors = engine.state_machine().get_neighbors(MemoryId{2});
  ASSERT_TRUE(neighbors);
  EXPECT_EQ(neighbors->size(), 1u);
  expect_segments_match_state(engine);
  auto next = engine.execute_command_unsynced(InsertMemory{make_entry(6)});
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 5u);
}

// The store's checkpoint: save the engine's state, then rewrite the log without what it covers.
// `copies`: the checkpoint holds every memory whole (as one written before checkpoints named
// segment records does), instead of naming their records.
void checkpoint_and_rewrite_log(EngineDir& dir, Engine& engine, bool copies = false) {
  ASSERT_TRUE(engine.save_checkpoint(engine.state_machine(),
                                     copies ? RecordRefs{} : engine.record_refs(),
                                     engine.last_applied_id()));
  ASSERT_TRUE(truncate_prefix(dir.wal_path(), engine.last_applied_id()));
  ASSERT_TRUE(engine.reopen_wal());
}

// The id high-water mark outlives the deletion of the newest memories, from the log alone and
// from a checkpoint whose log no longer holds their inserts.
TEST(EngineOpen, IdHighWaterMarkSurvivesDeletingTheNewestMemories) {
  EngineDir dir;
  {
    Engine engine = dir.create();
    for (std::uint64_t id = 1; id <= 3; ++id) execute_ok(engine, InsertMemory{make_entry(id)});
    execute_ok(engine, DeleteMemory{MemoryId{3}});
    EXPECT_EQ(engine.id_high_water(), 3u);
  }
  {
    Engine replayed = dir.reopen();
    EXPECT_EQ(replayed.id_high_water(), 3u) << "from the log";
    checkpoint_and_rewrite_log(dir, replayed);
    execute_ok(replayed, DeleteMemory{MemoryId{2}});
  }
  Engine reopened = dir.reopen();
  EXPECT_EQ(reopened.state_machine().memory_count(), 1u);
  EXPECT_EQ(reopened.id_high_water(), 3u) << "from the checkpoint";
}

TEST(EngineOpen, CheckpointOpenWritesNothingWhenTheSegmentsHoldItsRecords) {
  EngineDir dir;
  {
    Engine engine = dir.create();
    for (std::uint64_t id = 1; id <= 5; ++id) execute_ok(engine, InsertMemory{make_entry(id)});
    execute_ok(engine, InsertMemory{with_content(make_entry(3), "rewritten")});  // the newer record wins
    execute_ok(engine, DeleteMemory{MemoryId{2}});
    checkpoint_and_rewrite_log(dir, engine);
    // The log tail: a new memory, a changed one and a deleted one, whose stored records are
    // newer than the checkpoint's.
    execute_ok(engine, InsertMemory{make_entry(6)});
    execute_ok(engine, InsertMemory{with_content(make_entry(4), "changed")});
    execute_ok(engine, DeleteMemory{MemoryId{5}});
  }
  const std::uint64_t bytes_before = dir.segment_bytes();
  for (int open = 0; open < 2; ++open) {
    Engine engine = dir.reopen();
    EXPECT_EQ(dir.segment_bytes(), bytes_before);
    EXPECT_EQ(engine.state_machine().memory_count(), 4u);
    EXPECT_EQ(engine.state_machine().get(MemoryId{4})->content, "changed");
    // The deleted memory's record stays on disk, marked deleted for compaction.
    ASSERT_TRUE(engine.segments().index().contains(MemoryId{2}));
    EXPECT_TRUE(engine.segments().index().at(MemoryId{2}).deleted);
    expect_segments_match_state(engine);
  }
}

// Segment records a checkpoint holding copies outlived: each case damages the directory after a
// checkpoint whose log was rewritten, so only the checkpoint still holds the memories.
TEST(EngineOpen, CheckpointOfCopiesRestoresRecordsTheSegmentsLost) {
  struct Case {
    const char* name;
    void (*damage)(EngineDir&);
  };
  const Case cases[] = {
      {"directory removed",
       [](EngineDir& d) { std::filesystem::remove_all(d.segments_dir()); }},
      {"last record cut off (unsynced tail lost)",
       [](EngineDir& d) {
         const auto path = d.segments_dir() / "000000.seg";
         testing::truncate_to(path, std::filesystem::file_size(path) - 3);
       }},
      {"older record replaced by a different one",
       [](EngineDir& d) {
         auto storage = SegmentStorage::open(d.segments_dir());
         ASSERT_TRUE(storage);
         ASSERT_TRUE(storage->write_entry(with_content(make_entry(2), "content of X")));
       }},
      {"damage before the last frame of an older file (the directory cannot be loaded)",
       [](EngineDir& d) {
         testing::flip_byte(d.segments_dir() / "000000.seg", 20);
         testing::write_file(d.segments_dir() / "000005.seg", {});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineDir dir;
    {
      Engine engine = dir.create();
      for (std::uint64_t id = 1; id <= 4; ++id) execute_ok(engine, InsertMemory{make_entry(id)});
      checkpoint_and_rewrite_log(dir, engine, /*copies=*/true);
    }
    c.damage(dir);
    auto engine = dir.try_reopen();
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_EQ(engine->state_machine().memory_count(), 4u);
    expect_segments_match_state(*engine);
    // What was written is durable and loads again without repair.
    const std::uint64_t bytes = dir.segment_bytes();
    engine = dir.try_reopen();
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_EQ(dir.segment_bytes(), bytes);
    expect_segments_match_state(*engine);
  }
}

// A checkpoint names each memory's segment record by place, length and checksum, and holds no
// copy: a record lost or changed under it fails the open with an error naming the memory and the
// place, never an open with the memory missing or changed. A newer record of the memory (an
// orphan whose log entry was lost) does not hide the one the checkpoint names.
TEST(EngineOpen, CheckpointNamesRecordsAndRefusesWhatIsNotThere) {
  struct Case {
    const char* name;
    void (*damage)(EngineDir&);
    const char* error;  // empty: the open succeeds with the checkpoint's memories
  };
  const Case cases[] = {
      {"directory removed", [](EngineDir& d) { std::filesystem::remove_all(d.segments_dir()); },
       "memory 1 refers to segment 0 at offset 0"},
      {"last record cut off",
       [](EngineDir& d) {
         const auto path = d.segments_dir() / "000000.seg";
         testing::truncate_to(path, std::filesystem::file_size(path) - 3);
       },
       "memory 4 refers to segment 0"},
      {"a byte of a record flipped",
       [](EngineDir& d) { testing::flip_byte(d.segments_dir() / "000000.seg", 20); },
       "whose bytes are damaged: checksum mismatch"},
      {"a newer record of memory 2 appended", [](EngineDir& d) {
         auto storage = SegmentStorage::open(d.segments_dir());
         ASSERT_TRUE(storage);
         ASSERT_TRUE(storage->write_entry(with_content(make_entry(2), "content of X")));
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineDir dir;
    std::uint64_t checkpoint_bytes = 0;
    {
      Engine engine = dir.create();
      for (std::uint64_t id = 1; id <= 4; ++id) execute_ok(engine, InsertMemory{make_entry(id)});
      ASSERT_TRUE(engine.sync_segments());
      checkpoint_and_rewrite_log(dir, engine);
      checkpoint_bytes = std::filesystem::file_size(dir.checkpoint_path());
    }
    // Four references and no content: smaller than the four records it names.
    EXPECT_LT(checkpoint_bytes, dir.segment_bytes());
    c.damage(dir);
    auto engine = dir.try_reopen();
    if (*c.error != '\0') {
      ASSERT_FALSE(engine);
      EXPECT_TRUE(std::holds_alternative<EngineError::Checkpoint>(engine.error().kind));
      EXPECT_NE(engine.error().message().find(c.error), std::string::npos)
          << engine.error().message();
      continue;
    }
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_EQ(engine->state_machine().memory_count(), 4u);
    EXPECT_EQ(engine->state_machine().get(MemoryId{2})->content, make_entry(2).content);
    expect_segments_match_state(*engine);
  }
}

// A checkpoint is checksummed, but one copied from elsewhere or written by a faulty build may
// still name anything: every reference outside the files is an error naming the memory, never a
// read outside a buffer or an allocation of what the reference claims.
TEST(EngineOpen, ReferencesOutsideTheSegmentFilesAreErrors) {
  EngineDir dir;
  StateMachine state;
  RecordRefs good;
  {
    Engine engine = dir.create();
    execute_ok(engine, InsertMemory{make_entry(1)});
    execute_ok(engine, InsertMemory{make_entry(2)});
    ASSERT_TRUE(engine.sync_segments());
    state = engine.state_machine();
    good = engine.record_refs();
  }
  const RecordRef cases[] = {
      {~std::uint64_t{0} - 3, 0, 100, 1},     // an offset at the end of the address range
      {0, 0, ~std::uint32_t{0}, 1},          // a length far beyond the file
      {0, 77, 100, 1},                       // a segment that does not exist
      {1, 0, 100, 1},                        // inside the file, not at a frame
  };
  for (const RecordRef& ref : cases) {
    SCOPED_TRACE(ref.offset);
    // Memory 1 is read first, from its real record, so memory 2's reference is also checked
    // against what is already read.
    RecordRefs refs = good;
    refs.insert_or_assign(2, ref);
    ASSERT_TRUE(save_checkpoint(dir.checkpoint_path(), state, &refs, 2));
    auto loaded = load_database_checkpoint(dir.layout(), default_file_system());
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("memory 2 refers to segment"), std::string::npos)
        << loaded.error().message();
  }
}

// Damage in a segment file that a checkpoint naming records there does not need (memory 2's
// record: deleted) neither fails the open nor removes anything: the segment files are the only
// home of the records the checkpoint names, so they are never rebuilt from it, and a damaged
// frame is left where it is.
TEST(EngineOpen, DamageTheCheckpointDoesNotNeedIsLeftAlone) {
  EngineDir dir;
  {
    Engine engine = dir.create();
    for (std::uint64_t id = 1; id <= 4; ++id) execute_ok(engine, InsertMemory{make_entry(id)});
    execute_ok(engine, DeleteMemory{MemoryId{2}});
    ASSERT_TRUE(engine.sync_segments());
    checkpoint_and_rewrite_log(dir, engine);
  }
  // Damage in memory 2's record, before the last frame of a file that is no longer the newest.
  const auto first = dir.segments_dir() / "000000.seg";
  const auto bytes = testing::read_file(first);
  const std::uint64_t second_frame = kFrameHeaderBytes + load_u32_le(bytes.data());
  testing::flip_byte(first, second_frame + 20);
  testing::write_file(dir.segments_dir() / "000005.seg", {});
  const auto before = testing::read_file(first);
  {
    Engine engine = dir.reopen();
    EXPECT_EQ(engine.state_machine().memory_count(), 3u);
    for (std::uint64_t id : {1, 3, 4}) {
      EXPECT_EQ(engine.state_machine().get(MemoryId{id})->content, make_entry(id).content);
    }
  }
  EXPECT_EQ(testing::read_file(first), before);
  Engine again = dir.reopen();  // and the next open too
  EXPECT_EQ(again.state_machine().memory_count(), 3u);
  expect_segments_match_state(again);
}

TEST(EngineOpen, TornLogTailIsCutAndItsRecordNoLongerCountsAsLive) {
  testing::FaultInjectingFileSystem fs;
  EngineDir dir(fs);
  std::uint64_t two_frames = 0;
  {
    Engine engine = dir.create();
    execute_ok(engine, InsertMemory{make_entry(1)});
    execute_ok(engine, InsertMemory{make_entry(2)});
    two_frames = std::filesystem::file_size(dir.wal_path());
    execute_ok(engine, InsertMemory{make_entry(3)});
  }
  testing::truncate_to(dir.wal_path(), std::filesystem::file_size(dir.wal_path()) - 3);
  fs.clear_log();
  Engine engine = dir.reopen();
  EXPECT_EQ(std::filesystem::file_size(dir.wal_path()), two_frames);
  EXPECT_EQ(engine.state_machine().memory_count(), 2u);
  EXPECT_EQ(engine.last_applied_id(), 2u);
  EXPECT_EQ(engine.wal().entry_count(), 2u);
  // The current segment was synced after the cut.
  const auto log = fs.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "sync 000001.seg"), log.end());
  // Memory 3 reached its segment before the crash; it is not part of the state and is not kept.
  expect_segments_match_state(engine);
}

TEST(EngineOpen, ReplayOpensEachSegmentFileOnce) {
  testing::FaultInjectingFileSystem fs;
  EngineDir dir(fs);
  {
    Engine engine = dir.create();
    for (std::uint64_t id = 1; id <= 200; ++id) execute_ok(engine, InsertMemory{make_entry(id)});
  }
  fs.clear_log();
  Engine engine = dir.reopen();
  const auto log = fs.log();
  const auto opens = std::count_if(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("open_readable ", 0) == 0 && line.ends_with(".seg");
  });
  // SegmentStorage::open reads each of its two files once, and replay opens 000000.seg once.
  EXPECT_LE(opens, 3);
  EXPECT_EQ(engine.state_machine().memory_count(), 200u);
}

TEST(EngineOpen, NanImportanceRecordIsNotAppendedAgainOnEveryOpen) {
  EngineDir dir;
  MemoryEntry entry = make_entry(1);
  entry.importance = std::numeric_limits<float>::quiet_NaN();
  {
    Engine engine = dir.create();
    execute_ok(engine, InsertMemory{entry});
  }
  const std::uint64_t bytes = dir.segment_bytes();
  { Engine engine = dir.reopen(); }
  Engine engine = dir.reopen();
  EXPECT_EQ(dir.segment_bytes(), bytes);
  EXPECT_TRUE(std::isnan(engine.state_machine().get(MemoryId{1})->importance));
}

TEST(EngineExecute, ReinsertAppendsASecondRecordThatWins) {
  EngineDir dir;
  MemoryEntry changed = make_entry(1);
  changed.content = "changed";
  {
    Engine engine = dir.create();
    execute_ok(engine, InsertMemory{make_entry(1)});
    const std::uint64_t one_record = dir.segment_bytes();
    execute_ok(engine, InsertMemory{changed});
    EXPECT_EQ(dir.segment_bytes(),
              2 * one_record - make_entry(1).content.size() + changed.content.size());
    EXPECT_EQ(engine.segments().index().at(MemoryId{1}).offset, one_record);
    EXPECT_EQ(engine.state_machine().get(MemoryId{1})->content, "changed");
  }
  Engine engine = dir.reopen();
  EXPECT_EQ(engine.state_machine().get(MemoryId{1})->content, "changed");
  expect_segments_match_state(engine);
}

// A refused command leaves no log entry, so it can neither consume a CommandId nor make a later
// open fail when replay meets it again.
TEST(EngineExecute, RefusedCommandsLeaveNoLogEntryAndReopenSucceeds) {
  EngineDir dir;
  StateMachine state_before;
  {
    Engine engine = dir.create();
    execute_ok(engine, InsertMemory{make_entry(1, 4, "a")});
    execute_ok(engine, InsertMemory{make_entry(2, 4, "b")});
    execute_ok(engine, DeleteMemory{MemoryId{2}});
    struct Case {
      Command command;
      std::string message;
    };
    for (const Case& c : {
             Case{DeleteMemory{MemoryId{9}}, "Segment error: Entry not found: MemoryId(9)"},
             Case{DeleteMemory{MemoryId{2}}, "Segment error: Entry not found: MemoryId(2)"},
             Case{AddEdge{MemoryId{1}, MemoryId{7}, "r"},
                  "State machine error: Memory not found: MemoryId(7)"},
             Case{AddEdge{MemoryId{8}, MemoryId{1}, "r"},
                  "State machine error: Memory not found: MemoryId(8)"},
         }) {
      SCOPED_TRACE(c.message);
      auto result = engine.execute_command_unsynced(c.command);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_EQ(engine.wal().entry_count(), 3u);
      EXPECT_EQ(engine.last_applied_id(), 2u);
    }
    execute_ok(engine, InsertMemory{make_entry(3, 4, "b")});
    auto cross = engine.execute_command_unsynced(AddEdge{MemoryId{1}, MemoryId{3}, "r"});
    ASSERT_FALSE(cross);
    EXPECT_EQ(cross.error().message(),
              "State machine error: Cross-namespace edge is not allowed: from=MemoryId(1) (a) "
              "to=MemoryId(3) (b)");
    EXPECT_EQ(engine.wal().entry_count(), 4u);
    state_before = engine.state_machine();
  }
  Engine engine = dir.reopen();
  EXPECT_TRUE(engine.state_machine() == state_before);
  EXPECT_EQ(engine.last_applied_id(), 4u);
}

// The store writes the checkpoint, then rewrites the log. A crash in between leaves a log whose
// entries the checkpoint already holds, including deletes of memories it no longer has.
TEST(EngineOpen, CheckpointSavedWithoutTheLogRewriteReopensToTheSameState) {
  EngineDir dir;
  StateMachine state_before;
  {
    Engine engine = dir.create();
    for (std::uint64_t id = 1; id <= 4; ++id) execute_ok(engine, InsertMemory{make_entry(id)});
    execute_ok(engine, AddEdge{MemoryId{1}, MemoryId{2}, "next"});
    execute_ok(engine, AddEdge{MemoryId{3}, MemoryId{4}, "next"});
    // A complete checkpoint cycle: the inserts leave the log.
    ASSERT_TRUE(
        engine.save_checkpoint(engine.state_machine(), engine.record_refs(),
                               engine.last_applied_id()));
    ASSERT_TRUE(truncate_prefix(dir.wal_path(), engine.last_applied_id()));
    ASSERT_TRUE(engine.reopen_wal());
    execute_ok(engine, DeleteMemory{MemoryId{2}});
    execute_ok(engine, RemoveEdge{MemoryId{3}, MemoryId{4}});
    execute_ok(engine, AddEdge{MemoryId{1}, MemoryId{3}, "later"});
    // The second checkpoint is written; the crash comes before the log is rewritten.
    ASSERT_TRUE(
        engine.save_checkpoint(engine.state_machine(), engine.record_refs(),
                               engine.last_applied_id()));
    state_before = engine.state_machine();
  }
  Engine engine = dir.reopen();
  EXPECT_TRUE(engine.state_machine() == state_before);
  EXPECT_EQ(engine.last_applied_id(), 2u + 3u);
  expect_segments_match_state(engine);
}

// The log a crash left before its rewrite holds the insert of memory 5 and then a batch deleting
// 5 and 2; the checkpoint already lacks both. Replaying the insert brings 5 back, so the batch,
// refused whole by the checkpoint's state (2 is gone), must still delete 5.
TEST(EngineOpen, BatchBeforeAnUnrewrittenCheckpointStillDeletesWhatTheReplayRestored) {
  EngineDir dir;
  StateMachine state_before;
  {
    Engine engine = dir.create();
    for (std::uint64_t id = 1; id <= 3; ++id) execute_ok(engine, InsertMemory{make_entry(id)});
    ASSERT_TRUE(
        engine.save_checkpoint(engine.state_machine(), engine.record_refs(),
                               engine.last_applied_id()));
    ASSERT_TRUE(truncate_prefix(dir.wal_path(), engine.last_applied_id()));
    ASSERT_TRUE(engine.reopen_wal());
    execute_ok(engine, InsertMemory{make_entry(5)});
    execute_ok(engine, CommandBatch{{DeleteMemory{MemoryId{5}}, DeleteMemory{MemoryId{2}}}});
    ASSERT_TRUE(
        engine.save_checkpoint(engine.state_machine(), engine.record_refs(),
                               engine.last_applied_id()));
    state_before = engine.state_machine();
  }
  Engine engine = dir.reopen();
  EXPECT_FALSE(engine.state_machine().contains(MemoryId{5}));
  EXPECT_FALSE(engine.state_machine().contains(MemoryId{2}));
  EXPECT_TRUE(engine.state_machine() == state_before);
  expect_segments_match_state(engine);
}

TEST(EngineOpen, CheckpointWithoutALogOpensOnlyWithoutAManifest) {
  EngineDir dir;
  StateMachine state_before;
  {
    Engine engine = dir.create();
    for (std::uint64_t id = 1; id <= 3; ++id) execute_ok(engine, InsertMemory{make_entry(id)});
    ASSERT_TRUE(engine.save_checkpoint(engine.state_machine(), engine.record_refs(), 2));
    state_before = engine.state_machine();
  }
  std::filesystem::remove(dir.wal_path());
  // The manifest records the log: its loss is refused, naming the file.
  auto refused = dir.try_reopen();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("the log " + dir.wal_path().string() + " is missing"),
            std::string::npos)
      << refused.error().message();
  // A directory from before the manifest (or whose manifest was removed) opens as it always did.
  std::filesystem::remove(DatabaseLayout(dir.root()).manifest());
  for (int how = 0; how < 2; ++how) {
    SCOPED_TRACE(how == 0 ? "create" : "recover_from_checkpoint");
    Engine engine = how == 0 ? dir.create() : dir.reopen();
    EXPECT_TRUE(engine.state_machine() == state_before);
    EXPECT_EQ(engine.last_applied_id(), 2u);
    EXPECT_TRUE(std::filesystem::exists(dir.wal_path()));
    EXPECT_EQ(engine.wal().entry_count(), 0u);
    expect_segments_match_state(engine);
  }
}

TEST(EngineOpen, DamagedCheckpointFailsCreateInsteadOfStartingEmpty) {
  EngineDir dir;
  testing::write_file(dir.checkpoint_path(), testing::bytes({1, 0, 0}));
  auto engine = Engine::open(dir.layout());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message().rfind("Checkpoint error: Serialization error: ", 0), 0u)
      << engine.error().message();
}

TEST(EngineWal, ReopenAfterTruncateRenumbersFromZero) {
  EngineDir dir;
  Engine engine = dir.create();
  for (std::uint64_t id = 1; id <= 3; ++id) execute_ok(engine, InsertMemory{make_entry(id)});
  ASSERT_TRUE(truncate_prefix(dir.wal_path(), engine.last_applied_id()));
  ASSERT_TRUE(engine.reopen_wal());
  auto next = engine.execute_command_unsynced(InsertMemory{make_entry(4)});
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 0u);
  ASSERT_TRUE(engine.sync_all());
  auto read = read_all_tolerant(dir.wal_path());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->entries.size(), 1u);  // the new command reached the rewritten file
}

// After truncate_prefix the old writer points at the replaced file; writing on through it would
// acknowledge commands that no reopen can find.
TEST(EngineWal, FailedReopenRefusesWritesUntilAReopenSucceeds) {
  testing::FaultInjectingFileSystem fs;
  EngineDir dir(fs);
  Engine engine = dir.create();
  execute_ok(engine, InsertMemory{make_entry(1)});
  ASSERT_TRUE(truncate_prefix(dir.wal_path(), engine.last_applied_id()));
  fs.fail_nth("open_writable", 1, EIO);
  ASSERT_FALSE(engine.reopen_wal());
  auto refused = engine.execute_command_unsynced(InsertMemory{make_entry(2)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("WAL error: IO error: ", 0), 0u);
  EXPECT_FALSE(engine.state_machine().contains(MemoryId{2}));
  EXPECT_FALSE(engine.sync_wal());
  ASSERT_TRUE(engine.reopen_wal());
  execute_ok(engine, InsertMemory{make_entry(2)});
  EXPECT_TRUE(engine.sync_all());
}

// ---- durability: the sync handle, the checkpoint and the log cut --------------------------

// The handle syncs files of its own without the engine; its failure is reported, and the engine's
// own files stay usable (the caller decides to stop writing). Without descriptors of its own the
// engine syncs through its files at once.
TEST(EngineDurability, SyncHandleSyncsWithoutTheEngine) {
  testing::FaultInjectingFileSystem fs;
  EngineDir dir(fs);
  Engine engine = dir.create();
  execute_ok(engine, InsertMemory{make_entry(1)});
  fs.clear_log();
  auto handle = engine.begin_sync();
  ASSERT_TRUE(handle);
  execute_ok(engine, InsertMemory{make_entry(2)});  // the engine goes on while the handle waits
  ASSERT_TRUE(handle->sync());
  EXPECT_EQ(fs.log(), (std::vector<std::string>{
                          "open_writable tessaradb.wal", "open_writable 000000.seg",
                          "append 000000.seg", "append tessaradb.wal", "sync tessaradb.wal",
                          "sync 000000.seg"}));

  for (const char* file : {"tessaradb.wal", "000000.seg"}) {
    SCOPED_TRACE(file);
    auto failing = engine.begin_sync();
    ASSERT_TRUE(failing);
    fs.fail_nth("sync", file == std::string("tessaradb.wal") ? 1 : 2, EIO);
    auto synced = failing->sync();
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().message().rfind(file == std::string("tessaradb.wal")
                                                 ? "WAL error: IO error: sync"
                                                 : "Segment error: IO error: sync",
                                             0),
              0u)
        << synced.error().message();
  }
  EXPECT_TRUE(engine.sync_all());

  fs.fail_nth("open_writable", 1, EIO);
  fs.clear_log();
  auto direct = engine.begin_sync();
  ASSERT_TRUE(direct);
  const auto log = fs.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "sync tessaradb.wal"), 1);
  fs.clear_log();
  ASSERT_TRUE(direct->sync());  // nothing left to sync
  EXPECT_TRUE(fs.log().empty());
}

TEST(EngineDurability, CheckpointAndLogCutThroughAnEntry) {
  testing::FaultInjectingFileSystem fs;
  EngineDir dir(fs);
  Engine engine = dir.create();
  for (std::uint64_t id = 1; id <= 4; ++id) execute_ok(engine, InsertMemory{make_entry(id)});
  auto version = engine.save_checkpoint(engine.state_machine(), engine.record_refs(),
                                        engine.last_applied_id());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, kNewestCheckpointVersion);

  const auto log_bytes = std::filesystem::file_size(dir.wal_path());
  fs.fail_nth("rename", 1, EIO);
  auto failed = engine.cut_log_through(1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<EngineError::LogRewrite>(failed.error().kind));
  EXPECT_EQ(failed.error().message().rfind("WAL error: ", 0), 0u);
  EXPECT_EQ(std::filesystem::file_size(dir.wal_path()), log_bytes);  // as it was

  ASSERT_TRUE(engine.cut_log_through(1));  // entries 0 and 1 go, 2 and 3 stay as 0 and 1
  EXPECT_EQ(engine.wal().entry_count(), 2u);
  auto next = engine.execute_command_unsynced(InsertMemory{make_entry(5)});
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 2u);
  Engine reopened = [&] {
    auto checkpoint_and_tail = Engine::open(dir.layout(), fs);
    EXPECT_TRUE(checkpoint_and_tail);
    return std::move(*checkpoint_and_tail);
  }();
  EXPECT_EQ(reopened.state_machine().memory_count(), 5u);

  fs.fail_nth("append", 2, EIO);  // the log's: the record goes to its segment first
  ASSERT_FALSE(reopened.execute_command_unsynced(InsertMemory{make_entry(6)}));
  const auto failed_bytes = std::filesystem::file_size(dir.wal_path());
  auto refused = reopened.cut_log_through(0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<EngineError::Wal>(refused.error().kind));
  EXPECT_EQ(std::filesystem::file_size(dir.wal_path()), failed_bytes);  // a failed log stays
}

// A content larger than a frame buffer is written from the memory itself and moved into the
// state: the state holds it, the command keeps every other field, and the log and the segment
// give it back whole at the next open.
TEST(EngineExecute, ALargeContentMovesIntoTheStateAndReadsBackAfterReopen) {
  EngineDir dir;
  MemoryEntry entry = testing::make_extended_entry(4);
  entry.content.assign(std::size_t{3} << 20, 'z');
  entry.content.back() = 'y';
  const MemoryEntry expected = entry;
  {
    Engine engine = dir.create();
    Command command = InsertMemory{entry};
    ASSERT_TRUE(engine.execute_command_taking_content(command));
    EXPECT_TRUE(std::get<InsertMemory>(command).entry.content.empty());
    EXPECT_EQ(std::get<InsertMemory>(command).entry.key, expected.key);
    EXPECT_EQ(*engine.state_machine().get(MemoryId{4}), expected);
  }
  Engine engine = dir.reopen();
  EXPECT_EQ(*engine.state_machine().get(MemoryId{4}), expected);
  expect_segments_match_state(engine);
}

// A command whose segment write or log append fails raises, changes nothing while open and is
// absent after a reopen, whether it inserted a memory or replaced one (whose earlier record the
// failed write shadows in the segment file), alone or in a batch. Every case is the same insert
// of memory 2 at content "new" over a database holding memories 1 and 2.
TEST(EngineExecute, AFailedWriteLeavesNoTraceAfterReopen) {
  struct Case {
    const char* name;
    // Appends of the command: its records first (a batch's small records together, in one
    // append), then the log frame.
    int failing_append;
    bool batch;
    const char* message_prefix;
  };
  const Case cases[] = {
      {"segment write fails", 1, false, "Segment error: IO error: "},
      {"log append fails", 2, false, "WAL error: IO error: "},
      {"records of a batch fail", 1, true, "Segment error: IO error: "},
      {"log append of a batch fails", 2, true, "WAL error: IO error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FaultInjectingFileSystem fs;
    EngineDir dir(fs);
    MemoryEntry replaced = make_entry(2);
    replaced.content = "new";
    {
      Engine engine = dir.create();
      ASSERT_TRUE(engine.execute_command_unsynced(InsertMemory{make_entry(1)}));
      ASSERT_TRUE(engine.execute_command_unsynced(InsertMemory{make_entry(2)}));
      const auto index_before = engine.segments().index_entry(MemoryId{2});
      fs.fail_nth("append", c.failing_append, ENOSPC);
      const Command command =
          c.batch ? Command{CommandBatch{{InsertMemory{make_entry(3)}, InsertMemory{replaced}}}}
                  : Command{InsertMemory{replaced}};
      auto result = engine.execute_command_unsynced(command);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message().rfind(c.message_prefix, 0), 0u)
          << result.error().message();
      EXPECT_EQ(engine.wal().entry_count(), 2u);
      EXPECT_EQ(engine.state_machine().get(MemoryId{2})->content, make_entry(2).content);
      EXPECT_FALSE(engine.segments().index_entry(MemoryId{3}));
      EXPECT_EQ(engine.segments().index_entry(MemoryId{2})->offset, index_before->offset);
    }
    Engine engine = dir.reopen();
    EXPECT_EQ(engine.state_machine().memory_count(), 2u);
    EXPECT_EQ(engine.state_machine().get(MemoryId{2})->content, make_entry(2).content);
    expect_segments_match_state(engine);
    // The orphaned bytes stay harmless through a later write, a compaction and another reopen.
    ASSERT_TRUE(engine.execute_command_unsynced(DeleteMemory{MemoryId{1}}));
    auto compacted = engine.compact_segments();
    ASSERT_TRUE(compacted);
    EXPECT_FALSE(compacted->compacted_segments.empty());
    expect_segments_match_state(engine);
    engine = dir.reopen();
    EXPECT_EQ(engine.state_machine().memory_count(), 1u);
    expect_segments_match_state(engine);
  }
}

}  // namespace
}  // namespace tessaradb

namespace tessaradb {
namespace {

using testing::EngineDir;
using testing::expect_segments_match_state;
using testing::make_extended_entry;

using testing::run;

// The records of storage format 2 (keyed and typed memories, updates in place, label removals)
// replay from the log, and survive a checkpoint with its log rewrite, a compaction and every
// reopen in between, with the key index and the storage version following them.
TEST(EngineFormat2, NewRecordsSurviveReplayCheckpointCompactionAndReopen) {
  EngineDir dir;
  StateMachine expected;
  {
    Engine engine = dir.create();
    EXPECT_EQ(engine.storage_version(), 1u);
    for (std::uint64_t id = 1; id <= 6; ++id) run(engine, InsertMemory{testing::make_entry(id)});
    EXPECT_EQ(engine.storage_version(), 1u) << "original records only";
    run(engine, InsertMemory{make_extended_entry(7)});
    MemoryEntry updated = make_extended_entry(7);
    updated.metadata["turn"] = std::int64_t{4};
    updated.updated_at += 100;
    run(engine, InsertMemory{updated});  // an update in place: the same id, a full record
    run(engine, AddEdge{MemoryId{7}, MemoryId{5}, "a"});
    run(engine, AddEdge{MemoryId{7}, MemoryId{5}, "b"});
    run(engine, RemoveEdgeLabel{MemoryId{7}, MemoryId{5}, "a"});
    for (std::uint64_t id = 1; id <= 4; ++id) run(engine, DeleteMemory{MemoryId{id}});
    EXPECT_EQ(engine.storage_version(), 2u);
    expected = engine.state_machine();
  }

  // A checkpoint is written in checkpoint version 3, which storage format 4 brought.
  auto check = [&](Engine& engine, const char* step, std::uint32_t storage_version = 2) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(engine.state_machine() == expected);
    const MemoryEntry* keyed = engine.state_machine().find_by_key("default", "key-7");
    ASSERT_NE(keyed, nullptr);
    EXPECT_EQ(keyed->metadata.at("turn"), MetadataValue(std::int64_t{4}));
    EXPECT_EQ(keyed->updated_at, make_extended_entry(7).updated_at + 100);
    auto neighbours = engine.state_machine().get_neighbors(MemoryId{7});
    ASSERT_TRUE(neighbours);
    EXPECT_EQ(*neighbours, (std::vector<std::pair<MemoryId, std::string>>{{MemoryId{5}, "b"}}));
    expect_segments_match_state(engine);
    EXPECT_EQ(engine.storage_version(), storage_version);
  };

  Engine replayed = dir.reopen();
  check(replayed, "replayed from the log");
  ASSERT_TRUE(replayed.save_checkpoint(replayed.state_machine(), replayed.record_refs(),
                              replayed.last_applied_id()));
  ASSERT_TRUE(truncate_prefix(dir.wal_path(), replayed.last_applied_id()));
  ASSERT_TRUE(replayed.reopen_wal());
  {
    auto loaded = load_database_checkpoint(dir.layout(), default_file_system());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->version, kNewestCheckpointVersion);
  }
  auto compacted = replayed.compact_segments();
  ASSERT_TRUE(compacted) << compacted.error().message();
  EXPECT_FALSE(compacted->compacted_segments.empty());
  check(replayed, "compacted");
  {
    Engine from_checkpoint = dir.reopen();
    check(from_checkpoint, "reopened from the checkpoint", kStorageFormatVersion);
  }

  // Once no memory needs the new fields and the files are rewritten, only the checkpoint's
  // version keeps the storage version above 1.
  Engine engine = dir.reopen();
  run(engine, DeleteMemory{MemoryId{7}});
  ASSERT_TRUE(engine.save_checkpoint(engine.state_machine(), engine.record_refs(),
                              engine.last_applied_id()));
  engine.note_checkpoint_saved(checkpoint_version_for(engine.state_machine()));
  ASSERT_TRUE(truncate_prefix(dir.wal_path(), engine.last_applied_id()));
  ASSERT_TRUE(engine.reopen_wal());
  ASSERT_TRUE(engine.compact_segments());
  EXPECT_EQ(engine.storage_version(), 1u);
  engine.note_checkpoint_saved(kChecksummedCheckpointVersion);
  EXPECT_EQ(engine.storage_version(), 4u);
  engine.note_checkpoint_saved(kNewestCheckpointVersion);
  EXPECT_EQ(engine.storage_version(), kStorageFormatVersion);
}

MemoryEntry keyed(std::uint64_t id, std::string key) {
  MemoryEntry entry = make_extended_entry(id);
  entry.key = std::move(key);
  return entry;
}

// A batch is checked whole before the log is touched (each command against the state the ones
// before it leave), written as one log entry, and survives replay, a checkpoint with its log
// rewrite, a compaction and every reopen with the same state.
TEST(EngineBatch, AllOrNothingOneEntryAndRoundTrips) {
  EngineDir dir;
  StateMachine expected;
  {
    Engine engine = dir.create();
    for (std::uint64_t id = 1; id <= 3; ++id) run(engine, InsertMemory{make_entry(id)});
    ASSERT_TRUE(engine.enforce_capacity_with_sync(CapacityLimits{}, false));  // totals kept
    const StateMachine before = engine.state_machine();

    struct Refused {
      const char* name;
      CommandBatch batch;
      const char* message;
    };
    const Refused refused[] = {
        {"absent delete after a good insert",
         {{InsertMemory{make_entry(10)}, DeleteMemory{MemoryId{99}}}},
         "Segment error: Entry not found: MemoryId(99)"},
        {"a key twice in the batch",
         {{InsertMemory{keyed(11, "k")}, InsertMemory{keyed(12, "k")}}},
         "State machine error: Duplicate key: 'k' already names MemoryId(11) in namespace "
         "'default'"},
        {"an edge to a memory the batch deleted",
         {{DeleteMemory{MemoryId{2}}, AddEdge{MemoryId{1}, MemoryId{2}, "r"}}},
         "State machine error: Memory not found: MemoryId(2)"},
        {"a batch inside", {{CommandBatch{}}}, nullptr},
    };
    for (const Refused& r : refused) {
      SCOPED_TRACE(r.name);
      auto result = engine.execute_command_unsynced(r.batch);
      ASSERT_FALSE(result);
      if (r.message) {
        EXPECT_EQ(result.error().message(), r.message);
      }
      EXPECT_EQ(engine.wal().entry_count(), 3u);
      EXPECT_TRUE(engine.state_machine() == before);
    }
    EXPECT_EQ(engine.storage_version(), 1u);

    auto id = engine.execute_command_unsynced(CommandBatch{{
        InsertMemory{make_entry(4)}, InsertMemory{keyed(5, "five")}, DeleteMemory{MemoryId{1}},
        AddEdge{MemoryId{4}, MemoryId{5}, "next"}, InsertMemory{make_entry(6)},
        DeleteMemory{MemoryId{6}}, InsertMemory{with_content(make_entry(2), "replaced")}}});
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, 3u);
    EXPECT_EQ(engine.wal().entry_count(), 4u);
    EXPECT_EQ(engine.last_applied_id(), 3u);
    EXPECT_EQ(engine.storage_version(), 3u);
    EXPECT_EQ(engine.state_machine().memory_count(), 4u);  // 2, 3, 4, 5
    EXPECT_EQ(engine.state_machine().get(MemoryId{2})->content, "replaced");
    expect_segments_match_state(engine);
    // The capacity totals followed every command of the batch: one memory over a limit of 3.
    CapacityLimits limits;
    limits.max_entries = 3;
    auto evicted = engine.enforce_capacity_with_sync(limits, false);
    ASSERT_TRUE(evicted);
    EXPECT_EQ(evicted->evicted.size(), 1u);
    expected = engine.state_machine();
  }

  auto check = [&](Engine& engine, const char* step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(engine.state_machine() == expected);
    ASSERT_NE(engine.state_machine().find_by_key("default", "five"), nullptr);
    expect_segments_match_state(engine);
  };
  Engine replayed = dir.reopen();
  check(replayed, "replayed from the log");
  EXPECT_EQ(replayed.storage_version(), 3u);
  ASSERT_TRUE(replayed.save_checkpoint(replayed.state_machine(), replayed.record_refs(),
                              replayed.last_applied_id()));
  replayed.note_checkpoint_saved(checkpoint_version_for(replayed.state_machine()));
  ASSERT_TRUE(truncate_prefix(dir.wal_path(), replayed.last_applied_id()));
  ASSERT_TRUE(replayed.reopen_wal());
  EXPECT_EQ(replayed.storage_version(), 2u) << "no batch left in the log";
  ASSERT_TRUE(replayed.compact_segments());
  check(replayed, "compacted");
  Engine from_checkpoint = dir.reopen();
  check(from_checkpoint, "reopened from the checkpoint");
}

// A crash in the middle of appending a batch leaves a torn frame: the open cuts it and none of
// the batch's commands survives, although its records reached the segment file.
TEST(EngineBatch, TornBatchAtTheTailIsCutWhole) {
  EngineDir dir;
  std::uint64_t before_batch = 0;
  StateMachine expected;
  {
    Engine engine = dir.create();
    run(engine, InsertMemory{make_entry(1)});
    run(engine, InsertMemory{make_entry(2)});
    expected = engine.state_machine();
    before_batch = std::filesystem::file_size(dir.wal_path());
    run(engine, CommandBatch{{InsertMemory{make_entry(3)}, DeleteMemory{MemoryId{1}},
                              InsertMemory{make_entry(4)}}});
  }
  const std::uint64_t whole = std::filesystem::file_size(dir.wal_path());
  for (const std::uint64_t cut : {before_batch + 1, (before_batch + whole) / 2, whole - 1}) {
    SCOPED_TRACE(cut);
    testing::truncate_to(dir.wal_path(), cut);
    Engine engine = dir.reopen();
    EXPECT_EQ(std::filesystem::file_size(dir.wal_path()), before_batch);
    EXPECT_TRUE(engine.state_machine() == expected);
    EXPECT_EQ(engine.wal().entry_count(), 2u);
    expect_segments_match_state(engine);
  }
}

// A batch the state refuses at replay (possible after a crash between a checkpoint and its log
// rewrite) is skipped whole, like a single command, and the open goes on.
// A batch the checkpoint's state refuses whole is replayed command by command, as single entries
// are: what the state refuses (the delete of the absent 9) is skipped, the rest applies.
TEST(EngineBatch, ReplayAppliesABatchTheStateRefusesWholeCommandByCommand) {
  EngineDir dir;
  StateMachine checkpointed;
  checkpointed.insert_memory(make_entry(1));
  ASSERT_TRUE(save_checkpoint(dir.checkpoint_path(), checkpointed, nullptr, 5));
  {
    auto log = WriteAheadLog::open(dir.wal_path());
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(CommandBatch{{InsertMemory{make_entry(2)}, DeleteMemory{MemoryId{9}}}}));
    ASSERT_TRUE(log->append(CommandBatch{{InsertMemory{make_entry(3)}, DeleteMemory{MemoryId{1}}}}));
  }
  Engine engine = dir.reopen();
  EXPECT_EQ(engine.last_applied_id(), 7u);
  auto ids = engine.state_machine().all_memories();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0]->id, MemoryId{2});
  EXPECT_EQ(ids[1]->id, MemoryId{3});
  expect_segments_match_state(engine);
}

// Every file of the directory, by path, with its bytes.
std::map<std::filesystem::path, std::vector<std::byte>> directory_bytes(
    const std::filesystem::path& root) {
  std::map<std::filesystem::path, std::vector<std::byte>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path()] = testing::read_file(entry.path());
  }
  return files;
}

// A directory holding a record of a newer format (a command tag in the log, an envelope index in
// a segment, a checkpoint version, each in an intact frame) is refused as it stands, with a
// message naming the version this build reads: nothing is cut as damage, nothing rebuilt over it.
TEST(EngineFormat2, NewerFormatIsRefusedAndNothingIsTouched) {
  struct Case {
    const char* name;
    std::function<void(const EngineDir&)> make_newer;
    std::string message;
  };
  const Case cases[] = {
      {"log command tag",
       [](const EngineDir& dir) {
         // The first command, after the log's identity header.
         testing::overwrite_payload_u32(dir.wal_path(), kFrameHeaderBytes + kLogHeaderPayloadBytes,
                                        5, kCommandVariantCount);
       },
       "WAL error: Entry at offset 41 needs a storage format newer than version 5"},
      {"segment envelope index",
       [](const EngineDir& dir) {
         testing::overwrite_payload_u32(dir.segments_dir() / segment_file_name(0), 0, 1, 7);
       },
       "newer than version 5"},
      {"checkpoint version",
       [](const EngineDir& dir) {
         testing::overwrite_u32(dir.checkpoint_path(), 0, kNewestCheckpointVersion + 1);
       },
       "Unsupported checkpoint version: " + std::to_string(kNewestCheckpointVersion + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineDir dir;
    {
      Engine engine = dir.create();
      run(engine, InsertMemory{testing::make_entry(1)});
      ASSERT_TRUE(engine.save_checkpoint(engine.state_machine(), engine.record_refs(),
                                  engine.last_applied_id()));
      run(engine, InsertMemory{make_extended_entry(2)});
      ASSERT_TRUE(engine.sync_all());
    }
    c.make_newer(dir);
    const auto before = directory_bytes(dir.root());
    auto engine = dir.try_reopen();
    ASSERT_FALSE(engine);
    EXPECT_NE(engine.error().message().find(c.message), std::string::npos)
        << engine.error().message();
    // Every file is as it was. The failed open may leave the empty segment file it opened
    // for its writes: no record is in it, and the next open reads it as an empty segment.
    const auto after = directory_bytes(dir.root());
    for (const auto& [path, bytes] : before) {
      ASSERT_TRUE(after.contains(path)) << path;
      EXPECT_EQ(after.at(path), bytes) << path;
    }
    for (const auto& [path, bytes] : after) {
      if (!before.contains(path)) {
        EXPECT_TRUE(bytes.empty()) << path;
      }
    }
  }
}

}  // namespace
}  // namespace tessaradb
