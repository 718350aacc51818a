#include "engine/database_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/verify.hpp"
#include "storage/wal.hpp"
#include "testing/engine_fixture.hpp"
#include "testing/storage_fault_fs.hpp"
#include "testing/storage_records.hpp"
#include "testing/temp_dir.hpp"

namespace tessaradb {
namespace {

using testing::EngineDir;
using testing::make_entry;
using testing::run;

DatabaseIdentity identity_of(std::uint8_t seed) {
  DatabaseIdentity identity;
  for (std::size_t i = 0; i < identity.bytes.size(); ++i) {
    identity.bytes[i] = static_cast<std::uint8_t>(seed + i);
  }
  return identity;
}

// A full checkpoint, as the store makes one: save, then cut the log it covers.
void checkpoint(Engine& engine) {
  const std::uint64_t covered = engine.wal().entry_count();
  ASSERT_TRUE(engine.save_checkpoint(engine.state_machine(), engine.record_refs(),
                                     engine.last_applied_id()));
  ASSERT_TRUE(engine.cut_log_through(covered - 1));
}

// Memories 1..3 behind a checkpoint, 4 and 5 in the log (whose generation is 2 then).
Engine filled(EngineDir& dir) {
  Engine engine = dir.create();
  for (std::uint64_t id = 1; id <= 3; ++id) run(engine, InsertMemory{make_entry(id)});
  checkpoint(engine);
  run(engine, InsertMemory{make_entry(4)});
  run(engine, InsertMemory{make_entry(5)});
  EXPECT_TRUE(engine.sync_all());
  return engine;
}

Manifest manifest_of(const DatabaseLayout& layout) {
  auto read = read_manifest(layout.manifest(), default_file_system());
  EXPECT_TRUE(read && *read);
  return read && *read ? **read : Manifest{};
}

class DatabaseCopyTest : public ::testing::Test {
 protected:
  FileSystem& fs_ = default_file_system();
  EngineDir source_;
  testing::TempDir copies_;
};

// The copy holds the source's state under a new identity that its manifest and its log header
// agree on; it verifies clean, both databases open, and a checkpoint or a log the source writes
// afterwards is foreign to the copy.
TEST_F(DatabaseCopyTest, TheCopyIsADatabaseOfItsOwn) {
  Engine engine = filled(source_);
  const StateMachine state = engine.state_machine();
  auto pinned = PinnedDatabaseFiles::pin(source_.layout(), fs_);
  ASSERT_TRUE(pinned);
  const DatabaseIdentity identity = identity_of(7);
  const DatabaseLayout copy(copies_ / "copy");
  auto copied = copy_database(*pinned, copy.directory(), fs_, identity);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, pinned->bytes());  // the new header is as long as the old

  const Manifest source_manifest = manifest_of(source_.layout());
  Manifest expected = source_manifest;
  expected.database = identity;
  EXPECT_EQ(manifest_of(copy), expected);
  EXPECT_NE(source_manifest.database, identity);
  auto header = read_log_identity(copy.log(), fs_);
  ASSERT_TRUE(header && *header);
  EXPECT_EQ(**header, (LogIdentity{identity, 2}));
  const VerifyReport report = verify_database_files(copy, fs_, nullptr);
  EXPECT_TRUE(report.ok()) << ::testing::PrintToString(report.problems());
  EXPECT_TRUE(std::filesystem::is_directory(copy.segments()));
  EXPECT_FALSE(std::filesystem::exists(log_rewrite_temporary_for(copy.log())));
  {
    auto opened = Engine::open(copy, fs_);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->state_machine() == state);
    EXPECT_EQ(opened->database_identity(), identity);
  }

  // The source goes on: memory 6 and a new checkpoint and log.
  run(engine, InsertMemory{make_entry(6)});
  checkpoint(engine);
  ASSERT_TRUE(engine.sync_all());
  for (const auto& [name, file] : std::map<std::string, std::filesystem::path>{
           {"checkpoint", source_.checkpoint_path()}, {"log", source_.wal_path()}}) {
    SCOPED_TRACE(name);
    const DatabaseLayout again(copies_ / ("copy-" + name));
    ASSERT_TRUE(copy_database(*pinned, again.directory(), fs_));
    std::filesystem::copy_file(file, again.directory() / file.filename(),
                               std::filesystem::copy_options::overwrite_existing);
    auto refused = Engine::open(again, fs_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<EngineError::Manifest>(refused.error().kind))
        << refused.error().message();
  }
  EXPECT_TRUE(source_.try_reopen()) << "the source is untouched";
}

