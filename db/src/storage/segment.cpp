/*
 * Keeps memory records as checksummed frames in numbered, append-only segment files in one
 * directory. An in-memory index maps each MemoryId to its segment, offset, length, deleted flag
 * and checksum. Opening scans every segment file in ascending number to rebuild the index, cutting
 * a torn tail or stopping at damage, then opens the current file for appending. Writes go to that
 * file, rolling to the next number once it reaches kSegmentRolloverBytes, and update the index
 * only after their bytes are appended. An IO failure while writing or syncing is kept in failure_
 * and returned by later writes, flushes and syncs.
 */
#include "storage/segment.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/hex.hpp"
#include "core/log.hpp"
#include "storage/frame.hpp"

namespace tessaradb {
namespace {

// Strictly greater: a segment with 2 deleted and 8 live entries (0.2) is not compactable, while
// one with 3 deleted and 7 live (0.3) is.
constexpr double kCompactableDeletedRatio = 0.2;

SegmentError io_error(IoError e) { return SegmentError{SegmentError::Io{std::move(e)}}; }
SegmentError serialization_error(SerializationError e) {
  return SegmentError{SegmentError::Serialization{std::move(e)}};
}
SegmentError checksum_mismatch(std::uint64_t offset, std::uint32_t expected, std::uint32_t actual) {
  return SegmentError{SegmentError::ChecksumMismatch{offset, expected, actual}};
}

// A segment payload is enveloped when it starts with the marker, else a pre-envelope record.
Result<MemoryEntry, SerializationError> decode_segment_payload(std::span<const std::byte> payload) {
  return deserialize_versioned<MemoryEntry>(payload);
}

// Whether an enveloped payload holds a memory in the extended layout (envelope index 1).
bool is_extended_payload(std::span<const std::byte> payload) {
  // The size test comes first, so a payload shorter than the envelope header is never read past
  // its end.
  return payload.size() >= kEnvelopeHeaderBytes && payload[0] == kEnvelopeMarker &&
         load_u32_le(payload.data() + 1) == 1;
}

// The error of an intact record that decoding refused, as the segments report it.
SegmentError decode_failure(SerializationError error, const std::filesystem::path& path,
                            std::uint64_t offset) {
  // A newer-format record gets its own error naming the file and the frame's offset, so callers
  // can tell an unreadable newer record from damage.
  if (error.is_newer_format) {
    return SegmentError{
        SegmentError::NewerFormat{path.filename().string(), offset, std::move(error)}};
  }
  return serialization_error(std::move(error));
}

}  // namespace

std::string SegmentError::message() const {
  // The final branch formats NewerFormat, the one alternative not named before it.
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Io>) {
          return "IO error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, Serialization>) {
          return "Serialization error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, EntryNotFound>) {
          return "Entry not found: " + debug_string(k.id);
        } else if constexpr (std::is_same_v<K, ChecksumMismatch>) {
          return "Checksum mismatch at offset " + std::to_string(k.offset) + ": expected " +
                 to_hex(k.expected) + ", got " + to_hex(k.actual);
        } else {
          return "Record at offset " + std::to_string(k.offset) + " of " + k.file +
                 " needs a storage format newer than version " +
                 std::to_string(kStorageFormatVersion) +
                 ", the newest this version of TessaraDB reads: " + k.inner.message();
        }
      },
      kind);
}

SegmentStorage::SegmentStorage(std::filesystem::path dir, FileSystem& fs)
    : dir_(std::move(dir)), fs_(&fs) {}

std::filesystem::path SegmentStorage::segment_path(std::uint32_t segment) const {
  return dir_ / segment_file_name(segment);
}

Result<SegmentStorage, SegmentError> SegmentStorage::open(const std::filesystem::path& dir,
                                                          FileSystem& fs) {
  // Existence is checked before creating, since only a newly made directory needs its parent
  // synced.
  auto existed = fs.exists(dir);
  if (!existed) return io_error(std::move(existed).error());
  if (auto made = fs.create_directories(dir); !made) return io_error(std::move(made).error());
  if (!*existed) {
    // Recovery depends on this directory: make its entry in the parent durable.
    if (auto synced = fs.sync_directory(parent_directory(dir)); !synced) {
      return io_error(std::move(synced).error());
    }
  }
  SegmentStorage storage(dir, fs);
  // The index is rebuilt first because it sets current_segment_, which open_current_segment then
  // opens.
  if (auto rebuilt = storage.rebuild_index(); !rebuilt) return std::move(rebuilt).error();
  if (auto opened = storage.open_current_segment(); !opened) return std::move(opened).error();
  return storage;
}

