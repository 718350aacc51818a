/*
 * Checks the file layer against what its header promises: the POSIX file system's write modes,
 * umask-reduced permissions, end-of-file reads, directory calls and symlink handling, then
 * append_range, SyncedPageRelease, the path helpers and durable_rewrite. Most tests run on
 * default_file_system() in a temporary directory and check results through the testing read and
 * write helpers rather than through the code under test. FaultInjectingFileSystem serves two
 * roles: as a non-POSIX gate that pushes append_range onto its piecewise path, and as a recorder
 * whose call log and fail_nth let tests check call order and injected EIO failures.
 */
#include "io/file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "testing/storage_damage.hpp"
#include "testing/storage_fault_fs.hpp"
#include "testing/temp_dir.hpp"

namespace tessaradb {
namespace {

using testing::bytes;

class PosixFileSystemTest : public ::testing::Test {
 protected:
  // The process-wide POSIX file system, shared by every test, so nothing here may change its
  // state.
  FileSystem& fs = default_file_system();
  // A TempDir built anew for each test, so paths like "f" never collide between tests.
  testing::TempDir dir_;
};

TEST_F(PosixFileSystemTest, WriteModes) {
  const auto path = dir_ / "f";
  auto missing = fs.open_writable(path, WriteMode::Existing);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  // ENOENT is errno 2, so the message must carry the operating system's own error number as well
  // as the not-found flag.
  EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos);

  {
    auto file = fs.open_writable(path, WriteMode::Append);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append(bytes({1, 2, 3, 4})));
    // Truncating from 4 bytes to 2 and then appending checks that appends follow the new end: the
    // file ends as {1, 2, 9}, not {1, 2, 3, 4, 9}.
    ASSERT_TRUE((*file)->truncate(2));
    ASSERT_TRUE((*file)->append(bytes({9})));  // goes to the new end
    EXPECT_EQ(*(*file)->size(), 3u);
    ASSERT_TRUE((*file)->sync());
    ASSERT_TRUE((*file)->close());
    EXPECT_FALSE((*file)->append(bytes({1})));  // closed
  }
  EXPECT_EQ(testing::read_file(path), bytes({1, 2, 9}));
  {
    // Existing keeps the three bytes and writes after them; the handle closes at the end of the
    // scope, with close errors ignored.
    auto file = fs.open_writable(path, WriteMode::Existing);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append(bytes({7})));
  }
  EXPECT_EQ(testing::read_file(path), bytes({1, 2, 9, 7}));
  ASSERT_TRUE(fs.open_writable(path, WriteMode::Truncate));
  EXPECT_EQ(*fs.file_size(path), 0u);
}

