/*
 * Checks a database directory's files and changes none of them. It reads the manifest, scans the
 * log's frames up to the first failure, and scans every segment file, keeping the last readable
 * record of each id. It then loads the checkpoint, resolving its record references from that map,
 * and compares a state with those records. The segments must be scanned before the checkpoint is
 * loaded, because the loader's lookup reads the map they fill. The state compared is the caller's,
 * or one rebuilt by replaying the log's commands over the checkpoint's state. Every problem lands
 * in one VerifyReport, keyed by the file's relative path, and finish runs once at the end.
 */
#include "engine/verify.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/hex.hpp"
#include "engine/checkpoint_records.hpp"
#include "engine/directory_manifest.hpp"
#include "storage/checkpoint.hpp"
#include "engine/segment_reader.hpp"
#include "storage/frame.hpp"
#include "storage/wal.hpp"

namespace tessaradb {
namespace {

// Report key for problems that belong to no single segment file: an unreadable or unlistable
// directory, and memories with no record at all.
constexpr const char* kSegmentsKey = "segments";

// Gives the report key of a file, computed lexically with forward slashes, such as
// "segments/000000.seg". No symbolic link is resolved.
std::string relative(const DatabaseLayout& layout, const std::filesystem::path& path) {
  return path.lexically_relative(layout.directory()).generic_string();
}

// What a frame that fails is, by the log's rule: the file's last frame is a crash's torn tail,
// anything before it is damage, which the next open keeps in a quarantine file.
std::string log_cut(std::uint64_t offset, std::uint64_t remaining, bool last, std::string why) {
  // `remaining` runs from the failing frame to the end of the file. A 40-byte log failing at
  // offset 28 therefore reports 12 bytes.
  if (last) {
    return "torn tail of " + std::to_string(remaining) + " bytes at offset " +
           std::to_string(offset) + " (" + why + "): what a crash leaves; the next open cuts it";
  }
  return "damaged frame at offset " + std::to_string(offset) + " (" + why +
         "); the next open cuts the log there and keeps the " + std::to_string(remaining) +
         " bytes from it on in a quarantine file";
}

// The commands of the log's intact prefix, reporting the first damage.
std::vector<Command> scan_log(const DatabaseLayout& layout, FileSystem& fs, VerifyReport& report) {
  std::vector<Command> commands;
  const std::string name = relative(layout, layout.log());
  auto opened = FrameReader::open(fs, layout.log());
  // A missing log is no problem: nothing is reported and the log is not listed as checked. Any
  // other open failure is reported.
  if (!opened) {
    if (!opened.error().is_not_found()) {
      report.add(name, "cannot be read: " + opened.error().message());
    }
    return commands;
  }
  report.checked(name);
  FrameReader& reader = *opened;
  // One frame per pass. The offset is read before next() so that every message names the frame's
  // start. The scan stops at the first failure, because nothing past it would be replayed.
  for (;;) {
    const std::uint64_t start = reader.offset();
    auto status = reader.next();
    if (!status) {
      report.add(name, "cannot be read: " + status.error().message());
      return commands;
    }
    if (*status == FrameReader::Status::End) return commands;
    // These are the bytes a cut at this frame would remove, counted from the frame's start to the
    // end of the file.
    const std::uint64_t remaining = reader.file_size() - start;
    // A torn frame is reported as the last frame whatever ends_file says, since an incomplete
    // frame cannot be followed by another.
    if (*status == FrameReader::Status::Torn) {
      report.add(name, log_cut(start, remaining, true, "an incomplete frame"));
      return commands;
    }
    const auto& frame = reader.frame();
    const std::uint32_t actual = crc32_cksum(frame.payload);
    if (actual != frame.stored_checksum) {
      report.add(name, log_cut(start, remaining, frame.ends_file,
                               "checksum mismatch: expected " + to_hex(frame.stored_checksum) +
                                   ", got " + to_hex(actual)));
      return commands;
    }
    // Only a frame at offset 0 is tried as the identity header. A header that decodes is skipped
    // rather than replayed; one that does not decode is treated like any other damaged frame.
    if (start == 0 && is_log_header_payload(frame.payload)) {
      if (decode_log_header(frame.payload)) continue;
      report.add(name, log_cut(start, remaining, frame.ends_file, "an unknown identity header"));
      return commands;
    }
    auto command = deserialize_versioned<Command>(frame.payload);
    // A frame of a newer format is reported without the cut wording, because it is not damage. The
    // scan still stops, since such a command cannot be replayed.
    if (!command && command.error().is_newer_format) {
      report.add(name, "the frame at offset " + std::to_string(start) +
                           " needs a storage format newer than version " +
                           std::to_string(kStorageFormatVersion) + ": " +
                           command.error().message());
      return commands;
    }
    if (!command) {
      report.add(name, log_cut(start, remaining, frame.ends_file,
                               "the command does not decode: " + command.error().message()));
      return commands;
    }
    // The commands are kept in log order, which replay applies them in.
    commands.push_back(std::move(*command));
  }
}

// The last record of each id in the segment files, as the index would hold it.
struct StoredRecord {
  // Length and checksum of the record's frame. check_state compares them with the re-encoded
  // memory, and the checkpoint resolver hands them on in a RecordRef.
  std::uint32_t length = 0;
  std::uint32_t checksum = 0;
  // Report key of the segment file, so a mismatch is filed under that file.
  std::string file;
  std::uint32_t segment = 0;
  // Start of the frame in its file. Together with `segment` it gives the place a checkpoint
  // reference must name.
  std::uint64_t offset = 0;
};

// A frame that fails its checksum or does not decode is reported and skipped, so an earlier
// readable record of the same id stays in the map.
std::unordered_map<std::uint64_t, StoredRecord> scan_segments(const DatabaseLayout& layout,
                                                              FileSystem& fs,
                                                              VerifyReport& report) {
  std::unordered_map<std::uint64_t, StoredRecord> records;
  auto exists = fs.exists(layout.segments());
  // A missing segments directory is no problem and yields an empty map. Only a failure to check
  // whether it exists is reported.
  if (!exists || !*exists) {
    if (!exists) report.add(kSegmentsKey, "cannot be read: " + exists.error().message());
    return records;
  }
  auto files = list_segment_files(layout.segments(), fs);
  if (!files) {
    report.add(kSegmentsKey, "cannot be listed: " + files.error().message());
    return records;
  }
  // A later record of an id replaces an earlier one, in the order the files are listed and their
  // frames are read.
  for (const auto& [number, file_name] : *files) {
    const std::filesystem::path path = layout.segments() / file_name;
    const std::string name = relative(layout, path);
    report.checked(name);
    auto opened = FrameReader::open(fs, path);
    if (!opened) {
      report.add(name, "cannot be read: " + opened.error().message());
      continue;
    }
    for (;;) {
      const std::uint64_t start = opened->offset();
      auto status = opened->next();
      if (!status) {
        report.add(name, "cannot be read: " + status.error().message());
        break;
      }
      if (*status == FrameReader::Status::End) break;
      // A torn segment tail ends that file only. The loop moves on to the next file.
      if (*status == FrameReader::Status::Torn) {
        report.add(name, "torn tail of " + std::to_string(opened->file_size() - start) +
                             " bytes at offset " + std::to_string(start));
        break;
      }
      const auto& frame = opened->frame();
      const std::uint32_t actual = crc32_cksum(frame.payload);
      if (actual != frame.stored_checksum) {
        // The length field still leads to the next frame: the rest of the file is checked too.
        report.add(name, "checksum mismatch at offset " + std::to_string(start) + ": expected " +
                             to_hex(frame.stored_checksum) + ", got " + to_hex(actual));
        continue;
      }
      auto entry = deserialize_versioned<MemoryEntry>(frame.payload);
      if (!entry) {
        report.add(name, "the record at offset " + std::to_string(start) +
                             " does not decode: " + entry.error().message());
        continue;
      }
      records[entry->id.value] =
          StoredRecord{frame.length, frame.stored_checksum, name, number, start};
    }
  }
  return records;
}

// The state an open would rebuild: the checkpoint's, then the log's commands, each one the state
// refuses skipped as recovery skips it.
StateMachine replay(StateMachine state, const std::vector<Command>& commands) {
  for (const Command& command : commands) {
    // A batch is applied to a copy, which is kept only if the whole batch applies. A refused batch
    // therefore leaves no partial effect.
    if (const auto* batch = std::get_if<CommandBatch>(&command)) {
      StateMachine next = state;
      if (next.apply_batch(*batch)) state = std::move(next);
      continue;
    }
    // A single command is applied only after check_command accepts it. The result of the apply is
    // discarded.
    if (state.check_command(command)) static_cast<void>(state.apply_command(command));
  }
  return state;
}

// Every memory of `state` against its last record in the segment files.
void check_state(const StateMachine& state,
                 const std::unordered_map<std::uint64_t, StoredRecord>& records,
                 VerifyReport& report) {
  // record_checksum encodes the memory into `scratch`, so after the call its size is the record's
  // length. The buffer is reused across memories.
  std::vector<std::byte> scratch;
  // The callback returns true in every branch so that the walk continues through every memory.
  state.memories().for_each([&](std::uint64_t id, const StateMachine::EntryPtr& entry) {
    const auto it = records.find(id);
    const std::string memory = "memory " + std::to_string(id);
    if (it == records.end()) {
      report.add(kSegmentsKey, memory + " has no readable record in the segment files");
      return true;
    }
    const std::uint32_t checksum = detail::record_checksum(*entry, scratch);
    // Length and checksum are compared, not the bytes. A memory whose encoding matches the stored
    // frame in both passes.
    if (scratch.size() != it->second.length || checksum != it->second.checksum) {
      report.add(it->second.file, "the last record of " + memory +
                                      " differs from the memory the state holds");
    }
    return true;
  });
}

}  // namespace

bool VerifyReport::ok() const {
  // A file listed through checked() with no problems counts as clean. An empty report is ok.
  return std::all_of(files.begin(), files.end(),
                     [](const auto& file) { return file.second.empty(); });
}

std::vector<std::string> VerifyReport::problems() const {
  std::vector<std::string> out;
  for (const auto& [file, found] : files) {
    for (const auto& problem : found) out.push_back(file + ": " + problem);
  }
  return out;
}

void VerifyReport::add(const std::string& file, std::string problem) {
  // Indexing the map lists the file even if checked() was never called for it.
  auto& found = files[file];
  // At the limit, further problems are only counted. With 105 adds, 100 are listed and dropped_
  // holds 5.
  if (found.size() < kMaxProblemsPerFile) {
    found.push_back(std::move(problem));
  } else {
    ++dropped_[file];
  }
}

// Clearing dropped_ makes a second call append nothing.
void VerifyReport::finish() {
  for (const auto& [file, count] : dropped_) {
    files[file].push_back("and " + std::to_string(count) + " more problems");
  }
  dropped_.clear();
}

VerifyReport verify_database_files(const DatabaseLayout& layout, FileSystem& fs,
                                   const StateMachine* state, StateMachine* rebuilt) {
  VerifyReport report;
  // An error from exists() counts as absent here, so such a file is neither listed nor checked.
  const auto present = [&](const std::filesystem::path& path) {
    auto found = fs.exists(path);
    return found && *found;
  };
  const bool has_checkpoint = present(layout.checkpoint());
  if (present(layout.manifest())) report.checked(relative(layout, layout.manifest()));

  // The manifest and the directory against it; the checkpoint's checksum once it is loaded.
  std::unique_ptr<DirectoryManifest> manifest;
  // A mismatch is the file's it names first ("the log ...", "the checkpoint ..."); every other
  // manifest error is the manifest's own.
  const auto add_manifest_error = [&](const ManifestError& error) {
    // A mismatch is filed under the file its text names first. If the text names neither the log
    // nor the checkpoint, it stays with the manifest.
    std::filesystem::path file = layout.manifest();
    if (std::holds_alternative<ManifestError::Mismatch>(error.kind)) {
      const std::string& text = error.message();
      if (text.starts_with("the log ")) file = layout.log();
      if (text.starts_with("the checkpoint ")) file = layout.checkpoint();
    }
    report.add(relative(layout, file), error.message());
  };
  // The presence flags let the manifest check that the log and the checkpoint exist as it records.
  // If opening fails, `manifest` stays null and the later checkpoint check is skipped.
  auto opened = DirectoryManifest::open(layout, fs, present(layout.log()), has_checkpoint);
  if (opened) {
    manifest = std::move(*opened);
  } else {
    add_manifest_error(opened.error());
  }

  const std::vector<Command> commands = scan_log(layout, fs, report);

  // The segment files first: a checkpoint names its memories' records there, and a record a
  // compaction moved is found by its memory's id.
  const auto records = scan_segments(layout, fs, report);
  std::optional<CheckpointData> checkpoint;
  if (has_checkpoint) {
    const std::string name = relative(layout, layout.checkpoint());
    report.checked(name);
    auto loaded = load_database_checkpoint(
        layout, fs, {}, [&](MemoryId id) -> std::optional<RecordRef> {
          const auto it = records.find(id.value);
          if (it == records.end()) return std::nullopt;
          return RecordRef{it->second.offset, it->second.segment, it->second.length,
                           it->second.checksum};
        });
    // An error is reported. A successful load that yields no checkpoint leaves `checkpoint` empty,
    // so replay starts from an empty state.
    if (!loaded) {
      report.add(name, "Checkpoint error: " + loaded.error().message());
    } else if (*loaded) {
      checkpoint = std::move(*loaded);
      if (manifest) {
        if (auto checked = manifest->check_checkpoint(checkpoint); !checked) {
          add_manifest_error(checked.error());
        }
      }
    }
  }

  // The checkpoint's state is moved out here, since nothing reads `checkpoint` afterwards.
  if (state == nullptr) {
    StateMachine replayed =
        replay(checkpoint ? std::move(checkpoint->state_machine) : StateMachine{}, commands);
    check_state(replayed, records, report);
    // `rebuilt` is filled only when the state was rebuilt. When the caller passes a state, it is
    // left untouched.
    if (rebuilt != nullptr) *rebuilt = std::move(replayed);
  } else {
    check_state(*state, records, report);
  }
  // Runs after every check, so each file's dropped count comes last in its list.
  report.finish();
  return report;
}

}  // namespace tessaradb
