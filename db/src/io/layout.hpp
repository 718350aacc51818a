#pragma once

// The names of the files and directories of a database directory, spelled here and nowhere else
// (LevelDB keeps its file names in one place the same way):
//
//   tessaradb.wal               the write-ahead log
//   segments/000000.seg, ...    the segment files, numbered from 0 (segment_file_name)
//   tessaradb.ckpt              the checkpoint
//   tessaradb.hnsw              the HNSW graph, in HNSW mode
//   tessaradb.manifest          what the directory must hold: its identity, the checkpoint's
//                               checksum, the log's identity
//   tessaradb.wal.quarantine-<n> bytes recovery cut from the log at a damaged frame, kept
//                               (numbered from 1, never overwritten)
//   tessaradb.ckpt.tmp          the temporary files of the durable rewrites: the checkpoint's
//   tessaradb.wal.trunc.tmp     save, the log's prefix cut, the graph's save, the manifest's
//   tessaradb.hnsw.tmp          save and a quarantine file's write. A crash before the rename
//   tessaradb.manifest.tmp      leaves one behind; opening removes it
//   tessaradb.wal.quarantine.tmp
//   segments.compact.<digits>   a compaction's rewrite of the segments and the segments it
//   segments.backup.<digits>    replaces; the next open finishes or rolls back the swap
//
// A writer that derives its temporary file from its target (save_checkpoint, truncate_prefix,
// the graph's save) calls the *_temporary_for function of that kind, so what a rewrite writes and
// what an open removes are one name by construction. Paths are only computed here: nothing in
// this file touches the disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaradb {

// The files of the database in `directory`. Cheap to copy.
class DatabaseLayout {
 public:
  DatabaseLayout() = default;  // an empty directory path: every name is relative
  explicit DatabaseLayout(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path& directory() const { return directory_; }

  std::filesystem::path log() const;         // <directory>/tessaradb.wal
  std::filesystem::path segments() const;    // <directory>/segments
  std::filesystem::path checkpoint() const;  // <directory>/tessaradb.ckpt
  std::filesystem::path hnsw() const;        // <directory>/tessaradb.hnsw
  std::filesystem::path manifest() const;    // <directory>/tessaradb.manifest

  // The files beside the segments directory that hold the database (the manifest, the log, the
  // checkpoint, the graph), in that order; each may be absent. A copy of these and of the
  // segment files is a whole database: temporaries, compaction folders and lock files are not
  // part of it.
  std::vector<std::filesystem::path> database_files() const;

  // The temporary files of the durable rewrites, each exactly as its writer names it.
  std::vector<std::filesystem::path> rewrite_temporaries() const;

 private:
  std::filesystem::path directory_;
};

// The temporary file a durable rewrite of the file at `path` writes before renaming it over
// `path`: the checkpoint's "<path minus extension>.ckpt.tmp", the log's
// "<path minus extension>.wal.trunc.tmp", the graph's "<path>.tmp".
std::filesystem::path checkpoint_temporary_for(const std::filesystem::path& checkpoint);
std::filesystem::path log_rewrite_temporary_for(const std::filesystem::path& log);
std::filesystem::path hnsw_temporary_for(const std::filesystem::path& hnsw);
// The manifest's "<path>.tmp".
std::filesystem::path manifest_temporary_for(const std::filesystem::path& manifest);

// The quarantine files of a log: "<log>.quarantine-<n>" for n >= 1 (decimal, no padding), and
// the temporary file each is written through, "<log>.quarantine.tmp".
std::filesystem::path log_quarantine_for(const std::filesystem::path& log, std::uint64_t number);
std::filesystem::path log_quarantine_temporary_for(const std::filesystem::path& log);
// The number of the directory entry `name` when it is exactly a quarantine file of `log`
// ("tessaradb.wal.quarantine-3" gives 3); none for every other name, "-0" and leading zeros
// included.
std::optional<std::uint64_t> log_quarantine_number(const std::filesystem::path& log,
                                                   std::string_view name);

// The two kinds of directory a compaction creates beside the segments directory.
enum class CompactionFolder {
  Rewrite,  // "<name>.compact.<stamp>": the live records, rewritten
  Backup,   // "<name>.backup.<stamp>": the segments directory while the rewrite replaces it
};

// The folder of `kind` for `segments_dir` and `stamp` (ASCII digits), beside `segments_dir`.
// <name> is the segments directory's own name ("segments" when it has none, e.g. "/").
std::filesystem::path compaction_folder_for(const std::filesystem::path& segments_dir,
                                            CompactionFolder kind, std::string_view stamp);

// The stamp of the directory entry `name` (found beside `segments_dir`) when it is exactly a
// folder of `kind`: "<name>.compact." or "<name>.backup." followed by one or more ASCII digits.
// Nothing for every other name.
std::optional<std::string> compaction_folder_stamp(const std::filesystem::path& segments_dir,
                                                   CompactionFolder kind, std::string_view name);

// The files inside the segments directory.
//
// The largest number a segment file is given, the u32 maximum minus one. A rollover from it
// fails instead of wrapping around to a file that already exists.
inline constexpr std::uint32_t kMaxSegmentNumber = 4294967294;

// "000042.seg": the number in decimal, zero-padded to at least six digits.
std::string segment_file_name(std::uint32_t segment);

// The segment number of a file name a database holds, or none. Only the exact form that
// segment_file_name produces is accepted ("000042.seg", "1234567.seg"): "42.seg", "+00042.seg",
// "notes.seg" or "000003.seg.bak" give none. A name in another form cannot be read back through
// segment_file_name, so treating it as a segment would read records from the wrong file; such
// files are left alone. The largest number, 4294967295, is refused too: no segment could follow
// it.
std::optional<std::uint32_t> parse_segment_file_name(std::string_view name);

}  // namespace tessaradb
