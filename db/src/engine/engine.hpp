#pragma once

// Engine: one durable unit of write-ahead log, segment storage and in-memory state.
//
// An insert's record goes to a segment file first, then the command to the log, which commits
// it, then to the state: a command whose write fails leaves no log entry, so an open never brings
// back a call that reported failure. Opening a database rebuilds the
// state from the log alone, or from a checkpoint plus the log, after finishing or rolling back
// an interrupted compaction.
//
// Durability is the engine's: it syncs the log and the current segment (sync_all, or a
// SyncHandle that a background thread uses without the writer lock), saves checkpoints
// (save_checkpoint) and cuts the log they cover (cut_log_through). It never syncs on its own
// during normal execution: the store decides when, by its sync and checkpoint policies, and
// serialises every call under its writer lock.
//
// Maintenance: enforce_capacity_with_sync evicts the oldest memories while a capacity limit is
// exceeded, each eviction an ordinary logged delete; compact_segments rewrites the live records
// into a fresh segments directory and swaps it in with two renames.
//
// Thread-safety: none. The store calls every operation with its writer lock held; read
// snapshots copy the state (an O(1) copy) and never touch the engine.
//
// Every file operation goes through the FileSystem given at open, which must outlive the engine.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/command.hpp"
#include "core/memory_entry.hpp"
#include "core/result.hpp"
#include "core/state_machine.hpp"
#include "engine/directory_manifest.hpp"
#include "engine/engine_error.hpp"
#include "io/layout.hpp"
#include "storage/checkpoint.hpp"
#include "io/file.hpp"
#include "storage/segment.hpp"
#include "storage/serialization.hpp"
#include "storage/wal.hpp"

namespace tessaradb {

namespace detail {
class CapacityTracker;
}

// Capacity limits; an absent limit is not enforced. A limit is exceeded when the measure is
// strictly greater than it, so a database exactly at a limit evicts nothing.
struct CapacityLimits {
  std::optional<std::uint64_t> max_entries;  // number of memories
  std::optional<std::uint64_t> max_bytes;    // sum of memory_size over all memories

