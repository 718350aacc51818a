// Small database directories written with each storage format version, kept in the source tree
// (db/testing/format_fixtures/v<N>): every later build must keep opening them with the same
// memories. Each holds the script below for its version: some commands, a checkpoint with its
// log rewrite, then more commands left in the log, so the log, the segments and the checkpoint
// all hold records of that version. (Version 1's script has only version 1 commands, which the
// version 2 build that wrote it writes byte for byte as version 1 did.)
//
// To write the fixture of a new version (never rewrite an old one):
//   TESSARADB_WRITE_FORMAT_FIXTURE=<version> engine_tests --gtest_also_run_disabled_tests
//       --gtest_filter='*DISABLED_WriteFixture' (one command line)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/checkpoint_records.hpp"
#include "engine/engine.hpp"
#include "storage/checkpoint.hpp"
#include "storage/wal.hpp"
#include "testing/temp_dir.hpp"

namespace tessaradb {
namespace {

// An absolute path given by the build (db/CMakeLists.txt): __FILE__ may be relative to the
// compiler's working directory, which is not the one the tests run in.
const std::filesystem::path kFixtures = TESSARADB_FORMAT_FIXTURES;

MemoryEntry memory(std::uint64_t id, std::string ns = "default") {
  MemoryEntry e;
  e.id = MemoryId{id};
  e.namespace_ = std::move(ns);
  e.content = "memory " + std::to_string(id);
  e.embedding = std::vector<float>{1.0f * id, 0.5f, -0.25f, 0.0f};
  e.metadata = {{"kind", id % 2 ? "fact" : "event"}};
  e.created_at = 1'700'000'000 + id;
  e.importance = 0.25f * id;
  return e;
}

// The commands before the checkpoint and after it, for format `version`.
struct Script {
  std::vector<Command> before_checkpoint;
  std::vector<Command> after_checkpoint;
};

Script script(int version) {
  Script s;
  s.before_checkpoint = {InsertMemory{memory(1)}, InsertMemory{memory(2)},
                         InsertMemory{memory(3, "other")}, AddEdge{MemoryId{1}, MemoryId{2}, "a"},
                         AddEdge{MemoryId{1}, MemoryId{2}, "b"}, DeleteMemory{MemoryId{3}}};
  s.after_checkpoint = {InsertMemory{memory(4)}, AddEdge{MemoryId{4}, MemoryId{1}, "c"},
                        RemoveEdge{MemoryId{1}, MemoryId{2}}};
  if (version >= 2) {
    MemoryEntry keyed = memory(5);
    keyed.key = "note-5";
    keyed.metadata = {{"turn", std::int64_t{-3}},
                      {"score", 0.125},
                      {"done", true},
                      {"tags", MetadataValue::List{"a", std::int64_t{7}, 2.5, false}},
                      {"kind", "fact"}};
    s.before_checkpoint.push_back(InsertMemory{keyed});
    keyed.metadata["turn"] = std::int64_t{4};
    keyed.updated_at = keyed.created_at + 60;
    s.before_checkpoint.push_back(InsertMemory{keyed});  // an update in place
    s.before_checkpoint.push_back(AddEdge{MemoryId{5}, MemoryId{1}, "x"});
    s.before_checkpoint.push_back(AddEdge{MemoryId{5}, MemoryId{1}, "y"});
    s.before_checkpoint.push_back(RemoveEdgeLabel{MemoryId{5}, MemoryId{1}, "x"});
    MemoryEntry typed = memory(6);
    typed.key = "note-6";
    typed.metadata = {{"n", std::int64_t{6}}};
    s.after_checkpoint.push_back(InsertMemory{typed});
    s.after_checkpoint.push_back(AddEdge{MemoryId{6}, MemoryId{5}, "p"});
    s.after_checkpoint.push_back(AddEdge{MemoryId{6}, MemoryId{5}, "q"});
    s.after_checkpoint.push_back(RemoveEdgeLabel{MemoryId{6}, MemoryId{5}, "p"});
  }
  if (version >= 3) {
    s.before_checkpoint.push_back(CommandBatch{{InsertMemory{memory(7)}, DeleteMemory{MemoryId{7}},
                                                InsertMemory{memory(8)}}});
    MemoryEntry keyed = memory(9);
    keyed.key = "note-9";
    s.after_checkpoint.push_back(CommandBatch{{InsertMemory{keyed}, InsertMemory{memory(10)},
                                               DeleteMemory{MemoryId{8}},
                                               AddEdge{MemoryId{10}, MemoryId{9}, "r"}}});
  }
  if (version >= 4) {
    // The newest memory deleted before the checkpoint: only the checkpoint's id mark remembers it.
    s.before_checkpoint.push_back(InsertMemory{memory(11)});
    s.before_checkpoint.push_back(DeleteMemory{MemoryId{11}});
  }
  if (version >= 5) {
    // The checkpoint names memory 1's first record; the index's newest record of it comes later.
    MemoryEntry updated = memory(1);
    updated.content = "updated after the checkpoint";
    s.after_checkpoint.push_back(InsertMemory{updated});
  }
  return s;
}

StateMachine expected_state(int version) {
  StateMachine state;
  const Script s = script(version);
  for (const auto* list : {&s.before_checkpoint, &s.after_checkpoint}) {
    for (const Command& c : *list) EXPECT_TRUE(state.apply_command(c));
  }
  return state;
}

TEST(FormatFixtures, EveryVersionKeepsOpeningWithTheSameMemories) {
  for (int version : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(version);
    const auto fixture = kFixtures / ("v" + std::to_string(version));
    ASSERT_TRUE(std::filesystem::exists(fixture / "tessaradb.ckpt")) << fixture;
    testing::TempDir dir;
    std::filesystem::copy(fixture, dir.path(), std::filesystem::copy_options::recursive);
    auto checkpoint = load_database_checkpoint(DatabaseLayout(dir.path()), default_file_system());
    ASSERT_TRUE(checkpoint && *checkpoint);
    // Checkpoints have no layout of their own in version 3; version 4's is checkpoint version 3,
    // version 5's checkpoint version 4 (its memories by reference to their segment records).
    EXPECT_EQ((*checkpoint)->version,
              static_cast<std::uint32_t>(version >= 4 ? version - 1 : std::min(version, 2)));
    EXPECT_EQ((*checkpoint)->refs.size(),
              version >= 5 ? (*checkpoint)->state_machine.memories().size() : 0u);
    auto engine = Engine::open(DatabaseLayout(dir.path()));
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_TRUE(engine->state_machine() == expected_state(version));
    EXPECT_EQ(engine->storage_version(), static_cast<std::uint32_t>(version));
    // Directories from before the mark continue from their largest id.
    EXPECT_EQ(engine->id_high_water(), version >= 4 ? 11u : version == 3 ? 10u : version == 2 ? 6u : 4u);
  }
}

TEST(FormatFixtures, DISABLED_WriteFixture) {
  const char* wanted = std::getenv("TESSARADB_WRITE_FORMAT_FIXTURE");
  if (wanted == nullptr) GTEST_SKIP();
  const int version = std::atoi(wanted);
  ASSERT_TRUE(version >= 1 && version <= static_cast<int>(kStorageFormatVersion));
  const auto fixture = kFixtures / ("v" + std::to_string(version));
  std::filesystem::remove_all(fixture);
  std::filesystem::create_directories(fixture);
  const DatabaseLayout layout(fixture);
  const Script s = script(version);
  auto engine = Engine::open(layout);
  ASSERT_TRUE(engine) << engine.error().message();
  for (const Command& c : s.before_checkpoint) ASSERT_TRUE(engine->execute_command_unsynced(c));
  ASSERT_TRUE(engine->sync_all());
  ASSERT_TRUE(engine->save_checkpoint(engine->state_machine(), engine->record_refs(),
                                      engine->last_applied_id()));
  ASSERT_TRUE(engine->cut_log_through(engine->wal().entry_count() - 1));
  for (const Command& c : s.after_checkpoint) ASSERT_TRUE(engine->execute_command_unsynced(c));
  ASSERT_TRUE(engine->sync_all());
}

}  // namespace
}  // namespace tessaradb