Result<std::map<std::uint32_t, std::string>, IoError> list_segment_files(
    const std::filesystem::path& dir, FileSystem& fs) {
  auto names = fs.list_directory(dir);
  if (!names) return std::move(names).error();
  std::map<std::uint32_t, std::string> segments;
  for (const std::string& name : *names) {
    // Names that do not parse as segment files are ignored, and the map orders files by number,
    // not by name.
    if (auto number = parse_segment_file_name(name)) segments.emplace(*number, name);
  }
  return segments;
}

Result<void, SegmentError> SegmentStorage::rebuild_index() {
  auto listed = list_segment_files(dir_, *fs_);
  if (!listed) return io_error(std::move(listed).error());
  const std::map<std::uint32_t, std::string>& segments = *listed;
  for (const auto& [number, name] : segments) {
    // Files load in ascending number, and insert_or_assign lets a later record replace an earlier
    // one for the same id, so each id ends at its newest record. Any failing load stops the open.
    if (auto loaded = load_segment_file(number); !loaded) return loaded;
    // With files 0, 1 and 2, current_segment_ becomes 3.
    current_segment_ = std::max(current_segment_, number + 1);
  }
  if (!segments.empty()) {
    // An empty newest file (an open that wrote nothing) takes the next records, instead of every
    // open leaving one more empty file behind.
    const std::uint32_t newest = segments.rbegin()->first;
    auto size = fs_->file_size(segment_path(newest));
    if (!size) return io_error(std::move(size).error());
    // With files 0, 1 and an empty 2, appending goes on in 2 instead of creating 3.
    if (*size == 0) current_segment_ = newest;
  }
  return {};
}

// Indexes the records of one file, up to its first bad frame (torn, failing its checksum, or not
// decoding). A bad frame with no whole frame after it is a crash's torn tail and is cut off (the
// log rewrites its records); one with a whole frame after it is damage, and the file is left as
// it is (see below). A record of a newer format fails the load wherever it lies.
Result<void, SegmentError> SegmentStorage::load_segment_file(std::uint32_t segment) {
  const std::filesystem::path path = segment_path(segment);
  auto opened = FrameReader::open(*fs_, path);
  if (!opened) return io_error(std::move(opened).error());
  FrameReader& reader = *opened;
  for (;;) {
    // Taken before next(), so it is the offset of this frame's header: where the index entry
    // points and where a cut would begin.
    const std::uint64_t frame_start = reader.offset();
    auto status = reader.next();
    if (!status) return io_error(std::move(status).error());
    if (*status == FrameReader::Status::End) return {};
    // A short frame, a checksum mismatch and a payload that does not decode all end up below as
    // the same bad frame.
    bool torn = *status == FrameReader::Status::Torn;
    if (!torn) {
      const auto& frame = reader.frame();
      const std::uint32_t actual = crc32_cksum(frame.payload);
      if (actual != frame.stored_checksum) {
        torn = true;
      } else if (auto entry = decode_segment_payload(frame.payload); !entry) {
        // A record of a newer format is never cut: it is refused wherever it lies.
        if (entry.error().is_newer_format) {
          return decode_failure(std::move(entry).error(), path, frame_start);
        }
        torn = true;
      } else {
        // Every record loaded here starts live (deleted false), and a later record of the same id
        // replaces this entry.
        index_.insert_or_assign(entry->id,
                                SegmentIndexEntry{segment, frame_start, frame.length, false,
                                                  frame.stored_checksum});
        // Adds 1 for each extended record, 0 otherwise.
        extended_records_ += is_extended_payload(frame.payload);
      }
    }
    if (torn) {
      // The reader is closed before the file is examined again and possibly truncated.
      reader.close();
      // A crash tears only a file's end. A bad frame with a whole frame after it is damage, in
      // any file: the records after it may be the only copy of memories a checkpoint names
      // there, so nothing is cut and the open goes on. The file is left as it is, indexed up
      // to the damage; the engine reads what a checkpoint names straight from the file (a
      // damaged one fails the open, naming it), and appends again whatever record the state
      // still needs and the index lacks.
      auto follows = whole_frame_follows(*fs_, path, frame_start, reader.file_size());
      if (!follows) return io_error(std::move(follows).error());
      if (*follows) {
        log_notice(LogLevel::Warning,
                   "Segment file " + path.string() + " holds a damaged frame at byte " +
                       std::to_string(frame_start) +
                       " with whole frames after it: the file is left as it is, and its records "
                       "from there on are not indexed");
        // Returns success with a partial index: the open continues, and the records after the
        // damage stay unindexed.
        return {};
      }
      log_notice(LogLevel::Warning, "Cut a torn or damaged frame off the end of segment file " +
                                        path.string() + ": it now ends at byte " +
                                        std::to_string(frame_start) + " (" +
                                        std::to_string(reader.file_size() - frame_start) +
                                        " bytes discarded; the log rewrites its records)");
      // For a 1000-byte file with a bad frame starting at byte 900, the file is cut to 900 bytes
      // and 100 bytes are discarded.
      return truncate_segment_tail(path, frame_start, *fs_);
    }
  }
}

