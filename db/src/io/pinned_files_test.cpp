/*
 * Tests that a pin keeps the bytes of the database's own files as they stood at pin time, and that
 * only a missing or empty destination is accepted for a copy. The fixture writes a log, a
 * checkpoint and two segment files of known sizes under a temporary directory, with no graph or
 * manifest.
 */
#include "io/pinned_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/storage_damage.hpp"
#include "testing/temp_dir.hpp"

namespace tessaradb {
namespace {

using testing::bytes;
using testing::read_file;
using testing::write_file;

class PinnedFilesTest : public ::testing::Test {
 protected:
  PinnedFilesTest() : layout_(dir_ / "db") {
    std::filesystem::create_directories(layout_.segments());
    write_file(layout_.log(), bytes({1, 2, 3}));
    write_file(layout_.checkpoint(), bytes({4, 5}));
    write_file(layout_.segments() / segment_file_name(0), bytes({6, 7, 8, 9}));
    write_file(layout_.segments() / segment_file_name(1), bytes({10}));
  }

  // layout_ is built from dir_ in the constructor, so dir_ must stay declared before it.
  FileSystem& fs_ = default_file_system();
  testing::TempDir dir_;
  DatabaseLayout layout_;
};

// The contents of each pinned file as its descriptor reads it, by relative name.
std::map<std::string, std::vector<std::byte>> pinned_contents(const PinnedDatabaseFiles& pinned) {
  std::map<std::string, std::vector<std::byte>> contents;
  for (const auto& file : pinned.files()) {
    std::vector<std::byte> read(file.length);
    // read_at must return the whole pinned length, or the contents compared below would be cut
    // short.
    EXPECT_EQ(*file.file->read_at(0, read), file.length);
    contents[file.relative.string()] = std::move(read);
  }
  return contents;
}

// What happens to the directory after the pin (appends, a checkpoint replaced by rename, a
// compaction swapping the segments directory away) does not reach the pinned bytes: they are
// the files as they stood at the pin, and only the database's own files.
TEST_F(PinnedFilesTest, PinHoldsThePrefixesWhateverHappensAfter) {
  // A lock file and a stray file in the segments directory are not database files, so neither is
  // pinned.
  write_file(dir_ / "db" / "LOCK", bytes({0}));
  write_file(layout_.segments() / "notes.txt", bytes({0}));
  auto pinned = PinnedDatabaseFiles::pin(layout_, fs_);
  ASSERT_TRUE(pinned);
  // 3 log bytes + 2 checkpoint bytes + 4 + 1 segment bytes = 10; the absent graph and manifest are
  // skipped.
  EXPECT_EQ(pinned->bytes(), 10u);

  // After the pin: an append to the log, a checkpoint replaced by rename, and the segments
  // directory renamed away and deleted.
  testing::append_bytes(layout_.log(), bytes({99, 98}));
  write_file(dir_ / "new.ckpt", bytes({7, 7, 7}));
  std::filesystem::rename(dir_ / "new.ckpt", layout_.checkpoint());
  std::filesystem::rename(layout_.segments(), dir_ / "db" / "segments.backup.1");
  std::filesystem::remove_all(dir_ / "db" / "segments.backup.1");

  const std::string seg0 = "segments/" + segment_file_name(0);
  const std::string seg1 = "segments/" + segment_file_name(1);
  // The recorded lengths stop reads at the pinned prefix, so the appended 99, 98 are not seen, and
  // the deleted segment files still read through their descriptors.
  EXPECT_EQ(pinned_contents(*pinned),
            (std::map<std::string, std::vector<std::byte>>{{"tessaradb.wal", bytes({1, 2, 3})},
                                                           {"tessaradb.ckpt", bytes({4, 5})},
                                                           {seg0, bytes({6, 7, 8, 9})},
                                                           {seg1, bytes({10})}}));
}

TEST_F(PinnedFilesTest, DestinationMustBeMissingOrEmpty) {
  std::filesystem::create_directories(dir_ / "empty");
  auto empty = prepare_copy_destination(dir_ / "empty", fs_);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  auto created = prepare_copy_destination(dir_ / "a" / "b", fs_);  // parents are created
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a" / "b"));

  struct Case {
    const char* name;
    int code;
  };
  write_file(dir_ / "file", bytes({1}));
  // This makes the directory accepted above non-empty for the refusal cases.
  write_file(dir_ / "empty" / "x", bytes({1}));
  for (const Case& c : {Case{"empty", ENOTEMPTY}, Case{"file", EEXIST}}) {
    SCOPED_TRACE(c.name);
    auto refused = prepare_copy_destination(dir_ / c.name, fs_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().context, "back up into " + (dir_ / c.name).string());
  }
  // A refused destination is left unmodified.
  EXPECT_EQ(read_file(dir_ / "file"), bytes({1}));
}

}  // namespace
}  // namespace tessaradb