  bool any() const { return max_entries.has_value() || max_bytes.has_value(); }
};

// What enforce_capacity_with_sync did.
struct CapacityResult {
  std::vector<MemoryId> evicted;  // in eviction order
  std::uint64_t entries_before = 0;
  std::uint64_t entries_after = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
};

// What compact_segments did.
struct CompactionResult {
  std::vector<std::uint32_t> compacted_segments;  // the segments that qualified, ascending
  std::uint64_t records_written = 0;              // live records rewritten (0 when none qualified)
};

// The payload size of one memory, the measure of max_bytes: bytes of namespace + bytes of
// content + 4 x the number of embedding values (0 without an embedding) + for each metadata pair
// the bytes of key and value (a typed value counts MetadataValue::payload_size) + the bytes of
// the memory's key, if it has one. Not the size of the encoded record. A memory with namespace
// "default", 10 content bytes, a 4-value embedding and metadata {"k": "vv"} measures 36.
std::uint64_t memory_size(const MemoryEntry& entry);

class Engine {
 public:
  // Opens the database of `layout` whatever it holds:
  //   1. recover_compaction_state(layout.segments());
  //   2. loads the checkpoint (layout.checkpoint(); none when absent, any other failure is
  //      Checkpoint), reading the memories it names by reference from their segment records
  //      (segment_record_resolver: a record not where it was named is looked up by id; one
  //      found nowhere fails the open as Checkpoint). When the log exists and the file system
  //      allows concurrent calls, the segment files are read, verified and indexed on a second
  //      thread meanwhile;
  //   3. with a checkpoint, or with a log (whether or not the other exists: a checkpoint's state
  //      is never replaced by an empty one that a later checkpoint would save over it), recovers:
  //      a. the segment storage is opened (failure: Segment, except with a checkpoint, see c);
  //      b. the log is read tolerantly, cutting a torn or damaged tail (failure: Wal);
  //      c. with a checkpoint: starts from its state and its last_applied_id. Every memory of
  //         the checkpoint whose indexed record is missing or differs from it (compared by
  //         payload length and checksum) is appended again and the appends synced; nothing is
  //         rewritten when the segments already hold the checkpoint's records. Only when the
  //         segments directory cannot be loaded, and the checkpoint holds every memory whole
  //         (names none by reference), is it rebuilt from the checkpoint (removed, recreated,
  //         every memory written in ascending id order, then synced; failures: Io for the
  //         removal, Segment otherwise); otherwise the open fails with Segment. The record
  //         references of the state start as the checkpoint's and follow the repair and the
  //         replay. Without a checkpoint: an empty state and base 0;
  //      d. replays every log entry in order. An insert whose stored record is identical to the
  //         entry writes nothing; a missing, unreadable or different one is appended. A delete
  //         sets the segment index's deleted mark when the id is indexed. An entry the state
  //         refuses (possible after a crash between writing a checkpoint and rewriting the log)
  //         is skipped and still counts as replayed, so it never blocks an open. Each segment
  //         file is opened once for the whole replay;
  //      e. syncs the current segment when replay wrote to it or the log was cut;
  //      f. opens the log for appending (creating an empty one when missing): the next
  //         CommandId is the number of entries in the file.
  //      last_applied_id = the checkpoint's last_applied_id (or 0) + the number of entries
  //      replayed. Records of memories the final state does not hold are marked deleted, for
  //      compaction;
  //   4. otherwise (a new database) creates the log empty, opens the segment storage (indexing
  //      any segment files already present and starting a new current segment) and starts from
  //      an empty state with last_applied_id 0.
  // The directory is checked against its manifest first (DirectoryManifest::open, before any file
  // is read into the state or changed; the checkpoint's checksum as soon as it is loaded): a
  // missing log or checkpoint, or one that belongs to another database, is Manifest naming the
  // file. A new database's log starts with its identity header and its manifest is written
  // before open returns; a directory without a manifest gains one.
  // A cut at a damaged log frame keeps the cut bytes in a quarantine file beside the log and
  // logs a warning with the offset, the length and the file (see read_all_tolerant).
  // A failure aborts the open; files already changed stay changed (a cut log tail, a rebuilt
  // segments directory, records appended during repair or replay), all of them consistent with
  // the log and the checkpoint. Whether the log exists is asked first; failing to tell is Io.
  // `on_entry`, when set, sees each memory decoded from the checkpoint, then the entry of each
  // insert read from the log, in that order and before any of them enters the state (see
  // DecodedEntryHook), on the calling thread. Inserts the replay skips or later commands undo are
  // seen too. `fs` must outlive the engine.
  static Result<Engine, EngineError> open(const DatabaseLayout& layout,
                                          FileSystem& fs = default_file_system(),
                                          const DecodedEntryHook& on_entry = {});

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Executes one command and returns its CommandId (its position in the log file).
  //
  // A command the state would refuse is refused before it reaches the log, consumes no
  // CommandId and changes nothing: a delete of an absent memory fails with Segment (entry not
  // found: "Segment error: Entry not found: MemoryId(9)"), an edge with a missing endpoint or
  // across namespaces with StateMachine. Otherwise:
  //   1. an insert writes its record to the current segment (failure: Segment; nothing is
  //      logged, the record's bytes stay in the file as an orphan no open takes for a memory);
  //   2. the command is appended to the log (failure: Wal; the records written in 1 stay
  //      orphans, the segment index is as it was); a delete then sets the record's deleted mark;
  //   3. the command is applied to the state;
  //   4. last_applied_id becomes the CommandId.
  // Nothing is synced: the bytes are handed to the kernel (they survive a process crash, not a
  // power loss) until the store calls sync_wal / sync_segments.
  //
  // A CommandBatch is executed all or nothing: its commands are checked in order, each against
  // the state the ones before it leave (a delete of a memory an earlier command of the batch
  // inserted succeeds; a second insert of a key is DuplicateKey), with the same refusals as
  // alone and nothing logged when one is refused. Then its inserts' records are written, the batch
  // is appended as one log entry with one CommandId (a failure of either leaves no log entry),
  // the segment index follows its inserts and deletes in order, and the state takes all of it
  // at once. A batch inside a batch is refused (Wal, Serialization).
  Result<CommandId, EngineError> execute_command_unsynced(const Command& command);

