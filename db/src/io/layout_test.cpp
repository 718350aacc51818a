/*
 * Checks that the layout's names match the on-disk format and that each parser accepts exactly
 * what its formatter produces. Each table-driven test checks one name per case under SCOPED_TRACE,
 * so a failure reports which name broke.
 */
#include "io/layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaradb {
namespace {

// The names are part of the on-disk format: a database written by one build must be found by
// the next.
TEST(DatabaseLayout, NamesEveryFileOfTheDirectory) {
  const DatabaseLayout layout("/db");
  EXPECT_EQ(layout.directory(), "/db");
  EXPECT_EQ(layout.log(), "/db/tessaradb.wal");
  EXPECT_EQ(layout.segments(), "/db/segments");
  EXPECT_EQ(layout.checkpoint(), "/db/tessaradb.ckpt");
  EXPECT_EQ(layout.hnsw(), "/db/tessaradb.hnsw");
  EXPECT_EQ(layout.manifest(), "/db/tessaradb.manifest");
  // The order is part of what rewrite_temporaries returns and is compared element by element.
  EXPECT_EQ(layout.rewrite_temporaries(),
            (std::vector<std::filesystem::path>{
                "/db/tessaradb.ckpt.tmp", "/db/tessaradb.wal.trunc.tmp", "/db/tessaradb.hnsw.tmp",
                "/db/tessaradb.manifest.tmp", "/db/tessaradb.wal.quarantine.tmp"}));
  // The writers derive the same names from their targets, whatever the target is called.
  EXPECT_EQ(checkpoint_temporary_for("x/state.ckpt"), "x/state.ckpt.tmp");
  EXPECT_EQ(log_rewrite_temporary_for("x/log.wal"), "x/log.wal.trunc.tmp");
  EXPECT_EQ(hnsw_temporary_for("x/graph.hnsw"), "x/graph.hnsw.tmp");
}

TEST(DatabaseLayout, CompactionFoldersRoundTripAndNothingElseMatches) {
  EXPECT_EQ(compaction_folder_for("/db/segments", CompactionFolder::Rewrite, "17"),
            "/db/segments.compact.17");
  // A trailing separator on the segments directory still gives a sibling folder, and the stamp is
  // kept as text, leading zeros included.
  EXPECT_EQ(compaction_folder_for("/db/segments/", CompactionFolder::Backup, "0042"),
            "/db/segments.backup.0042");
  struct Case {
    std::string_view name;
    CompactionFolder kind;
    std::optional<std::string> stamp;
  };
  for (const Case& c : {
           Case{"segments.compact.17", CompactionFolder::Rewrite, "17"},
           Case{"segments.backup.0042", CompactionFolder::Backup, "0042"},
           Case{"segments.backup.17", CompactionFolder::Rewrite, std::nullopt},
           Case{"segments.compact.", CompactionFolder::Rewrite, std::nullopt},
           Case{"segments.compact.1a", CompactionFolder::Rewrite, std::nullopt},
           Case{"segments.compact.-1", CompactionFolder::Rewrite, std::nullopt},
           Case{"other.compact.1", CompactionFolder::Rewrite, std::nullopt},
           Case{"xsegments.backup.1", CompactionFolder::Backup, std::nullopt},
           Case{"segments", CompactionFolder::Backup, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    // Passing the directory with a trailing separator checks that parsing derives the same prefix
    // as compaction_folder_for.
    EXPECT_EQ(compaction_folder_stamp("/db/segments/", c.kind, c.name), c.stamp);
  }
}

TEST(DatabaseLayout, QuarantineFilesRoundTripAndNothingElseMatches) {
  EXPECT_EQ(log_quarantine_for("/db/tessaradb.wal", 3), "/db/tessaradb.wal.quarantine-3");
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> number;
  };
  // Zero, a leading zero, an empty number, the temporary file and another log's name are all
  // rejected; only decimals from 1 up, written without padding, pass.
  for (const Case& c : {Case{"tessaradb.wal.quarantine-3", 3},
                        Case{"tessaradb.wal.quarantine-12", 12},
                        Case{"tessaradb.wal.quarantine-0", std::nullopt},
                        Case{"tessaradb.wal.quarantine-03", std::nullopt},
                        Case{"tessaradb.wal.quarantine-", std::nullopt},
                        Case{"tessaradb.wal.quarantine.tmp", std::nullopt},
                        Case{"other.wal.quarantine-1", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // The log is given as a full path, but only its file name forms the prefix matched against the
    // entry.
    EXPECT_EQ(log_quarantine_number("/db/tessaradb.wal", c.name), c.number);
  }
}

TEST(SegmentFileName, RoundTrips) {
  struct Case {
    std::uint32_t id;
    std::string_view name;
  };
  for (const Case& c : {Case{0, "000000.seg"}, Case{42, "000042.seg"},
                        Case{1234567, "1234567.seg"}, Case{999999, "999999.seg"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segment_file_name(c.id), c.name);
    EXPECT_EQ(parse_segment_file_name(c.name), c.id);
  }
}

TEST(SegmentFileName, OtherNamesAreNotSegments) {
  // Covers a wrong suffix or case, an empty stem, padding other than segment_file_name's, signs,
  // the refused u32 maximum and a stem past the u32 range.
  for (std::string_view name : {"notes.txt", "000003.seg.bak", "notes.seg", ".seg", "42.seg",
                                "+00042.seg", "0000042.seg", "-00001.seg", "000001.SEG",
                                "4294967295.seg", "99999999999.seg"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_segment_file_name(name));
  }
}

}  // namespace
}  // namespace tessaradb