TEST_F(PosixFileSystemTest, NewFilesAndDirectoriesTakeTheUmask) {
  // The umask is process-wide, so it is set to a known value and restored right after the two
  // creations.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(fs.open_writable(dir_ / "f", WriteMode::Append));
  ASSERT_TRUE(fs.create_directories(dir_ / "a" / "b"));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "f").c_str(), &st), 0);
  // 0666 with umask 022 removes the group and other write bits, giving 0644; 0777 likewise gives
  // 0755.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(PosixFileSystemTest, ReadsStopAtTheEnd) {
  const auto path = dir_ / "f";
  testing::write_file(path, bytes({1, 2, 3}));
  auto file = fs.open_readable(path);
  ASSERT_TRUE(file);
  std::vector<std::byte> out(8);
  // Offset 1 of a 3-byte file leaves 2 bytes, so an 8-byte buffer is only partly filled; offset 3
  // is exactly the end and reads 0.
  EXPECT_EQ(*(*file)->read_at(1, out), 2u);
  EXPECT_EQ(*(*file)->read_at(3, out), 0u);
  EXPECT_EQ(*(*file)->size(), 3u);
  auto missing = fs.open_readable(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_F(PosixFileSystemTest, Directories) {
  ASSERT_TRUE(fs.create_directories(dir_ / "a" / "b" / "c"));
  ASSERT_TRUE(fs.create_directories(dir_ / "a" / "b"));  // existing is fine
  testing::write_file(dir_ / "a" / "file", bytes({1}));
  auto in_the_way = fs.create_directories(dir_ / "a" / "file");
  ASSERT_FALSE(in_the_way);
  // A regular file in the way of a directory is an EEXIST failure, not the success an existing
  // directory gives.
  EXPECT_EQ(in_the_way.error().code, EEXIST);

  auto names = fs.list_directory(dir_ / "a");
  ASSERT_TRUE(names);
  // list_directory promises no order, so the names are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "file"}));

  EXPECT_TRUE(*fs.exists(dir_ / "a" / "b"));
  EXPECT_FALSE(*fs.exists(dir_ / "missing"));
  EXPECT_FALSE(*fs.exists(dir_ / "a" / "file" / "below"));  // ENOTDIR reads as absent
  EXPECT_TRUE(fs.sync_directory(dir_ / "a"));

  ASSERT_TRUE(fs.rename(dir_ / "a" / "b", dir_ / "moved"));
  EXPECT_TRUE(*fs.exists(dir_ / "moved" / "c"));
  ASSERT_TRUE(fs.remove_all(dir_ / "a"));
  // A second removal of the same path finds nothing and must still succeed.
  ASSERT_TRUE(fs.remove_all(dir_ / "a"));  // missing is fine
  EXPECT_FALSE(*fs.exists(dir_ / "a"));
}

TEST_F(PosixFileSystemTest, RegularFilesAreToldApartWithoutFollowingLinks) {
  ASSERT_TRUE(fs.open_writable(dir_ / "file", WriteMode::Append));
  ASSERT_TRUE(fs.create_directories(dir_ / "dir"));
  // The link points at a real regular file, so a call that followed links would wrongly report
  // true for it.
  std::filesystem::create_symlink(dir_ / "file", dir_ / "link");
  struct Case {
    const char* name;
    bool is_regular;
  };
  for (const Case& c : {Case{"file", true}, Case{"dir", false}, Case{"link", false},
                        Case{"missing", false}}) {
    SCOPED_TRACE(c.name);
    auto regular = fs.is_regular_file(dir_ / c.name);
    ASSERT_TRUE(regular);
    EXPECT_EQ(*regular, c.is_regular);
  }
  auto through_a_file = fs.is_regular_file(dir_ / "file" / "below");
  ASSERT_TRUE(through_a_file);  // ENOTDIR is absence too
  EXPECT_FALSE(*through_a_file);
}

TEST_F(PosixFileSystemTest, DroppingCachedPagesKeepsTheContents) {
  const auto path = dir_ / "f";
  // Three full 4096-byte pages plus 100 bytes, so the last page is partly written when its cache
  // is dropped.
  std::vector<std::byte> data(3 * 4096 + 100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7);
  auto file = fs.open_writable(path, WriteMode::Truncate);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->append(data));
  ASSERT_TRUE((*file)->sync());
  (*file)->drop_cached(0, data.size());
  // The kernel must read this page back from disk to merge the new bytes, so the final contents
  // show that dropping lost nothing.
  ASSERT_TRUE((*file)->append(bytes({1, 2})));  // appends into the partly written last page
  ASSERT_TRUE((*file)->close());
  data.push_back(std::byte{1});
  data.push_back(std::byte{2});
  EXPECT_EQ(testing::read_file(path), data);
}