// Best effort. A listing failure gives none, a file that fails to open is skipped, and each file
// is read only up to its first bad frame. Files are searched in ascending number, and the length
// of the first record holding an embedding is returned.
std::optional<std::size_t> first_stored_vector_length(const std::filesystem::path& dir,
                                                      FileSystem& fs) {
  auto segments = list_segment_files(dir, fs);
  if (!segments) return std::nullopt;
  for (const auto& [number, name] : *segments) {
    auto opened = FrameReader::open(fs, dir / name);
    if (!opened) continue;
    FrameReader& reader = *opened;
    for (;;) {
      auto status = reader.next();
      if (!status || *status != FrameReader::Status::Frame) break;
      const auto& frame = reader.frame();
      if (crc32_cksum(frame.payload) != frame.stored_checksum) break;
      auto entry = decode_segment_payload(frame.payload);
      if (!entry) break;
      if (entry->embedding.has_value()) return entry->embedding.size();
    }
  }
  return std::nullopt;
}

Result<void, SegmentError> SegmentStorage::truncate_segment_tail(const std::filesystem::path& path,
                                                                 std::uint64_t length,
                                                                 FileSystem& fs) {
  // Truncate, sync and close run in that order, so the cut is durable before success is returned.
  auto file = fs.open_writable(path, WriteMode::Existing);
  if (!file) return io_error(std::move(file).error());
  if (auto cut = (*file)->truncate(length); !cut) return io_error(std::move(cut).error());
  if (auto synced = (*file)->sync(); !synced) return io_error(std::move(synced).error());
  if (auto closed = (*file)->close(); !closed) return io_error(std::move(closed).error());
  return {};
}

Result<void, SegmentError> SegmentStorage::open_current_segment() {
  const std::filesystem::path path = segment_path(current_segment_);
  // Checked before opening in append mode, which may create the file. Only a new file needs the
  // directory synced so its entry survives a crash.
  auto existed = fs_->exists(path);
  if (!existed) return io_error(std::move(existed).error());
  auto file = fs_->open_writable(path, WriteMode::Append);
  if (!file) return io_error(std::move(file).error());
  if (!*existed) {
    if (auto synced = fs_->sync_directory(dir_); !synced) {
      return io_error(std::move(synced).error());
    }
  }
  auto size = (*file)->size();
  if (!size) return io_error(std::move(size).error());
  file_ = std::move(*file);
  // Appends continue at the file's end, so with a 4096-byte file the next record's offset is 4096.
  current_size_ = *size;
  return {};
}

SegmentError SegmentStorage::fail(IoError error) {
  // Stored so that later write_entry, copy_frame, write_entries, flush, sync and
  // prepare_for_maintenance calls return this same error; it is copied before being moved.
  failure_ = error;
  return io_error(std::move(error));
}

