#include "engine/engine.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/log.hpp"
#include "engine/capacity.hpp"
#include "engine/checkpoint_records.hpp"
#include "engine/segment_reader.hpp"
#include "storage/frame.hpp"

namespace tessaradb {
namespace {

EngineError wal_error(WalError e) { return EngineError{EngineError::Wal{std::move(e)}}; }
EngineError segment_error(SegmentError e) {
  return EngineError{EngineError::Segment{std::move(e)}};
}
EngineError manifest_error(ManifestError e) {
  return EngineError{EngineError::Manifest{std::move(e)}};
}
EngineError state_error(StateMachineError e) {
  return EngineError{EngineError::StateMachine{std::move(e)}};
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether a stored record holds exactly the bytes `entry` would be written as. Floats compare by
// bit pattern: a record with a NaN importance is identical to itself (operator== would call it
// different and every open would append it again), and -0.0 is not taken for 0.0.
bool identical_record(const MemoryEntry& a, const MemoryEntry& b) {
  if (a.id != b.id || a.namespace_ != b.namespace_ || a.content != b.content ||
      !identical_metadata(a.metadata, b.metadata) || a.created_at != b.created_at ||
      !same_bits(a.importance, b.importance) || a.key != b.key ||
      a.updated_time() != b.updated_time() || !identical_bits(a.embedding, b.embedding)) {
    return false;
  }
  return true;
}

// Replaces the segments directory by one holding exactly the memories of `state`, ascending by
// id, synced. Used when the directory cannot be loaded at all; a crash half-way leaves a partial
// directory that the next open loads and repairs from the same checkpoint.
Result<SegmentStorage, EngineError> rebuild_segments(const std::filesystem::path& segments_dir,
                                                     const StateMachine& state, FileSystem& fs) {
  if (auto removed = fs.remove_all(segments_dir); !removed) {
    return EngineError{EngineError::Io{std::move(removed).error()}};
  }
  auto storage = SegmentStorage::open(segments_dir, fs);
  if (!storage) return segment_error(std::move(storage).error());
  bool failed = false;
  SegmentError failure{SegmentError::EntryNotFound{MemoryId{}}};
  state.memories().for_each([&](std::uint64_t, const StateMachine::EntryPtr& entry) {
    auto written = storage->write_entry(*entry);
    if (written) return true;
    failure = std::move(written).error();
    failed = true;
    return false;
  });
  if (failed) return segment_error(std::move(failure));
  if (auto synced = storage->sync(); !synced) return segment_error(std::move(synced).error());
  return std::move(*storage);
}

// Whether the record the index holds for `entry.id` is exactly `entry` as write_entry would
// store it: same payload length and same checksum as its encoding. The stored checksum was
// verified against the frame's bytes when the index was loaded (or computed when the record was
// written), so equal checksums mean equal bytes unless a 32-bit collision hides a difference.
bool stored_record_matches(const SegmentIndex& index, const MemoryEntry& entry,
                           std::vector<std::byte>& scratch) {
  const auto it = index.find(entry.id);
  if (it == index.end() || it->second.deleted) return false;
  if (kEnvelopeHeaderBytes + encoded_size(entry) != it->second.length) return false;
  return detail::record_checksum(entry, scratch) == it->second.checksum;
}

// Makes the loaded segment storage hold every memory of `state` (a checkpoint's) exactly: a
// memory whose indexed record is missing or differs (segment bytes the checkpoint outlived: a
// power loss took an unsynced segment tail, or the directory was damaged or replaced) is
// appended again, and the appends are synced. Records of memories the state does not hold are
// left for the orphan marking after replay. Costs one encode and checksum per memory and writes
// only what differs, instead of rewriting the whole directory on every open.
//
// Memories that a log entry inserts or deletes are skipped: replay leaves their records right
// (it appends the logged version when the stored one differs, or marks the record deleted), and
// their stored record is usually the newer logged one, which differs from the checkpoint's.
//
// The comparison only reads, so it is split across two threads when there is enough of it; the
// appends keep the state's order.
//
// `refs` (the checkpoint's references) ends up naming the indexed record of every memory
// compared: a memory read from the record its index entry names needs no comparison at all.
Result<void, EngineError> repair_segments_from(
    SegmentStorage& segments, const StateMachine& state,
    const std::vector<std::pair<CommandId, Command>>& log, RecordRefs& refs) {
  std::unordered_set<MemoryId> replayed;
  for (const auto& [position, command] : log) {
    for_each_command(command, [&](const Command& item) {
      if (const auto* insert = std::get_if<InsertMemory>(&item)) {
        replayed.insert(insert->entry.id);
      } else if (const auto* del = std::get_if<DeleteMemory>(&item)) {
        replayed.insert(del->id);
      }
    });
  }
  std::vector<const MemoryEntry*> entries;
  entries.reserve(state.memories().size());
  state.memories().for_each([&](std::uint64_t, const StateMachine::EntryPtr& entry) {
    if (!replayed.contains(entry->id)) entries.push_back(entry.get());
  });
  // 0: read from its indexed record; 1: its indexed record holds the same bytes (the reference
  // moves there); 2: stale, appended again below.
  std::vector<char> stale_flags(entries.size(), 0);
  const auto check = [&](std::size_t begin, std::size_t end) {
    std::vector<std::byte> scratch;
    for (std::size_t i = begin; i < end; ++i) {
      const MemoryId id = entries[i]->id;
      const RecordRef* ref = refs.find(id.value);
      const auto indexed = indexed_record(segments, id);
      if (ref != nullptr && indexed == *ref) continue;
      stale_flags[i] = stored_record_matches(segments.index(), *entries[i], scratch) ? 1 : 2;
    }
  };
  constexpr std::size_t kParallelFrom = 4096;
  const std::size_t half = entries.size() / 2;
  std::thread helper;
  if (entries.size() >= kParallelFrom && std::thread::hardware_concurrency() > 1) {
    try {
      helper = std::thread(check, half, entries.size());
    } catch (const std::system_error&) {
      // No thread to spare: the caller's thread does all of it.
    }
  }
  check(0, helper.joinable() ? half : entries.size());
  if (helper.joinable()) helper.join();

  std::vector<const MemoryEntry*> stale;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (stale_flags[i] == 1) {
      refs.insert_or_assign(entries[i]->id.value, *indexed_record(segments, entries[i]->id));
    }
    if (stale_flags[i] == 2) stale.push_back(entries[i]);
  }
  if (stale.empty()) return {};
  for (const MemoryEntry* entry : stale) {
    if (auto written = segments.write_entry(*entry); !written) {
      return segment_error(std::move(written).error());
    }
    refs.insert_or_assign(entry->id.value, *indexed_record(segments, entry->id));
  }
  if (auto synced = segments.sync(); !synced) return segment_error(std::move(synced).error());
  return {};
}

}  // namespace

std::uint64_t memory_size(const MemoryEntry& entry) {
  std::uint64_t size = entry.namespace_.size() + entry.content.size();
  if (entry.embedding) size += 4 * static_cast<std::uint64_t>(entry.embedding.size());
  for (const auto& [key, value] : entry.metadata) size += key.size() + value.payload_size();
  if (entry.key) size += entry.key->size();
  return size;
}

struct Engine::SyncedPages {
  SyncedPageRelease log;
  SyncedPageRelease segment;
};

Engine::Engine(const DatabaseLayout& layout, WriteAheadLog wal, SegmentStorage segments,
               StateMachine state, std::uint64_t last_applied_id, FileSystem& fs)
    : layout_(layout),
      wal_(std::move(wal)),
      segments_(std::move(segments)),
      state_(std::move(state)),
      last_applied_id_(last_applied_id),
      fs_(&fs),
      synced_pages_(std::make_unique<SyncedPages>()) {}

Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

Result<Engine, EngineError> Engine::open(const DatabaseLayout& layout, FileSystem& fs,
                                         const DecodedEntryHook& on_entry) {
  recover_compaction_state(layout.segments(), fs);
  auto log_exists = fs.exists(layout.log());
  if (!log_exists) return EngineError{EngineError::Io{std::move(log_exists).error()}};
  auto checkpoint_exists = fs.exists(layout.checkpoint());
  if (!checkpoint_exists) {
    return EngineError{EngineError::Io{std::move(checkpoint_exists).error()}};
  }
  // Nothing is read into the state, and nothing changed, before the directory is known to hold
  // this database's files.
  auto manifest = DirectoryManifest::open(layout, fs, *log_exists, *checkpoint_exists);
  if (!manifest) return manifest_error(std::move(manifest).error());

  // The two biggest reads of a reopen are independent: the checkpoint (read and decoded here)
  // and the segment files (read, verified and indexed by the helper thread).
  std::optional<Result<SegmentStorage, SegmentError>> opened;
  std::thread helper;
  if (*log_exists && fs.allows_concurrent_calls() && std::thread::hardware_concurrency() > 1) {
    try {
      helper = std::thread([&] { opened.emplace(SegmentStorage::open(layout.segments(), fs)); });
    } catch (const std::system_error&) {
      // No thread to spare: recover opens the segments after the checkpoint.
    }
  }
  // A checkpoint beside the log (or beside a missing log: lost, or never recreated after the
  // checkpoint's rename) holds the database. Opening without it would start from a state that
  // lacks what the checkpoint covers, and the next checkpoint would overwrite it for good.
  // Its memories are read from the segment records it names; only a record that moved (see
  // segment_record_resolver) waits for the segment index.
  CheckpointRecordReader records(layout.segments(), fs);
  const auto lookup = [&](MemoryId id) -> std::optional<RecordRef> {
    if (helper.joinable()) helper.join();
    if (!opened) opened.emplace(SegmentStorage::open(layout.segments(), fs));
    return *opened ? indexed_record(**opened, id) : std::nullopt;
  };
  auto checkpoint = load_checkpoint(layout.checkpoint(), fs, on_entry,
                                    segment_record_resolver(records, lookup));
  if (helper.joinable()) helper.join();
  if (!checkpoint) {
    // Records of a newer format are refused as such, not taken for records the checkpoint lost.
    if (opened && !*opened && opened->error().is_newer_format()) {
      return segment_error(std::move(*opened).error());
    }
    // A checkpoint of another database fails where it names records this one lacks; that it
    // belongs elsewhere is the better answer.
    if (std::holds_alternative<CheckpointError::Serialization>(checkpoint.error().kind)) {
      if (auto file = checkpoint_record_of_file(layout.checkpoint(), 0, fs)) {
        CheckpointData found;
        found.file_checksum = file->checksum;
        found.file_size = file->size;
        if (auto checked = (*manifest)->check_checkpoint(found); !checked) {
          return manifest_error(std::move(checked).error());
        }
      }
    }
    return EngineError{EngineError::Checkpoint{std::move(checkpoint).error()}};
  }
  if (auto checked = (*manifest)->check_checkpoint(*checkpoint); !checked) {
    return manifest_error(std::move(checked).error());
  }
  const LogIdentity identity = (*manifest)->log_identity();
  auto engine = *checkpoint || *log_exists
                    ? recover(layout, std::move(*checkpoint), std::move(opened), fs, on_entry,
                              identity)
                    : create_new(layout, fs, identity);
  if (!engine) return engine;
  // The manifest goes last: until it is written, a new directory opens as one without it.
  auto header = read_log_identity(layout.log(), fs);
  if (!header) return EngineError{EngineError::Io{std::move(header).error()}};
  if (auto settled = (*manifest)->settle(*header); !settled) {
    return manifest_error(std::move(settled).error());
  }
  engine->manifest_ = std::move(*manifest);
  auto names = fs.list_directory(parent_directory(layout.log()));
  if (!names) return EngineError{EngineError::Io{std::move(names).error()}};
  engine->log_quarantines_ = static_cast<std::uint64_t>(
      std::count_if(names->begin(), names->end(), [&](const std::string& name) {
        return log_quarantine_number(layout.log(), name).has_value();
      }));
  return engine;
}

const DatabaseIdentity& Engine::database_identity() const { return manifest_->database(); }

Result<Engine, EngineError> Engine::create_new(const DatabaseLayout& layout, FileSystem& fs,
                                               const LogIdentity& identity) {
  auto wal = WriteAheadLog::open(layout.log(), fs, identity);
  if (!wal) return wal_error(std::move(wal).error());
  auto segments = SegmentStorage::open(layout.segments(), fs);
  if (!segments) return segment_error(std::move(segments).error());
  return Engine(layout, std::move(*wal), std::move(*segments), StateMachine{}, 0, fs);
}

Result<Engine, EngineError> Engine::recover(
    const DatabaseLayout& layout, std::optional<CheckpointData> checkpoint,
    std::optional<Result<SegmentStorage, SegmentError>> opened, FileSystem& fs,
    const DecodedEntryHook& on_entry, const LogIdentity& identity) {
  // The segments directory is loaded as it stands. With a checkpoint holding copies of its
  // memories, one that cannot be loaded (damage before the last frame of an older file, an
  // unreadable file) is rebuilt from the checkpoint below instead of failing the open. A
  // checkpoint that names records by reference holds no copy: the segment files are the only
  // home of those records, so they are never removed to be rebuilt, and the open fails.
  std::optional<SegmentStorage> segments;
  if (!opened) opened.emplace(SegmentStorage::open(layout.segments(), fs));
  if (*opened) {
    segments.emplace(std::move(**opened));
  } else if (!checkpoint || !checkpoint->refs.empty() || opened->error().is_newer_format()) {
    // Records of a newer format are never rebuilt over either: the directory stays as it is.
    return segment_error(std::move(*opened).error());
  }

  auto log = read_all_tolerant(layout.log(), fs, on_entry);
  if (!log) return wal_error(std::move(log).error());
  if (log->was_truncated && log->cut == WalCut::DamagedFrame) {
    log_notice(LogLevel::Warning, "Cut the log at a damaged frame: " + layout.log().string() +
                                      " now ends at byte " + std::to_string(log->valid_length) +
                                      "; the " + std::to_string(log->discarded_bytes) +
                                      " bytes from offset " + std::to_string(log->valid_length) +
                                      " on are kept in " + log->quarantine.string());
  } else if (log->was_truncated) {
    log_notice(LogLevel::Warning, "Cut a torn frame off the end of the log: " +
                                      layout.log().string() + " now ends at byte " +
                                      std::to_string(log->valid_length) + " (" +
                                      std::to_string(log->discarded_bytes) + " bytes discarded)");
  }

  StateMachine state;
  // Where the record of each memory of `state` is, kept as the state changes below.
  RecordRefs refs;
  std::uint64_t base = 0;
  const std::uint32_t checkpoint_version = checkpoint ? checkpoint->version : 0;
  std::uint32_t log_version = 1;
  for (const auto& entry : log->entries) {
    log_version = std::max(log_version, storage_version_of(entry.second));
  }
  if (checkpoint) {
    state = std::move(checkpoint->state_machine);
    refs = std::move(checkpoint->refs);
    base = checkpoint->last_applied_id;
    if (segments) {
      if (auto repaired = repair_segments_from(*segments, state, log->entries, refs); !repaired) {
        return std::move(repaired).error();
      }
    } else {
      log_notice(LogLevel::Warning, "Rebuilding the segment files of " +
                                        layout.segments().string() + " from the checkpoint: " +
                                        opened->error().message());
      auto rebuilt = rebuild_segments(layout.segments(), state, fs);
      if (!rebuilt) return std::move(rebuilt).error();
      segments.emplace(std::move(*rebuilt));
      refs = RecordRefs{};
      state.memories().for_each([&](std::uint64_t id, const StateMachine::EntryPtr&) {
        refs.insert_or_assign(id, *indexed_record(*segments, MemoryId{id}));
        return true;
      });
    }
  }

  // Replay. Every entry counts as replayed; one the state refuses is skipped whole (segments
  // included). Such an entry is a command the state already reflects: a checkpoint written just
  // before a crash holds the effect of the log entries that the log rewrite would have dropped.
  detail::SegmentRecordReader reader(*segments, fs);
  bool wrote_segments = false;
  // The segment side of one replayed insert or delete: an insert whose stored record differs
  // from the logged entry is appended again, a delete marks the record.
  const auto replay_segments = [&](const Command& item) -> Result<void, EngineError> {
    if (const auto* insert = std::get_if<InsertMemory>(&item)) {
      auto stored = reader.read(insert->entry.id);
      if (!stored || !identical_record(*stored, insert->entry)) {
        auto written = segments->write_entry(insert->entry);
        if (!written) return segment_error(std::move(written).error());
        wrote_segments = true;
      }
      refs.insert_or_assign(insert->entry.id.value, *indexed_record(*segments, insert->entry.id));
    } else if (const auto* del = std::get_if<DeleteMemory>(&item)) {
      segments->mark_deleted(del->id);
      refs.erase(del->id.value);
    }
    return {};
  };
  std::uint64_t replayed = 0;
  // One entry replayed on its own: skipped when the state refuses it (a command the state
  // already reflects), else its segment side and then the state.
  const auto replay_one = [&](Command& item) -> Result<void, EngineError> {
    if (!state.check_command(item)) return {};
    if (auto done = replay_segments(item); !done) return done;
    if (auto* insert = std::get_if<InsertMemory>(&item)) {
      // The entry moves into the state: the log's copy is not read again.
      state.insert_memory(std::move(insert->entry));
      return {};
    }
    if (auto applied = state.apply_command(item); !applied) {
      return state_error(std::move(applied).error());
    }
    return {};
  };
  for (auto& [position, command] : log->entries) {
    ++replayed;
    if (auto* batch = std::get_if<CommandBatch>(&command)) {
      // All or nothing, as when it was written.
      StateMachine next = state;
      if (next.apply_batch(*batch)) {
        for (const Command& item : batch->commands) {
          if (auto replayed_item = replay_segments(item); !replayed_item) {
            return std::move(replayed_item).error();
          }
        }
        state = std::move(next);
        continue;
      }
      // Refused whole, the batch was written before the checkpoint's state and the state holds
      // its effect, perhaps not all of it: an earlier entry replayed over the checkpoint (the
      // insert of a memory this batch deletes) is back in the state. Each command is replayed
      // as a single entry would be, so the batch undoes exactly what the replay redid; skipping
      // it whole would bring deleted memories back.
      for (Command& item : batch->commands) {
        if (auto done = replay_one(item); !done) return std::move(done).error();
      }
      continue;
    }
    if (auto done = replay_one(command); !done) return std::move(done).error();
  }
  log->entries = {};  // replayed: released before the rest of the open

  // Records the state does not hold (written before a crash cut their log entry, or left by a
  // log that was lost) are marked deleted, so compaction counts them as garbage and drops them.
  std::vector<MemoryId> orphans;
  for (const auto& [id, where] : segments->index()) {
    if (!where.deleted && !state.contains(id)) orphans.push_back(id);
  }
  for (MemoryId id : orphans) segments->mark_deleted(id);

  if ((wrote_segments || log->was_truncated) && segments->has_open_segment()) {
    if (auto synced = segments->sync(); !synced) return segment_error(std::move(synced).error());
  }

  auto wal = WriteAheadLog::open(layout.log(), fs, identity);
  if (!wal) return wal_error(std::move(wal).error());
  Engine engine(layout, std::move(*wal), std::move(*segments), std::move(state), base + replayed,
                fs);
  engine.checkpoint_version_ = checkpoint_version;
  engine.log_version_ = log_version;
  engine.refs_ = std::move(refs);
  return engine;
}

std::uint32_t Engine::storage_version() const {
  if (checkpoint_version_ >= kReferenceCheckpointVersion) return kStorageFormatVersion;
  if (checkpoint_version_ >= kChecksummedCheckpointVersion) return 4;
  const bool needs_2 = checkpoint_version_ >= kExtendedCheckpointVersion ||
                       segments_.extended_records() > 0;
  return std::max(log_version_, needs_2 ? 2u : 1u);
}

Result<const MemoryEntry*, EngineError> Engine::find_memory(MemoryId id) const {
  const MemoryEntry* entry = state_.get(id);
  if (entry == nullptr) return state_error(StateMachineError{StateMachineError::MemoryNotFound{id}});
  return entry;
}

Result<void, EngineError> Engine::check_before_logging(const Command& command) const {
  // A delete of an absent memory reports what the segment index would: no such entry.
  if (const auto* del = std::get_if<DeleteMemory>(&command)) {
    if (!state_.contains(del->id))
      return segment_error(SegmentError{SegmentError::EntryNotFound{del->id}});
    return {};
  }
  if (auto checked = state_.check_command(command); !checked) {
    return state_error(std::move(checked).error());
  }
  return {};
}

Result<CommandId, EngineError> Engine::execute_command_unsynced(const Command& command) {
  return execute_unsynced(command, nullptr);
}

Result<CommandId, EngineError> Engine::execute_command_taking_content(Command& command) {
  auto* insert = std::get_if<InsertMemory>(&command);
  return execute_unsynced(command, insert ? &insert->entry : nullptr);
}

Result<CommandId, EngineError> Engine::execute_unsynced(const Command& command,
                                                        MemoryEntry* content_from) {
  if (wal_reopen_failure_) return wal_error(*wal_reopen_failure_);
  if (const auto* batch = std::get_if<CommandBatch>(&command)) {
    return execute_batch_unsynced(command, *batch);
  }
  if (auto checked = check_before_logging(command); !checked) return std::move(checked).error();

  // The memory a write replaces or removes, for the capacity totals.
  StateMachine::EntryPtr before;
  if (capacity_) {
    if (const auto* insert = std::get_if<InsertMemory>(&command)) {
      before = state_.get_shared(insert->entry.id);
    } else if (const auto* del = std::get_if<DeleteMemory>(&command)) {
      before = state_.get_shared(del->id);
    }
  }

  auto position = log_with_records(command);
  if (!position) return std::move(position).error();

  if (content_from != nullptr) {
    // Checked before logging like any insert; the state takes the content over instead of
    // copying it (every other field is copied, which is cheap: the embedding is shared).
    std::string content = std::exchange(content_from->content, std::string());
    MemoryEntry entry = *content_from;
    entry.content = std::move(content);
    state_.insert_memory(std::move(entry));
  } else if (auto applied = state_.apply_command(command); !applied) {
    return state_error(std::move(applied).error());
  }

  if (capacity_) {
    if (const auto* insert = std::get_if<InsertMemory>(&command)) {
      capacity_->on_insert(before.get(), *state_.get(insert->entry.id));
    } else if (std::holds_alternative<DeleteMemory>(command)) {
      capacity_->on_delete(*before);
    }
  }

  last_applied_id_ = *position;
  return *position;
}

Result<CommandId, EngineError> Engine::log_with_records(const Command& command) {
  // A record too large for a log frame is refused as the log would refuse it, before any write.
  if (auto fits = check_frame_payload(kEnvelopeHeaderBytes + encoded_size(command)); !fits) {
    return wal_error(WalError{WalError::Serialization{std::move(fits).error()}});
  }
  // The records go to the segments first and the log append commits the command: a call that
  // fails before or at the append leaves nothing that an open would take for part of the state.
  // A record without its log entry is an orphan: the open marks every record the replayed state
  // does not hold as deleted, and one that shadows an earlier record of its memory differs from
  // the logged version, which the replay (or the repair from a checkpoint) appends again.
  // Writing the log first instead would leave a failed call's entry behind, to be replayed as a
  // success at the next open. While the database stays open, the index entries the writes
  // replaced are put back, so compaction never takes an orphan for a live record.
  struct Written {
    MemoryId id;
    std::optional<SegmentIndexEntry> before;
    SegmentIndexEntry after;
  };
  std::vector<Written> written;
  std::optional<SegmentError> failure;
  if (const auto* batch = std::get_if<CommandBatch>(&command)) {
    // A batch's records go out together, in a few large appends.
    std::vector<const MemoryEntry*> entries;
    entries.reserve(batch->commands.size());
    for_each_command(command, [&](const Command& item) {
      if (const auto* insert = std::get_if<InsertMemory>(&item)) {
        entries.push_back(&insert->entry);
        written.push_back(Written{insert->entry.id, segments_.index_entry(insert->entry.id), {}});
      }
    });
    // An id written twice finds its first record's entry before the batch, not that record: the
    // undo below runs backwards, so it still ends with the entry from before the batch.
    std::vector<SegmentIndexEntry> placed;
    if (auto stored = segments_.write_entries(entries, placed); !stored) {
      failure = std::move(stored).error();
    }
    written.erase(written.begin() + static_cast<std::ptrdiff_t>(placed.size()), written.end());
    for (std::size_t i = 0; i < placed.size(); ++i) written[i].after = placed[i];
  } else {
    for_each_command(command, [&](const Command& item) {
      const auto* insert = std::get_if<InsertMemory>(&item);
      if (failure || insert == nullptr) return;
      auto before = segments_.index_entry(insert->entry.id);
      if (auto stored = segments_.write_entry(insert->entry); !stored) {
        failure = std::move(stored).error();
        return;
      }
      written.push_back(Written{insert->entry.id, std::move(before),
                                *segments_.index_entry(insert->entry.id)});
    });
  }
  const auto undo = [&] {
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
      segments_.set_index_entry(it->id, it->before);
    }
  };
  if (failure) {
    undo();
    return segment_error(std::move(*failure));
  }
  auto position = wal_.append(command);
  if (!position) {
    undo();
    return wal_error(std::move(position).error());
  }
  log_version_ = std::max(log_version_, storage_version_of(command));