// A range copy writes the same bytes whichever way it goes: inside the kernel (a POSIX source
// and target), through sendfile or pieces (an O_APPEND target refuses copy_file_range), or in
// pieces through a gated file system, crossing piece boundaries; and a range past the source's
// end fails saying so.
TEST_F(PosixFileSystemTest, AppendRangeCopiesTheSameBytesEveryWay) {
  // 2.5 MiB plus 3 bytes: more than two 1 MiB pieces, so the piecewise copy crosses piece
  // boundaries and ends on a partial piece.
  std::vector<std::byte> data((std::size_t{5} << 20) / 2 + 3);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 31 + i / 4096);
  testing::write_file(dir_ / "source", data);
  testing::FaultInjectingFileSystem gated;
  struct Case {
    const char* name;
    FileSystem& source_fs;
    WriteMode mode;
  };
  for (const Case& c : {Case{"kernel", fs, WriteMode::Truncate},
                        Case{"append-mode target", fs, WriteMode::Append},
                        Case{"gated source", gated, WriteMode::Truncate}}) {
    SCOPED_TRACE(c.name);
    auto source = c.source_fs.open_readable(dir_ / "source");
    ASSERT_TRUE(source);
    const auto target = dir_ / "target";
    // Removed first so an Append-mode target starts empty like a Truncate one and the expected
    // bytes are the same.
    std::filesystem::remove(target);
    auto out = fs.open_writable(target, c.mode);
    ASSERT_TRUE(out);
    ASSERT_TRUE((*out)->append(bytes({1, 2})));
    // The range starts 5 bytes in and stops 2 bytes before the source's end, so neither end lines
    // up with a piece.
    const std::uint64_t offset = 5, length = data.size() - 7;
    auto copied = (*out)->append_range(**source, offset, length);
    ASSERT_TRUE(copied) << copied.error().message();
    ASSERT_TRUE((*out)->append(bytes({3})));
    ASSERT_TRUE((*out)->close());
    std::vector<std::byte> expected = bytes({1, 2});
    expected.insert(expected.end(), data.begin() + offset, data.begin() + offset + length);
    expected.push_back(std::byte{3});
    EXPECT_TRUE(testing::read_file(target) == expected);

    auto again = fs.open_writable(target, c.mode);
    ASSERT_TRUE(again);
    // Offset size - 4 with length 10 runs 6 bytes past the end, so the copy must report where the
    // source stopped.
    auto short_source = (*again)->append_range(**source, data.size() - 4, 10);
    ASSERT_FALSE(short_source);
    EXPECT_EQ(short_source.error().code, 0);
    EXPECT_NE(short_source.error().message().find("the source ended at byte " +
                                                  std::to_string(data.size())),
              std::string::npos)
        << short_source.error().message();
  }
}

// A failing read or append in the middle of a gated copy is the copy's failure.
TEST_F(PosixFileSystemTest, AppendRangeFailsWithThePieceThatFailed) {
  // 3 MiB is three 1 MiB pieces, so the second read or append is a piece in the middle of the
  // copy.
  testing::write_file(dir_ / "source", std::vector<std::byte>((std::size_t{3} << 20), std::byte{7}));
  for (const char* operation : {"read", "append"}) {
    SCOPED_TRACE(operation);
    testing::FaultInjectingFileSystem gated;
    auto source = gated.open_readable(dir_ / "source");
    auto out = gated.open_writable(dir_ / "target", WriteMode::Truncate);
    ASSERT_TRUE(source && out);
    // Armed only after both opens, so the injected failure lands inside the copy and not on the
    // opens.
    gated.fail_nth(operation, 2, EIO);
    auto copied = (*out)->append_range(**source, 0, std::uint64_t{3} << 20);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code, EIO);
  }
}

// Records the ranges it is advised to drop.
class DropRecordingFile final : public WritableFile {
 public:
  using Range = std::pair<std::uint64_t, std::uint64_t>;  // offset, length
  // The other calls succeed and do nothing, so only drop_cached leaves a trace.
  Result<void, IoError> append(std::span<const std::byte>) override { return {}; }
  Result<void, IoError> sync() override { return {}; }
  Result<void, IoError> truncate(std::uint64_t) override { return {}; }
  Result<std::uint64_t, IoError> size() override { return std::uint64_t{0}; }
  Result<void, IoError> close() override { return {}; }
  void drop_cached(std::uint64_t offset, std::uint64_t length) noexcept override {
    dropped.emplace_back(offset, length);
  }
  std::vector<Range> dropped;
};

