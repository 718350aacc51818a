#include "engine/directory_manifest.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "storage/frame.hpp"
#include "testing/captured_log.hpp"
#include "testing/engine_fixture.hpp"
#include "testing/storage_damage.hpp"
#include "testing/storage_fault_fs.hpp"
#include "testing/storage_records.hpp"

namespace tessaradb {
namespace {

using testing::EngineDir;
using testing::make_entry;

using testing::run;

// A full checkpoint, as the store makes one: save, then cut the log it covers.
void checkpoint(Engine& engine) {
  const std::uint64_t covered = engine.wal().entry_count();
  ASSERT_TRUE(engine.save_checkpoint(engine.state_machine(), engine.record_refs(),
                                     engine.last_applied_id()));
  if (covered > 0) {
    auto cut = engine.cut_log_through(covered - 1);
    ASSERT_TRUE(cut) << cut.error().message();
  }
}

// A database with memories 1..3 behind a checkpoint and 4 in the log, closed.
void fill(EngineDir& dir, bool with_checkpoint = true) {
  Engine engine = dir.create();
  for (std::uint64_t id = 1; id <= 3; ++id) run(engine, InsertMemory{make_entry(id)});
  if (with_checkpoint) checkpoint(engine);
  run(engine, InsertMemory{make_entry(4)});
  ASSERT_TRUE(engine.sync_all());
}

void expect_refused(EngineDir& dir, const std::string& text) {
  auto engine = dir.try_reopen();
  ASSERT_FALSE(engine) << "opened; expected: " << text;
  EXPECT_TRUE(std::holds_alternative<EngineError::Manifest>(engine.error().kind));
  EXPECT_NE(engine.error().message().find(text), std::string::npos) << engine.error().message();
}

// The reproductions of files lost or swapped: each opened before as a different state.
TEST(DirectoryManifest, RefusesMissingAndForeignFilesNamingThem) {
  // Another database, whose files differ from the damaged one's (identical bytes would be
  // indistinguishable, and harmless).
  EngineDir other;
  fill(other);
  {
    Engine engine = other.reopen();
    run(engine, InsertMemory{make_entry(5)});
    checkpoint(engine);
  }
  struct Case {
    const char* name;
    bool with_checkpoint;
    std::function<void(EngineDir&)> damage;
    std::string text;  // with "DIR" for the database directory
  };
  const Case cases[] = {
      {"checkpoint deleted", true,
       [](EngineDir& dir) { std::filesystem::remove(dir.checkpoint_path()); },
       "the checkpoint DIR/tessaradb.ckpt is missing, but the manifest DIR/tessaradb.manifest "
       "records checkpoint generation 1"},
      {"log of a never-checkpointed database deleted", false,
       [](EngineDir& dir) { std::filesystem::remove(dir.wal_path()); },
       "the log DIR/tessaradb.wal is missing"},
      {"foreign checkpoint copied in", true,
       [&](EngineDir& dir) {
         std::filesystem::copy_file(other.checkpoint_path(), dir.checkpoint_path(),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "the checkpoint DIR/tessaradb.ckpt does not belong to this database"},
      {"checkpoint copied into a database that never wrote one", false,
       [&](EngineDir& dir) {
         std::filesystem::copy_file(other.checkpoint_path(), dir.checkpoint_path());
       },
       "records no checkpoint"},
      {"foreign log copied in", true,
       [&](EngineDir& dir) {
         std::filesystem::copy_file(other.wal_path(), dir.wal_path(),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "the log DIR/tessaradb.wal belongs to database"},
      {"damaged manifest", true,
       [](EngineDir& dir) { testing::flip_byte(dir.layout().manifest(), 20); },
       "the manifest DIR/tessaradb.manifest is damaged: checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineDir dir;
    fill(dir, c.with_checkpoint);
    c.damage(dir);
    std::string text = c.text;
    for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) {
      text.replace(at, 3, dir.root().string());
    }
    expect_refused(dir, text);
  }
}

// A crash at any step of a checkpoint (the manifest's pending write, the checkpoint's rename,
// the log's rewrite, the manifest's final write) leaves a directory that opens, with every
// memory.
TEST(DirectoryManifest, ACrashAtEachStepOfACheckpointLeavesADirectoryThatOpens) {
  for (int failing_rename = 1; failing_rename <= 4; ++failing_rename) {
    SCOPED_TRACE(failing_rename);
    testing::FaultInjectingFileSystem fs;
    EngineDir dir(fs);
    {
      Engine engine = dir.create();
      for (std::uint64_t id = 1; id <= 3; ++id) run(engine, InsertMemory{make_entry(id)});
      checkpoint(engine);
      run(engine, InsertMemory{make_entry(4)});
      fs.fail_nth("rename", failing_rename, EIO);
      const std::uint64_t covered = engine.wal().entry_count();
      if (engine.save_checkpoint(engine.state_machine(), engine.record_refs(),
                                 engine.last_applied_id())) {
        static_cast<void>(engine.cut_log_through(covered - 1));
      }
      ASSERT_TRUE(engine.sync_all());
    }
    Engine engine = dir.reopen();
    EXPECT_EQ(engine.state_machine().memory_count(), 4u);
    // The reopened directory matches its manifest again and checkpoints on.
    checkpoint(engine);
    Engine again = dir.reopen();
    EXPECT_EQ(again.state_machine().memory_count(), 4u);
  }
}

// The first checkpoint too: a crash after the manifest announced it (pending) but before its file
// was renamed into place leaves a directory that opens with every memory, not one refused for a
// missing checkpoint.
TEST(DirectoryManifest, AFirstCheckpointLostBeforeItsRenameLeavesADirectoryThatOpens) {
  testing::FaultInjectingFileSystem fs;
  EngineDir dir(fs);
  {
    Engine engine = dir.create();
    for (std::uint64_t id = 1; id <= 3; ++id) run(engine, InsertMemory{make_entry(id)});
    fs.fail_nth("rename", 2, EIO);  // the manifest's pending write is the first rename
    static_cast<void>(engine.save_checkpoint(engine.state_machine(), engine.record_refs(),
                                             engine.last_applied_id()));
  }
  ASSERT_FALSE(std::filesystem::exists(dir.checkpoint_path()));
  Engine engine = dir.reopen();
  EXPECT_EQ(engine.state_machine().memory_count(), 3u);
}

// Directories written before the manifest existed open as they did and gain one, with the
// identity their log carries when it has one.
TEST(DirectoryManifest, ADirectoryWithoutAManifestOpensAndGainsOne) {
  EngineDir dir;
  fill(dir);
  DatabaseIdentity identity;
  {
    Engine engine = dir.reopen();
    identity = engine.database_identity();
  }
  std::filesystem::remove(dir.layout().manifest());
  {
    Engine engine = dir.reopen();
    EXPECT_EQ(engine.state_machine().memory_count(), 4u);
    EXPECT_EQ(engine.database_identity(), identity);
  }
  auto manifest = read_manifest(dir.layout().manifest(), default_file_system());
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((*manifest)->database, identity);
  EXPECT_TRUE((*manifest)->checkpoint.has_value());
  // And it is checked from now on.
  std::filesystem::remove(dir.checkpoint_path());
  expect_refused(dir, "is missing");
}

// A damaged frame in the middle of the log is cut with everything after it, as before, but the
// cut bytes are kept in a quarantine file, a warning names offset, length and file, and the
// engine counts the file. A torn tail is cut without a copy.
TEST(LogQuarantine, ADamagedFrameIsKeptATornTailIsNot) {
  EngineDir dir;
  fill(dir, false);
  const auto log = dir.wal_path();
  const auto original = testing::read_file(log);
  // The header (41 bytes), then insert 1 at 41: damage the second command's payload.
  const std::uint64_t first = kFrameHeaderBytes + kLogHeaderPayloadBytes;
  const std::uint64_t second = first + kFrameHeaderBytes + load_u32_le(original.data() + first);
  testing::flip_byte(log, second + kFrameHeaderBytes + 10);
  const std::uint64_t cut = original.size() - second;
  {
    testing::CapturedLog captured;
    Engine engine = dir.reopen();
    EXPECT_EQ(engine.state_machine().memory_count(), 1u);
    EXPECT_EQ(engine.log_quarantines(), 1u);
    const auto quarantine = log_quarantine_for(log, 1);
    const auto kept = testing::read_file(quarantine);
    ASSERT_EQ(kept.size(), cut);
    auto damaged = original;
    damaged[second + kFrameHeaderBytes + 10] ^= std::byte{0xFF};
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), damaged.begin() + second));
    EXPECT_NE(captured.text().find("bytes from offset " + std::to_string(second) + " on are kept in " +
                                   quarantine.string()),
              std::string::npos)
        << captured.text();
    EXPECT_NE(captured.text().find(std::to_string(cut) + " bytes"), std::string::npos);
    run(engine, InsertMemory{make_entry(9)});
    ASSERT_TRUE(engine.sync_all());
  }
  // A torn tail: cut, nothing kept; the count stays that of the files beside the log.
  testing::truncate_to(log, std::filesystem::file_size(log) - 3);
  Engine engine = dir.reopen();
  EXPECT_EQ(engine.log_quarantines(), 1u);
  EXPECT_FALSE(std::filesystem::exists(log_quarantine_for(log, 2)));
}

}  // namespace
}  // namespace tessaradb
