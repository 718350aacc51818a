#include "io/pinned_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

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

  FileSystem& fs_ = default_file_system();
  testing::TempDir dir_;
  DatabaseLayout layout_;
};

// What happens to the directory after the pin (appends, a checkpoint replaced by rename, a
// compaction swapping the segments directory away) must not reach the copy: it holds the bytes
// as they stood at the pin, and only the database's own files.
TEST_F(PinnedFilesTest, CopyHoldsThePinnedPrefixesWhateverHappensAfter) {
  write_file(dir_ / "db" / "LOCK", bytes({0}));
  write_file(layout_.segments() / "notes.txt", bytes({0}));
  auto pinned = PinnedDatabaseFiles::pin(layout_, fs_);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->bytes(), 10u);

  testing::append_bytes(layout_.log(), bytes({99, 98}));
  write_file(dir_ / "new.ckpt", bytes({7, 7, 7}));
  std::filesystem::rename(dir_ / "new.ckpt", layout_.checkpoint());
  std::filesystem::rename(layout_.segments(), dir_ / "db" / "segments.backup.1");
  std::filesystem::remove_all(dir_ / "db" / "segments.backup.1");

  const DatabaseLayout copy(dir_ / "copy");
  auto copied = pinned->copy_to(copy.directory(), fs_);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, 10u);
  EXPECT_EQ(read_file(copy.log()), bytes({1, 2, 3}));
  EXPECT_EQ(read_file(copy.checkpoint()), bytes({4, 5}));
  EXPECT_EQ(read_file(copy.segments() / segment_file_name(0)), bytes({6, 7, 8, 9}));
  EXPECT_EQ(read_file(copy.segments() / segment_file_name(1)), bytes({10}));
  EXPECT_FALSE(std::filesystem::exists(copy.hnsw()));  // never saved: nothing to copy
  EXPECT_FALSE(std::filesystem::exists(copy.directory() / "LOCK"));
  EXPECT_FALSE(std::filesystem::exists(copy.segments() / "notes.txt"));
}

TEST_F(PinnedFilesTest, DestinationMustBeMissingOrEmpty) {
  auto pinned = PinnedDatabaseFiles::pin(layout_, fs_);
  ASSERT_TRUE(pinned);

  std::filesystem::create_directories(dir_ / "empty");
  EXPECT_TRUE(pinned->copy_to(dir_ / "empty", fs_));
  EXPECT_TRUE(pinned->copy_to(dir_ / "a" / "b", fs_));  // parents are created

  struct Case {
    const char* name;
    int code;
  };
  write_file(dir_ / "file", bytes({1}));
  for (const Case& c : {Case{"empty", ENOTEMPTY}, Case{"file", EEXIST}}) {
    SCOPED_TRACE(c.name);
    auto refused = pinned->copy_to(dir_ / c.name, fs_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().context, "back up into " + (dir_ / c.name).string());
  }
  EXPECT_EQ(read_file(dir_ / "file"), bytes({1}));  // refused before anything was written
}

}  // namespace
}  // namespace tessaradb