  // Logged: the index follows the commands in order, so a memory a batch deletes and inserts
  // again ends up live, and one it inserts and then deletes ends up marked.
  std::size_t next = 0;
  for_each_command(command, [&](const Command& item) {
    if (std::holds_alternative<InsertMemory>(item)) {
      const SegmentIndexEntry& after = written[next].after;
      segments_.set_index_entry(written[next].id, after);
      refs_.insert_or_assign(written[next].id.value,
                             RecordRef{after.offset, after.segment, after.length, after.checksum});
      ++next;
    } else if (const auto* del = std::get_if<DeleteMemory>(&item)) {
      // The state holds the memory (checked before); its record is indexed unless an earlier
      // failure kept it from disk, in which case there is nothing to mark.
      segments_.mark_deleted(del->id);
      refs_.erase(del->id.value);
    }
  });
  return *position;
}

Result<CommandId, EngineError> Engine::execute_batch_unsynced(const Command& command,
                                                             const CommandBatch& batch) {
  // The whole batch is applied to a copy of the state first (O(1) to take, sharing everything),
  // so every refusal comes before the log is touched; the copy becomes the state at the end.
  // For the capacity totals, each command's memory before and after it.
  StateMachine next = state_;
  std::vector<std::pair<StateMachine::EntryPtr, StateMachine::EntryPtr>> changed;
  if (capacity_) changed.reserve(batch.commands.size());
  for (const Command& item : batch.commands) {
    if (std::holds_alternative<CommandBatch>(item)) {
      return wal_error(WalError{WalError::Serialization{
          SerializationError{"a command batch inside a command batch"}}});
    }
    std::optional<MemoryId> touched;
    if (const auto* insert = std::get_if<InsertMemory>(&item)) touched = insert->entry.id;
    if (const auto* del = std::get_if<DeleteMemory>(&item)) {
      // An absent memory is refused as a lone delete is (check_before_logging).
      if (!next.contains(del->id)) {
        return segment_error(SegmentError{SegmentError::EntryNotFound{del->id}});
      }
      touched = del->id;
    }
    StateMachine::EntryPtr before = capacity_ && touched ? next.get_shared(*touched) : nullptr;
    if (auto applied = next.apply_command(item); !applied) {
      return state_error(std::move(applied).error());
    }
    if (capacity_ && touched) changed.emplace_back(std::move(before), next.get_shared(*touched));
  }

  auto position = log_with_records(command);
  if (!position) return std::move(position).error();
  state_ = std::move(next);

  for (const auto& [before, after] : changed) {
    if (after) {
      capacity_->on_insert(before.get(), *after);
    } else {
      capacity_->on_delete(*before);
    }
  }
  last_applied_id_ = *position;
  return *position;
}