Result<void, SegmentError> SegmentStorage::roll_over() {
  // Segment numbers stop at kMaxSegmentNumber; this error is returned without being stored in
  // failure_.
  if (current_segment_ >= kMaxSegmentNumber) {
    return io_error(IoError{0, "roll over " + dir_.string() + ": segment numbers exhausted"});
  }
  // file_ is null when maintenance closed it, and then there is nothing to sync or close.
  if (file_) {
    if (auto synced = file_->sync(); !synced) return fail(std::move(synced).error());
    // A full segment is read again only at open and compaction: its pages leave the cache.
    file_->drop_cached(0, current_size_);
    if (auto closed = file_->close(); !closed) return fail(std::move(closed).error());
    file_.reset();
  }
  ++current_segment_;
  current_size_ = 0;
  return open_current_segment();
}

Result<void, SegmentError> SegmentStorage::ready_for_append() {
  // The test uses the size before the new record, so a segment can exceed kSegmentRolloverBytes by
  // up to one record.
  if (current_size_ >= kSegmentRolloverBytes) return roll_over();
  // Closed for maintenance that did not finish: reopen, so the record reaches a file.
  if (!file_) return open_current_segment();
  return {};
}

Result<SegmentLocation, SegmentError> SegmentStorage::write_entry(const MemoryEntry& entry) {
  if (failure_) return io_error(*failure_);
  // Serializing first means a record that cannot be encoded neither rolls over nor opens a file.
  if (auto framed = frame_.prepare(entry); !framed) {
    return serialization_error(std::move(framed).error());
  }
  if (auto ready = ready_for_append(); !ready) return std::move(ready).error();
  // The location and the frame's checksum, size and kind are taken before append_to and release,
  // with the offset being the size at which the frame starts.
  const SegmentLocation location{current_size_, current_segment_, frame_.payload_length()};
  const std::uint32_t checksum = frame_.checksum();
  const std::uint64_t frame_bytes = frame_.size();
  const bool extended = is_extended_payload(frame_.envelope());
  auto written = frame_.append_to(*file_);
  frame_.release();
  // The index and sizes change only after a successful append; a failed append is stored in
  // failure_.
  if (!written) return fail(std::move(written).error());
  current_size_ += frame_bytes;
  extended_records_ += extended;
  index_.insert_or_assign(entry.id, SegmentIndexEntry{location.segment, location.offset,
                                                      location.length, false, checksum});
  return location;
}

Result<SegmentLocation, SegmentError> SegmentStorage::copy_frame(MemoryId id,
                                                                 std::span<const std::byte> frame) {
  if (failure_) return io_error(*failure_);
  if (auto ready = ready_for_append(); !ready) return std::move(ready).error();
  // The frame is appended as given, header included. Its checksum is read from header bytes 4 to
  // 7, not recomputed.
  const auto payload = frame.subspan(kFrameHeaderBytes);
  const SegmentLocation location{current_size_, current_segment_,
                                 static_cast<std::uint32_t>(payload.size())};
  if (auto written = file_->append(frame); !written) return fail(std::move(written).error());
  current_size_ += frame.size();
  extended_records_ += is_extended_payload(payload);
  index_.insert_or_assign(id, SegmentIndexEntry{location.segment, location.offset,
                                                location.length, false,
                                                load_u32_le(frame.data() + 4)});
  return location;
}