// The manifest is written before any other file and the log renamed into place after every
// file is synced: until then the directory's manifest records a log it does not have, and an
// open refuses it.
TEST_F(DatabaseCopyTest, TheManifestComesFirstAndTheLogLast) {
  { Engine engine = filled(source_); }
  testing::FaultInjectingFileSystem recording;
  auto pinned = PinnedDatabaseFiles::pin(source_.layout(), fs_);
  ASSERT_TRUE(pinned);
  ASSERT_TRUE(copy_database(*pinned, copies_ / "copy", recording));
  const std::vector<std::string> log = recording.log();
  const auto at = [&](const std::string& op) {
    return std::find(log.begin(), log.end(), op) - log.begin();
  };
  const auto manifest_in_place = at("rename tessaradb.manifest.tmp");
  const auto log_in_place = at("rename tessaradb.wal.trunc.tmp");
  ASSERT_LT(log_in_place, static_cast<std::ptrdiff_t>(log.size()));
  for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(log.size()); ++i) {
    if (log[i].starts_with("open_writable") && !log[i].ends_with("manifest.tmp")) {
      EXPECT_GT(i, manifest_in_place) << log[i];
    }
    if (log[i].starts_with("sync ")) {
      EXPECT_LT(i, log_in_place) << log[i];
    }
  }

  std::filesystem::remove(DatabaseLayout(copies_ / "copy").log());
  auto refused = Engine::open(DatabaseLayout(copies_ / "copy"), fs_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("is missing, but the manifest"), std::string::npos)
      << refused.error().message();
}

// Whichever operation of a copy fails, the copy reports it and removes what it wrote: a
// destination it created is gone, an empty one it was given is empty again. (A failed sync of
// the manifest's directory is the one failure a durable rewrite does not report; the copy then
// completes.)
TEST_F(DatabaseCopyTest, AFailedCopyLeavesNothingBehind) {
  { Engine engine = filled(source_); }
  int failures = 0;
  for (const bool given_empty : {false, true}) {
    SCOPED_TRACE(given_empty ? "an empty destination given" : "a destination created");
    const auto destination_for = [&](const std::string& name) {
      const std::filesystem::path destination = copies_ / (name + (given_empty ? "-given" : ""));
      if (given_empty) std::filesystem::create_directory(destination);
      return destination;
    };
    std::vector<std::string> operations;
    {
      testing::FaultInjectingFileSystem recording;
      auto pinned = PinnedDatabaseFiles::pin(source_.layout(), recording);
      ASSERT_TRUE(pinned);
      recording.clear_log();
      ASSERT_TRUE(copy_database(*pinned, destination_for("clean"), recording));
      for (const std::string& entry : recording.log()) {
        operations.push_back(entry.substr(0, entry.find(' ')));
      }
    }
    ASSERT_GT(operations.size(), 15u);
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < operations.size(); ++i) {
      const int nth = ++seen[operations[i]];
      SCOPED_TRACE(operations[i] + " #" + std::to_string(nth));
      testing::FaultInjectingFileSystem faulty;
      auto pinned = PinnedDatabaseFiles::pin(source_.layout(), faulty);
      ASSERT_TRUE(pinned);
      const std::filesystem::path destination = destination_for("copy-" + std::to_string(i));
      faulty.fail_nth(operations[i], nth, EIO);
      auto copied = copy_database(*pinned, destination, faulty);
      if (copied) {
        EXPECT_EQ(operations[i], "sync_directory");
        EXPECT_TRUE(verify_database_files(DatabaseLayout(destination), fs_, nullptr).ok());
        continue;
      }
      ++failures;
      EXPECT_EQ(copied.error().code, EIO) << copied.error().message();
      if (given_empty) {
        EXPECT_TRUE(std::filesystem::is_empty(destination));
      } else {
        EXPECT_FALSE(std::filesystem::exists(destination));
      }
    }
  }
  EXPECT_GT(failures, 40);
}

}  // namespace
}  // namespace tessaradb