Result<void, EngineError> Engine::reopen_wal() {
  const std::filesystem::path path = wal_.path();
  auto reopened = WriteAheadLog::open(path, *fs_, manifest_->log_identity());
  if (!reopened) {
    wal_reopen_failure_ = reopened.error();
    return wal_error(std::move(reopened).error());
  }
  wal_ = std::move(*reopened);
  wal_reopen_failure_.reset();
  // A rewrite that kept no entry leaves no record of a newer kind in the log. One that kept
  // entries (appended while a checkpoint was saved) may hold some, so the mark stays.
  if (wal_.entry_count() == 0) log_version_ = 1;
  return {};
}

Result<void, EngineError> Engine::sync_wal() {
  if (wal_reopen_failure_) return wal_error(*wal_reopen_failure_);
  if (auto flushed = wal_.flush(); !flushed) return wal_error(std::move(flushed).error());
  if (auto synced = wal_.sync(); !synced) return wal_error(std::move(synced).error());
  return {};
}

Result<void, EngineError> Engine::sync_segments() {
  if (auto flushed = segments_.flush(); !flushed) return segment_error(std::move(flushed).error());
  if (auto synced = segments_.sync(); !synced) return segment_error(std::move(synced).error());
  return {};
}

Result<void, EngineError> Engine::sync_all() {
  if (auto synced = sync_wal(); !synced) return synced;
  return sync_segments();
}