Result<void, SegmentError> SegmentStorage::write_entries(
    std::span<const MemoryEntry* const> entries, std::vector<SegmentIndexEntry>& placed) {
  // placed is cleared first. On an error it holds the entries of the frames already appended, in
  // input order.
  placed.clear();
  placed.reserve(entries.size());
  if (failure_) return io_error(*failure_);
  // Frames wait in `buffer` (at current_size_ onwards) until it is large, a rollover or a large
  // content is due, or the batch ends; their index entries wait with them, so the index never
  // points at bytes the kernel does not have.
  std::vector<std::byte> buffer;
  struct Waiting {
    MemoryId id;
    SegmentIndexEntry where;
    bool extended;
  };
  std::vector<Waiting> waiting;
  const auto append_waiting = [&]() -> Result<void, SegmentError> {
    if (buffer.empty()) return {};
    if (auto written = file_->append(buffer); !written) return fail(std::move(written).error());
    current_size_ += buffer.size();
    for (const Waiting& frame : waiting) {
      extended_records_ += frame.extended;
      index_.insert_or_assign(frame.id, frame.where);
      placed.push_back(frame.where);
    }
    buffer.clear();
    waiting.clear();
    return {};
  };
  for (const MemoryEntry* entry : entries) {
    // A large content is written alone through write_entry, after the waiting frames are appended,
    // so frames reach the file in the order of entries.
    if (entry->content.size() >= PreparedFrame::kDirectContentBytes) {
      if (auto appended = append_waiting(); !appended) return appended;
      if (auto written = write_entry(*entry); !written) return std::move(written).error();
      // index_.at finds this id, since write_entry has just inserted it.
      placed.push_back(index_.at(entry->id));
      continue;
    }
    // After append_waiting, current_size_ includes the buffer, so the inner test decides the roll
    // over. A closed file with room left is reopened instead.
    if (current_size_ + buffer.size() >= kSegmentRolloverBytes || !file_) {
      if (auto appended = append_waiting(); !appended) return appended;
      if (current_size_ >= kSegmentRolloverBytes) {
        if (auto rolled = roll_over(); !rolled) return std::move(rolled).error();
      } else if (!file_) {
        if (auto opened = open_current_segment(); !opened) return std::move(opened).error();
      }
    }
    const std::size_t start = buffer.size();
    if (auto framed = append_frame(*entry, buffer); !framed) {
      return serialization_error(std::move(framed).error());
    }
    const std::span<const std::byte> frame = std::span<const std::byte>(buffer).subspan(start);
    const std::uint32_t length = load_u32_le(frame.data());
    // The offset current_size_ + start holds because current_size_ changes only when the buffer is
    // appended.
    waiting.push_back(Waiting{
        entry->id,
        SegmentIndexEntry{current_segment_, current_size_ + start, length, false,
                          load_u32_le(frame.data() + 4)},
        is_extended_payload(frame.subspan(kFrameHeaderBytes, kEnvelopeHeaderBytes))});
    // Appending once the buffer reaches kBatchAppendBytes bounds its memory; whatever remains is
    // appended after the loop.
    if (buffer.size() >= kBatchAppendBytes) {
      if (auto appended = append_waiting(); !appended) return appended;
    }
  }
  return append_waiting();
}

Result<MemoryEntry, SegmentError> SegmentStorage::read_record(ReadableFile& file,
                                                              const std::filesystem::path& path,
                                                              const SegmentIndexEntry& where) {
  // Header plus the index's payload length, fetched with one read_at.
  std::vector<std::byte> frame(kFrameHeaderBytes + std::size_t{where.length});
  auto got = file.read_at(where.offset, frame);
  if (!got) return io_error(std::move(got).error());
  // A short read means the file ends inside the frame; the error names the offset where the read
  // stopped.
  if (*got < frame.size()) {
    return io_error(IoError{0, "read " + path.string() + ": unexpected end of file at offset " +
                                   std::to_string(where.offset + *got)});
  }
  // The length comes from the index; the stored one is not trusted over it.
  const std::span<const std::byte> payload(frame.data() + kFrameHeaderBytes, where.length);
  const std::uint32_t stored = load_u32_le(frame.data() + 4);
  const std::uint32_t actual = crc32_cksum(payload);
  // The checksum at header bytes 4 to 7 must match the payload's CRC; a mismatch reports the
  // frame's offset.
  if (stored != actual) return checksum_mismatch(where.offset, stored, actual);
  auto entry = decode_segment_payload(payload);
  if (!entry) return decode_failure(std::move(entry).error(), path, where.offset);
  return std::move(*entry);
}

Result<MemoryEntry, SegmentError> SegmentStorage::read_entry(MemoryId id) const {
  const auto it = index_.find(id);
  // A deleted entry is reported as not found, the same as an unknown id.
  if (it == index_.end() || it->second.deleted) {
    return SegmentError{SegmentError::EntryNotFound{id}};
  }
  const std::filesystem::path path = segment_path(it->second.segment);
  // Opens the file on every call; SegmentReader instead keeps files open across reads.
  auto file = fs_->open_readable(path);
  if (!file) return io_error(std::move(file).error());
  return read_record(**file, path, it->second);
}