  // execute_command_unsynced, except that the content of a lone insert moves into the state
  // instead of being copied: after a success the command's entry holds an empty content and
  // every other field as before (after a failure, all of it). So a memory's content is held
  // once, however large.
  Result<CommandId, EngineError> execute_command_taking_content(Command& command);

  // Reopens the log file at its path for appending (creating it when missing) and recounts its
  // entries; the store calls it after rewriting the log with truncate_prefix. On failure (Wal)
  // the engine refuses every later command and log sync with that error until a reopen
  // succeeds: the previous writer would write into the replaced file, where nothing survives.
  Result<void, EngineError> reopen_wal();

  // Makes every log append so far survive a power loss (fsync). Failure: Wal with the I/O error;
  // a failed log refuses every later append and sync until the database is reopened.
  Result<void, EngineError> sync_wal();

  // Syncs the current segment file when one is open; succeeds without one. Failure: Segment
  // with the I/O error, sticky like the log's.
  Result<void, EngineError> sync_segments();

  // sync_wal, then sync_segments: what a strict write and a flush do.
  Result<void, EngineError> sync_all();

  // A sync of the engine's files that runs without the engine, so without the caller's writer
  // lock. begin_sync makes it under the lock, with descriptors of its own on the log and the
  // open segment as they stood then; syncing those makes every byte the engine had written to
  // the files by then survive a power loss (fsync is per file, not per descriptor). A file
  // replaced meanwhile (a log cut, a compaction) is covered by what replaced it. After each
  // successful sync the synced bytes are released from the page cache (SyncedPageRelease,
  // through state the engine keeps for its handles). Move-only; one handle at a time per
  // engine, used on one thread; the engine must outlive it.
  class SyncHandle {
   public:
    SyncHandle(SyncHandle&&) noexcept;
    SyncHandle& operator=(SyncHandle&&) noexcept;
    ~SyncHandle();

    // Syncs the log, then the open segment, stopping at the first failure: Wal or Segment with
    // the I/O error. The engine's files are not marked failed by it: the caller records the
    // failure and stops writing.
    Result<void, EngineError> sync();

   private:
    friend class Engine;
    struct Target;
    SyncHandle();
    std::vector<Target> targets_;
  };

  // Under the writer lock: a SyncHandle on the log and the open segment (the log alone when no
  // segment is open). When a descriptor cannot be opened, syncs through the engine's own files
  // at once instead (sync_all, under the caller's lock) and returns a handle with nothing left
  // to sync, or that sync's failure.
  Result<SyncHandle, EngineError> begin_sync();

  // Saves a checkpoint of `state` with `last_applied_id` into the layout's checkpoint file (a
  // durable rewrite; on failure the previous checkpoint stays) and returns the checkpoint
  // version it wrote, for note_checkpoint_saved. Each memory `refs` names (record_refs() taken
  // with `state`) is saved as that reference, not a copy: those segment records must be durable
  // before the call (sync_segments, or a SyncHandle begun with the snapshot). The manifest
  // records the new checkpoint as pending before the file is replaced (its failure fails the
  // save, as Io). Reads only what open fixed (the layout and the file system), so it may run
  // without the writer lock while another thread writes; the caller keeps two saves from
  // running at once.
  Result<std::uint32_t, CheckpointError> save_checkpoint(const StateMachine& state,
                                                         const RecordRefs& refs,
                                                         std::uint64_t last_applied_id) const;

  // Cuts the log through entry `last`: the entries up to and including it leave the file, the
  // rest are renumbered from 0 (a durable rewrite under the log's next identity header, which
  // the manifest records as pending before and as current after), and the log is reopened for
  // appending. A failure to record the new generation as current only logs a warning: the
  // manifest still lists it as pending, which an open accepts.
  // Failures: a log whose write or sync has failed is refused with Wal (its I/O error) and
  // nothing is written; a failed rewrite is LogRewrite and leaves the log as it was; a failed
  // reopen is Wal, and the engine then refuses writes until reopen_wal succeeds.
  Result<void, EngineError> cut_log_through(CommandId last);