struct Engine::SyncHandle::Target {
  std::unique_ptr<WritableFile> file;
  std::filesystem::path path;
  SyncedPageRelease* pages;  // the engine's, for this kind of file
  bool is_log;
};

Engine::SyncHandle::SyncHandle() = default;
Engine::SyncHandle::SyncHandle(SyncHandle&&) noexcept = default;
Engine::SyncHandle& Engine::SyncHandle::operator=(SyncHandle&&) noexcept = default;
Engine::SyncHandle::~SyncHandle() = default;

Result<void, EngineError> Engine::SyncHandle::sync() {
  for (Target& target : targets_) {
    // Every byte below this size was written before the sync starts, so the sync covers it.
    const auto size = target.file->size();
    auto synced = target.file->sync();
    if (!synced) {
      if (target.is_log) return wal_error(WalError{WalError::Io{std::move(synced).error()}});
      return segment_error(SegmentError{SegmentError::Io{std::move(synced).error()}});
    }
    if (size) target.pages->after_sync(*target.file, target.path, *size);
  }
  return {};
}

Result<Engine::SyncHandle, EngineError> Engine::begin_sync() {
  SyncHandle handle;
  auto add = [&](const std::filesystem::path& path, SyncedPageRelease& pages, bool is_log) {
    auto file = fs_->open_writable(path, WriteMode::Existing);
    if (!file) return false;
    handle.targets_.push_back(SyncHandle::Target{std::move(*file), path, &pages, is_log});
    return true;
  };
  const bool opened =
      add(wal_.path(), synced_pages_->log, true) &&
      (!segments_.has_open_segment() ||
       add(segments_.segment_path(segments_.current_segment()), synced_pages_->segment, false));
  if (opened) return handle;
  // Without descriptors of its own, the sync goes through the engine's files, under the lock.
  if (auto synced = sync_all(); !synced) return std::move(synced).error();
  return SyncHandle{};
}