Result<MemoryEntry, SegmentError> SegmentReader::read_entry(MemoryId id) {
  const auto it = storage_.index_.find(id);
  if (it == storage_.index_.end() || it->second.deleted) {
    return SegmentError{SegmentError::EntryNotFound{id}};
  }
  const std::uint32_t segment = it->second.segment;
  const std::filesystem::path path = storage_.segment_path(segment);
  // operator[] inserts an empty slot for a new segment, so a failed open erases it and the next
  // read retries.
  auto& file = files_[segment];
  if (!file) {
    auto opened = storage_.fs_->open_readable(path);
    if (!opened) {
      files_.erase(segment);
      return io_error(std::move(opened).error());
    }
    file = std::move(*opened);
  }
  return SegmentStorage::read_record(*file, path, it->second);
}

Result<std::vector<std::pair<MemoryId, MemoryEntry>>, SegmentError>
SegmentStorage::get_all_live_entries() const {
  std::vector<std::pair<MemoryId, MemoryEntry>> out;
  // One reader shares each segment's open file across all reads, and the first failed read aborts
  // the whole result.
  SegmentReader reader(*this);
  for (const auto& [id, where] : index_) {
    if (where.deleted) continue;
    auto entry = reader.read_entry(id);
    if (!entry) return std::move(entry).error();
    out.emplace_back(id, std::move(*entry));
  }
  return out;
}

std::vector<std::uint32_t> SegmentStorage::get_compactable_segments() const {
  struct Counts {
    std::uint64_t deleted = 0;
    std::uint64_t live = 0;
  };
  std::map<std::uint32_t, Counts> per_segment;
  for (const auto& [id, where] : index_) {
    // Every index entry counts, so each segment in the map has a nonzero total and the ratio below
    // never divides by zero.
    Counts& c = per_segment[where.segment];
    (where.deleted ? c.deleted : c.live) += 1;
  }
  std::vector<std::uint32_t> out;
  for (const auto& [segment, c] : per_segment) {
    // The segment being appended to, and any above it, is never offered for compaction.
    if (segment >= current_segment_) continue;
    const double ratio = static_cast<double>(c.deleted) / static_cast<double>(c.deleted + c.live);
    if (ratio > kCompactableDeletedRatio) out.push_back(segment);
  }
  return out;
}

Result<void, SegmentError> SegmentStorage::prepare_for_maintenance() {
  if (failure_) return io_error(*failure_);
  if (!file_) return {};
  // file_ is moved out before syncing, so it is null even when the sync or close fails. The next
  // append then reopens the current segment through ready_for_append.
  std::unique_ptr<WritableFile> file = std::move(file_);
  if (auto synced = file->sync(); !synced) return fail(std::move(synced).error());
  if (auto closed = file->close(); !closed) return fail(std::move(closed).error());
  return {};
}

Result<void, SegmentError> SegmentStorage::flush() {
  // Appends go straight to the file, so there is nothing to flush; only a stored failure is
  // reported.
  if (failure_) return io_error(*failure_);
  return {};
}

Result<void, SegmentError> SegmentStorage::sync() {
  if (failure_) return io_error(*failure_);
  // With no open file, as after prepare_for_maintenance, there is nothing to sync.
  if (!file_) return {};
  if (auto synced = file_->sync(); !synced) return fail(std::move(synced).error());
  return {};
}

bool SegmentStorage::mark_deleted(MemoryId id) {
  const auto it = index_.find(id);
  if (it == index_.end()) return false;
  // The entry stays, flagged, so reads report it as not found while get_compactable_segments still
  // counts it. Marking an already deleted id again returns true.
  it->second.deleted = true;
  return true;
}

std::optional<SegmentIndexEntry> SegmentStorage::index_entry(MemoryId id) const {
  const auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// With index_entry, lets a caller save an id's entry and restore it later; none means the id had
// no entry, and it is erased.
void SegmentStorage::set_index_entry(MemoryId id, const std::optional<SegmentIndexEntry>& entry) {
  if (entry) {
    index_.insert_or_assign(id, *entry);
  } else {
    index_.erase(id);
  }
}

}  // namespace tessaradb