  // Evicts memories while a limit is exceeded, oldest first: ordered by created_at, then by
  // importance (least important first; NaN importances come before every number), then by id.
  // Each eviction is a DeleteMemory through execute_command_unsynced; with `sync_now` the log and
  // the current segment are synced after each one (failures: Wal, Segment). The first failure is
  // returned at once; evictions already done stay done. Limits are strict: a measure equal to
  // its limit evicts nothing.
  //
  // Cost: the running count, byte total and ordered eviction candidates are kept up to date by
  // every command once capacity has been enforced for the first time (that first call builds
  // them in O(n log n)); afterwards a call costs O(log n) per eviction plus O(1), never a pass
  // over the state.
  Result<CapacityResult, EngineError> enforce_capacity_with_sync(const CapacityLimits& limits,
                                                                 bool sync_now);

  // Rewrites the live records into a fresh segments directory and swaps it in:
  //   1. the current segment is synced and closed (failure: Segment);
  //   2. qualifying segments are those below the current one whose index entries are more than
  //      20% deleted. With none, the storage is reopened over the same directory (a new current
  //      segment; the deletion marks are kept, so they still count towards a later compaction)
  //      and an empty result is returned;
  //   3. otherwise every live record (read and verified once, one handle per segment file) is
  //      written in ascending id order into "<name>.compact.<stamp>" beside the segments
  //      directory, which is synced; then segments -> "<name>.backup.<stamp>", the rewrite ->
  //      segments, the parent directory synced, the backup removed, and the storage reopened
  //      over the rewritten directory.
  // Failures of step 3 are Compaction (I/O or segment failure), except the final reopen
  // (Segment). After a failure the storage keeps its index and reopens its current segment on the
  // next insert; the directories on disk are repaired by recover_compaction_state at the next
  // open. The state does not change. Cost: reads and writes every live record once.
  Result<CompactionResult, EngineError> compact_segments();

  // Finishes or rolls back an interrupted compaction of `segments_dir`. Only directories beside
  // it named exactly "<name>.backup.<digits>" and "<name>.compact.<digits>" are touched (name:
  // the segments directory's own name). When `segments_dir` does not exist and backups do, the
  // newest backup (largest stamp) is renamed back to it. Every other backup and every rewrite
  // directory is then removed, and the parent directory synced. Never fails: problems are
  // ignored, and the open that follows reports what it cannot read.
  static void recover_compaction_state(const std::filesystem::path& segments_dir,
                                       FileSystem& fs = default_file_system());

  // The authoritative state. Valid until the next command; copy it (O(1)) to keep it.
  const StateMachine& state_machine() const { return state_; }
  // Where the segment record of each memory of the state is: every memory whose record is known
  // to hold exactly what the state holds (all of them, short of a replay that skipped a command).
  // Copy it (O(1)) together with the state to checkpoint that state.
  const RecordRefs& record_refs() const { return refs_; }
  // The memory `id` of the state, or the refusal a command naming an absent memory gets
  // (StateMachine: "State machine error: Memory not found: MemoryId(<id>)"), for callers that
  // check before they build a command. The pointer is valid until the next command.
  Result<const MemoryEntry*, EngineError> find_memory(MemoryId id) const;
  // StateMachine::share_embedding on the engine's state: lets the store swap a memory's floats
  // for the identical ones its vector index holds. Changes nothing observable.
  bool share_embedding(MemoryId id, Embedding embedding) {
    return state_.share_embedding(id, std::move(embedding));
  }

  // 0 for a new database; after an open, the checkpoint's last_applied_id (or 0) plus the number
  // of log entries replayed; after each executed command, that command's CommandId. The store
  // saves it in checkpoints and passes it to truncate_prefix.
  std::uint64_t last_applied_id() const { return last_applied_id_; }

  // The id high-water mark of the state (StateMachine::id_high_water): every memory id ever
  // stored in this database is at most this, across reopens (a checkpoint keeps it; a directory
  // whose checkpoint predates it continues from its largest id).
  std::uint64_t id_high_water() const { return state_.id_high_water(); }