TEST(SyncedPageRelease, ReleasesWholeStepsAndKeepsTheNewestBytes) {
  constexpr std::uint64_t kStep = SyncedPageRelease::kStepBytes;
  constexpr std::uint64_t kKept = SyncedPageRelease::kKeptBytes;
  using Range = DropRecordingFile::Range;
  struct Case {
    const char* what;
    const char* path;
    std::uint64_t synced;
    std::vector<Range> dropped_after;  // everything dropped so far
  };
  // Expected drops with 8 MiB steps and 1 MiB kept: nothing until synced minus kept reaches a
  // whole step; then everything not yet released goes at once, for example 3 steps plus 1 MiB plus
  // 5 bytes drops {kStep, 2 * kStep + 5}; a shorter sync or a new path starts again from 0.
  const std::vector<Case> cases = {
      {"less than a step beyond the kept bytes", "a", kStep + kKept - 1, {}},
      {"a whole step", "a", kStep + kKept, {{0, kStep}}},
      {"less than another step", "a", 2 * kStep + kKept - 1, {{0, kStep}}},
      {"more than another step", "a", 3 * kStep + kKept + 5, {{0, kStep}, {kStep, 2 * kStep + 5}}},
      {"the file was rewritten shorter",
       "a",
       kStep + kKept,
       {{0, kStep}, {kStep, 2 * kStep + 5}, {0, kStep}}},
      {"another file",
       "b",
       kStep + kKept,
       {{0, kStep}, {kStep, 2 * kStep + 5}, {0, kStep}, {0, kStep}}},
  };
  DropRecordingFile file;
  // One release object across all cases, so each case depends on the state the previous ones left.
  SyncedPageRelease release;
  for (const Case& c : cases) {
    release.after_sync(file, c.path, c.synced);
    EXPECT_EQ(file.dropped, c.dropped_after) << c.what;
  }
}

TEST(FilePaths, ExtensionsAndParents) {
  EXPECT_EQ(replace_extension("db/tessaradb.wal", "wal.trunc.tmp"), "db/tessaradb.wal.trunc.tmp");
  EXPECT_EQ(replace_extension("db/tessaradb.ckpt", "ckpt.tmp"), "db/tessaradb.ckpt.tmp");
  // A name without a dot gains the extension instead of replacing anything.
  EXPECT_EQ(replace_extension("db/log", "ckpt"), "db/log.ckpt");
  // A bare file name has no parent, so "." stands for the current directory.
  EXPECT_EQ(parent_directory("tessaradb.wal"), ".");
  EXPECT_EQ(parent_directory("/db/tessaradb.wal"), "/db");
}

TEST(DurableRewrite, SyncsBeforeRenamingAndTheDirectoryAfter) {
  testing::TempDir dir;
  const auto target = dir / "data", temp = dir / "data.tmp";
  testing::write_file(target, bytes({1}));
  testing::FaultInjectingFileSystem fs;
  ASSERT_TRUE(durable_rewrite(fs, target, temp, bytes({5, 6})));
  EXPECT_EQ(testing::read_file(target), bytes({5, 6}));
  // The rename moved the temporary file's name onto the target, so none is left behind.
  EXPECT_FALSE(std::filesystem::exists(temp));
  const std::string dir_name = dir.path().filename().string();
  // The log must follow the header's four steps in order: fill, sync, close, rename, then sync the
  // parent directory, which is logged by its name.
  EXPECT_EQ(fs.log(), (std::vector<std::string>{"open_writable data.tmp", "append data.tmp",
                                                "sync data.tmp", "close data.tmp",
                                                "rename data.tmp", "sync_directory " + dir_name}));
}

TEST(DurableRewrite, FailedDirectorySyncStillCountsTheRenameDone) {
  testing::TempDir dir;
  testing::FaultInjectingFileSystem fs;
  // Only the final directory sync fails; the header counts the rename as done, so the rewrite must
  // still return success.
  fs.fail_nth("sync_directory", 1, EIO);
  ASSERT_TRUE(durable_rewrite(fs, dir / "data", dir / "data.tmp", bytes({5})));
  EXPECT_EQ(testing::read_file(dir / "data"), bytes({5}));
}

}  // namespace
}  // namespace tessaradb