Result<std::uint32_t, CheckpointError> Engine::save_checkpoint(
    const StateMachine& state, const RecordRefs& refs, std::uint64_t last_applied_id) const {
  DirectoryManifest& manifest = *manifest_;
  auto saved = tessaradb::save_checkpoint(
      layout_.checkpoint(), state, &refs, last_applied_id, *fs_,
      [&](const CheckpointRecord& record) { return manifest.before_checkpoint_replace(record); });
  if (!saved) return std::move(saved).error();
  manifest.checkpoint_replaced(*saved);
  return kNewestCheckpointVersion;
}

Result<void, EngineError> Engine::cut_log_through(CommandId last) {
  // A log whose write failed has a tail nobody can vouch for and must not be rewritten.
  if (const auto& failure = wal_.failure()) return wal_error(WalError{WalError::Io{*failure}});
  auto identity = manifest_->prepare_log_rewrite();
  if (!identity) return manifest_error(std::move(identity).error());
  if (auto cut = truncate_prefix(wal_.path(), last, *fs_, *identity); !cut) {
    return EngineError{EngineError::LogRewrite{std::move(cut).error()}};
  }
  if (auto recorded = manifest_->log_rewritten(*identity); !recorded) {
    log_notice(LogLevel::Warning, "The manifest still lists log generation " +
                                      std::to_string(identity->generation) +
                                      " as pending: " + recorded.error().message());
  }
  return reopen_wal();
}

Result<CapacityResult, EngineError> Engine::enforce_capacity_with_sync(const CapacityLimits& limits,
                                                                       bool sync_now) {
  if (!capacity_) capacity_ = std::make_unique<detail::CapacityTracker>(state_);
  const auto exceeded = [&] {
    return (limits.max_entries && capacity_->entries() > *limits.max_entries) ||
           (limits.max_bytes && capacity_->bytes() > *limits.max_bytes);
  };

  CapacityResult result;
  result.entries_before = capacity_->entries();
  result.bytes_before = capacity_->bytes();
  while (exceeded()) {
    // A limit can only be exceeded while at least one memory exists.
    const MemoryId victim = *capacity_->first();
    auto deleted = execute_command_unsynced(DeleteMemory{victim});
    if (!deleted) return std::move(deleted).error();
    if (sync_now) {
      if (auto synced = sync_all(); !synced) return std::move(synced).error();
    }
    result.evicted.push_back(victim);
  }
  result.entries_after = capacity_->entries();
  result.bytes_after = capacity_->bytes();
  return result;
}

}  // namespace tessaradb