  // The storage format version (storage/serialization.hpp) that the database's files need: 5
  // while the checkpoint on disk is version 4; 4 while it is version 3; else 3 while the log
  // holds a batch (tag 6); else 2
  // while the checkpoint on disk is version 2, the
  // segment files hold a record in the extended layout, or the log holds a command of tag 4 or
  // 5; otherwise 1. A log rewritten empty holds no command; one rewritten with entries kept is
  // assumed to hold what it held until it is next rewritten empty. O(1).
  std::uint32_t storage_version() const;
  // Tells the engine which checkpoint version is now on disk (the store saves checkpoints).
  void note_checkpoint_saved(std::uint32_t version) { checkpoint_version_ = version; }

  // The log and the segment storage, for reading their counters and failures (the store reports
  // wal().entry_count() as the log length). Writes go through the operations above.
  const WriteAheadLog& wal() const { return wal_; }
  const SegmentStorage& segments() const { return segments_; }

  // The number of quarantine files beside the log (log_quarantine_for): found at open, plus
  // those recovery wrote.
  std::uint64_t log_quarantines() const { return log_quarantines_; }
  // The identity of the database, as its manifest records it.
  const DatabaseIdentity& database_identity() const;

 private:
  Engine(const DatabaseLayout& layout, WriteAheadLog wal, SegmentStorage segments,
         StateMachine state, std::uint64_t last_applied_id, FileSystem& fs);

  // Step 3 of open, after recover_compaction_state. `opened` is the segment storage already
  // opened over layout.segments() (or the failure of that open); none opens it here. `on_entry`
  // sees the entry of each log insert as the log is read.
  // `identity` is the header a log created or found empty receives.
  static Result<Engine, EngineError> recover(
      const DatabaseLayout& layout, std::optional<CheckpointData> checkpoint,
      std::optional<Result<SegmentStorage, SegmentError>> opened, FileSystem& fs,
      const DecodedEntryHook& on_entry, const LogIdentity& identity);
  // Step 4 of open: a new database.
  static Result<Engine, EngineError> create_new(const DatabaseLayout& layout, FileSystem& fs,
                                                const LogIdentity& identity);
  Result<void, EngineError> check_before_logging(const Command& command) const;
  // Both execute_command_* of a command other than a batch; `content_from`, when set, is the
  // entry of `command` whose content the state takes.
  Result<CommandId, EngineError> execute_unsynced(const Command& command,
                                                  MemoryEntry* content_from);
  // execute_command_unsynced for `command`, which holds `batch`.
  Result<CommandId, EngineError> execute_batch_unsynced(const Command& command,
                                                        const CommandBatch& batch);
  // Writes the records of `command`'s inserts to the segments, then appends `command` to the
  // log, then indexes the records and marks its deletes, in command order. A failed write or
  // append leaves the segment index as it was (Segment or Wal).
  Result<CommandId, EngineError> log_with_records(const Command& command);
  void track(const Command& command);

  DatabaseLayout layout_;
  WriteAheadLog wal_;
  SegmentStorage segments_;
  StateMachine state_;
  std::uint64_t last_applied_id_ = 0;
  FileSystem* fs_;
  // The page-cache release of the log and of the segments, used by SyncHandle::sync only (one
  // handle at a time), never under the writer lock. Held by pointer so that handles keep
  // pointing at it when the engine moves.
  struct SyncedPages;
  std::unique_ptr<SyncedPages> synced_pages_;
  // Set when reopen_wal failed: the log writer points at a replaced file.
  std::optional<WalError> wal_reopen_failure_;
  // Running totals and eviction order; built by the first capacity enforcement.
  std::unique_ptr<detail::CapacityTracker> capacity_;
  // See storage_version: the checkpoint file's version (0 when none) and the newest storage
  // format a command the log may hold needs (1 for an empty log).
  std::uint32_t checkpoint_version_ = 0;
  std::uint32_t log_version_ = 1;
  // The manifest's keeper; its own lock guards it (save_checkpoint runs without the writer lock).
  std::unique_ptr<DirectoryManifest> manifest_;
  std::uint64_t log_quarantines_ = 0;
  // See record_refs; follows every logged insert and delete, replay and compaction.
  RecordRefs refs_;
};

}  // namespace tessaradb
