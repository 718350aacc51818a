#pragma once

// The records a checkpoint names by reference, read back from the segment files.
//
// A version 4 checkpoint holds, for each memory, where its record is (RecordRef) instead of a
// copy. CheckpointRecordReader reads those records straight from the files, without the segment
// index: references come in ascending id order, and records written in id order (a bulk load, a
// compaction) lie in that order in the files, so reads are served from a read-ahead window that
// grows to kSequentialWindowBytes while the records follow each other and stays small otherwise.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/memory_entry.hpp"
#include "core/result.hpp"
#include "io/file.hpp"
#include "io/layout.hpp"
#include "storage/checkpoint.hpp"
#include "storage/frame.hpp"
#include "storage/segment.hpp"
#include "storage/serialization.hpp"

namespace tessaradb {

class CheckpointRecordReader {
 public:
  static constexpr std::size_t kSequentialWindowBytes = std::size_t{4} << 20;
  static constexpr std::size_t kRandomWindowBytes = std::size_t{64} << 10;
  static constexpr std::size_t kMaxOpenFiles = 64;

  // `fs` must outlive the reader.
  CheckpointRecordReader(std::filesystem::path segments_dir, FileSystem& fs)
      : dir_(std::move(segments_dir)), fs_(fs) {}

  // The memory held by the record `ref` names, when the frame there is whole, says it holds
  // ref.length bytes with checksum ref.checksum, those bytes have that checksum, and they decode
  // as memory `id`. Otherwise an error saying what was found instead. A reference past the end
  // of its file fails before anything is allocated for it.
  Result<MemoryEntry, SerializationError> read(MemoryId id, const RecordRef& ref);

 private:
  struct OpenFile {
    std::unique_ptr<ReadableFile> file;
    std::uint64_t size = 0;
  };
  Result<OpenFile*, SerializationError> file(std::uint32_t segment);

  std::filesystem::path dir_;
  FileSystem& fs_;
  std::unordered_map<std::uint32_t, OpenFile> files_;
  // The read-ahead window, over the file of segment window_segment_ (held in files_).
  std::optional<std::uint32_t> window_segment_;
  std::optional<FileWindow> window_;
  // Where the last record read ended: a read starting there is sequential.
  std::uint32_t last_segment_ = 0;
  std::uint64_t last_end_ = 0;
};

// Where the segment files hold the last record of a memory (as their index knows it), if they
// hold one.
using RecordLookup = std::function<std::optional<RecordRef>(MemoryId)>;

// A resolver for load_checkpoint over the database's segment files. A reference whose record is
// not where it says (a compaction rewrote the files after the checkpoint was saved, and a crash
// came before the checkpoint that follows it) is looked up by memory id through `lookup` (when
// set): a record there with the same length and checksum is the same bytes, moved. A reference
// neither finds is an error naming the memory and the place.
RecordResolver segment_record_resolver(CheckpointRecordReader& reader, RecordLookup lookup);

// The lookup of a segment storage's index (deleted marks ignored: a checkpoint's memory may be
// one the log deletes later).
std::optional<RecordRef> indexed_record(const SegmentStorage& storage, MemoryId id);

// load_checkpoint of the layout's checkpoint, reading referenced records from its segment files
// through `lookup` for moved ones. Writes nothing. For callers outside an open: verify, tests and
// tools.
Result<std::optional<CheckpointData>, CheckpointError> load_database_checkpoint(
    const DatabaseLayout& layout, FileSystem& fs, const DecodedEntryHook& on_entry = {},
    RecordLookup lookup = {});

}  // namespace tessaradb
