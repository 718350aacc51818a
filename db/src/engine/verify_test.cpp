#include "engine/verify.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/engine_fixture.hpp"
#include "testing/frame_damage.hpp"
#include "testing/storage_damage.hpp"
#include "testing/storage_records.hpp"

namespace tessaradb {
namespace {

using testing::EngineDir;
using testing::make_entry;

using testing::run;

// Memories 1..3 behind a checkpoint, 4 in the log.
void fill(EngineDir& dir) {
  Engine engine = dir.create();
  for (std::uint64_t id = 1; id <= 3; ++id) run(engine, InsertMemory{make_entry(id)});
  ASSERT_TRUE(engine.save_checkpoint(engine.state_machine(), engine.record_refs(),
                                     engine.last_applied_id()));
  ASSERT_TRUE(engine.cut_log_through(engine.wal().entry_count() - 1));
  run(engine, InsertMemory{make_entry(4)});
  ASSERT_TRUE(engine.sync_all());
}

TEST(Verify, ACleanDirectoryListsEveryFileWithoutProblems) {
  EngineDir dir;
  fill(dir);
  const VerifyReport closed = verify_database_files(dir.layout(), default_file_system(), nullptr);
  EXPECT_TRUE(closed.ok()) << ::testing::PrintToString(closed.problems());
  EXPECT_EQ(closed.files, (std::map<std::string, std::vector<std::string>>{
                              {"segments/000000.seg", {}},
                              {"tessaradb.ckpt", {}},
                              {"tessaradb.manifest", {}},
                              {"tessaradb.wal", {}}}));
  Engine engine = dir.reopen();
  const VerifyReport open =
      verify_database_files(dir.layout(), default_file_system(), &engine.state_machine());
  EXPECT_TRUE(open.ok()) << ::testing::PrintToString(open.problems());
}

// A record whose frame is intact but whose memory is not the state's (its checksum resealed
// over a changed byte) is found only by comparing the state with the segments: memory 4, logged,
// is compared with its last record; memory 1, which the checkpoint names by place and checksum,
// fails the checkpoint's reference to it.
TEST(Verify, ARecordThatDiffersFromTheStateIsReported) {
  struct Case {
    std::uint64_t id;
    std::string file;
    std::string problem;
  };
  const Case cases[] = {
      {4, "segments/000000.seg",
       "the last record of memory 4 differs from the memory the state holds"},
      {1, "tessaradb.ckpt",
       "Checkpoint error: Serialization error: the checkpoint's memory 1 refers to segment 0 at "
       "offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EngineDir dir;
    fill(dir);
    const auto segment = dir.segments_dir() / segment_file_name(0);
    const auto bytes = testing::read_file(segment);
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t at = text.find("content of " + std::to_string(c.id));
    ASSERT_NE(at, std::string::npos);
    // The frame holding it: walk the frames from the start of the file.
    std::uint64_t frame = 0;
    while (frame + kFrameHeaderBytes + load_u32_le(bytes.data() + frame) < at) {
      frame += kFrameHeaderBytes + load_u32_le(bytes.data() + frame);
    }
    auto changed = bytes;
    changed[at] = std::byte{'C'};
    testing::write_file(segment, changed);
    testing::reseal_frame(segment, frame);
    const VerifyReport report = verify_database_files(dir.layout(), default_file_system(), nullptr);
    EXPECT_FALSE(report.ok());
    ASSERT_EQ(report.files.at(c.file).size(), 1u) << ::testing::PrintToString(report.problems());
    EXPECT_EQ(report.files.at(c.file)[0].substr(0, c.problem.size()), c.problem);
  }
}

TEST(Verify, ProblemsBeyondTheLimitAreCounted) {
  VerifyReport report;
  for (std::size_t i = 0; i < VerifyReport::kMaxProblemsPerFile + 5; ++i) report.add("f", "p");
  report.finish();
  ASSERT_EQ(report.files.at("f").size(), VerifyReport::kMaxProblemsPerFile + 1);
  EXPECT_EQ(report.files.at("f").back(), "and 5 more problems");
}

}  // namespace
}  // namespace tessaradb
