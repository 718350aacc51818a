#pragma once

// TessaraDBStore: the concurrency layer between the facade and the engine.
//
// Writes are serialised behind one writer lock. Each successful write keeps the vector index in
// step with the state machine and then publishes an immutable ReadSnapshot (the state machine
// and the index layer as they stand after the write) through an atomically replaceable shared
// pointer. Reads load that pointer once and work on the snapshot alone: they never take the
// writer lock and never wait for a writer, not even one that is syncing to disk.
//
// Publishing costs what the write changed, not the size of the database: the state machine and
// the vector index are structurally shared, so a snapshot is a handful of reference counts.
//
// Durability follows the sync policy: Strict syncs the log and the open segment file before a
// write returns; Batch and Async leave that to a sync thread (every append is still handed to
// the kernel before the write returns, so a process crash loses nothing acknowledged; only a
// power loss can lose the last unsynced window). A Periodic checkpoint policy adds a checkpoint
// thread that saves the state and rewrites the log without the commands the checkpoint covers.
//
// Failed I/O is final for the handle: after a write or sync of the log or of a segment file has
// failed (in a write, in flush or in the sync thread), every later write, flush, checkpoint and
// compaction fails with RefusedAfterFailure, which says that the database must be reopened and
// wraps that first failure, because the kernel may have dropped data that no later success
// could vouch for. Reads keep working.
//
// Lock order (the only place it is written down):
//   1. writer_mutex_       the writer lock: writes, flush, checkpoints, compaction, log rewrite;
//   2. checkpoint_file_mutex_   serialises saves of the checkpoint file;
//   3. a runtime mutex (sync_runtime_.mutex or checkpoint_runtime_.mutex): leaf locks;
//   4. the snapshot holder's mutex: a leaf held only to copy or swap one pointer.
// A thread holding a lock may take only locks further down the list. The background threads
// release their runtime mutex before they take the writer lock. The HNSW backend's own mutex
// and the query layer's locks are taken inside index and query calls and never call back here.
//
// Notices (core/log.hpp, nothing is printed): the HNSW load at open (Info, or Warning when the
// file is rebuilt), and the background failures (sync thread, checkpoint thread, HNSW save) as
// Warnings, one notice each.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/command.hpp"
#include "core/memory_entry.hpp"
#include "core/memory_update.hpp"
#include "core/result.hpp"
#include "core/state_machine.hpp"
#include "engine/engine.hpp"
#include "index/combined.hpp"
#include "index/errors.hpp"
#include "io/file.hpp"
#include "io/layout.hpp"
#include "io/pinned_files.hpp"
#include "query/executor.hpp"
#include "query/hybrid.hpp"
#include "store/policies.hpp"
#include "store/store_error.hpp"
#include "store/text_source.hpp"

namespace tessaradb {

struct VerifyReport;  // engine/verify.hpp

// What readers see: the state machine and the index layer as one write left them. Never changes
// once published; shared by reference count between the store and every reader that loaded it,
// and freed with the last reference. The HNSW graph (when there is one) is shared by the writer
// and every snapshot.
struct ReadSnapshot {
  IndexLayer indexes;
  StateMachine state_machine;
  // The BM25 index of the state's contents (text.index_for(state_machine)).
  TextSource text;
};

// Everything the writer lock protects.
struct WriteState {
  IndexLayer indexes;
  Engine engine;
  // The text index of the engine's state, followed by every write.
  TextSource text;
  // Memories of the engine's state that carry an embedding; kept up to date by every write so
  // that the index check compares counts instead of walking the whole state.
  std::size_t embedded_memories = 0;
  // Set when a check found the index out of step: later writes check the full sets until one
  // passes.
  bool needs_full_check = false;
  // Set by the first failed write or sync of the log or a segment file: RefusedAfterFailure
  // wrapping that failure, returned by every later write, flush, checkpoint and compaction.
  std::optional<TessaraDBStoreError> io_failure;
};

// The published snapshot. load() returns the current one, store() replaces it; the lock inside
// is held only to copy or swap the pointer (the replaced snapshot is released after it), so a
// reader waits at most for a pointer swap, never for a write.
//
// Not std::atomic<std::shared_ptr>: libstdc++ 12 implements its load with a spin lock that it
// releases with relaxed ordering, so a reader's read of the pointer does not happen before the
// next store's write of it. That is a data race by the memory model (ThreadSanitizer reports
// it), and on weakly ordered hardware a reader could pair the new pointer with the old count.
class SnapshotHolder {
 public:
  explicit SnapshotHolder(std::shared_ptr<const ReadSnapshot> first) : current_(std::move(first)) {}
  SnapshotHolder(const SnapshotHolder&) = delete;
  SnapshotHolder& operator=(const SnapshotHolder&) = delete;

  std::shared_ptr<const ReadSnapshot> load() const {
    std::scoped_lock lock(mutex_);
    return current_;
  }

  void store(std::shared_ptr<const ReadSnapshot> next) {
    {
      std::scoped_lock lock(mutex_);
      current_.swap(next);
    }
    // `next` now holds the previous snapshot; freeing it (possibly the last reference) happens
    // here, outside the lock.
  }

 private:
  // Guards current_.
  mutable std::mutex mutex_;
  std::shared_ptr<const ReadSnapshot> current_;
};

// One query's result with the snapshot it ran on. Holding it keeps that snapshot alive.
struct SnapshotQuery {
  QueryExecution execution;
  std::shared_ptr<const ReadSnapshot> snapshot;
};

// The directory and policies of one store.
struct StoreOptions {
  DatabaseLayout layout;      // the files of the database directory
  std::size_t dimension = 0;  // length of every embedding
  SyncPolicy sync{SyncPolicy::Strict{}};
  CheckpointPolicy checkpoint{CheckpointPolicy::Disabled{}};
  CapacityPolicy capacity;
  IndexMode index_mode{IndexMode::Exact{}};
  // Open removes the temporary files a crash inside a durable rewrite leaves beside the log.
  // A second handle on a directory that this process already has open must not: the first
  // handle may be inside a rewrite, and its temporary file is not stale.
  bool remove_stale_temporaries = true;
};

class TessaraDBStore {
 public:
  // Opens the database of options.layout, new or existing; the one way a store comes to be:
  //   1. unless options.remove_stale_temporaries is false, removes the temporary files a crash
  //      inside a durable rewrite left (remove_stale_rewrite_temporaries);
  //   2. opens the engine (Engine::open: a new database when neither the log nor the checkpoint
  //      exists, else recovery from them). A checkpoint that cannot be loaded fails with
  //      Checkpoint, any other engine failure with Engine. In exact mode each vector is put into
  //      its index row as the checkpoint and the log are decoded and the state keeps a view of
  //      that row, so the open holds one copy of the vectors (plus a window of the file), never
  //      two. Memory: the rows plus a few hundred bytes per memory. With a capacity limit, a
  //      database above it (a crash came between a write and its evictions, or the limit is
  //      lower than when the memories were written) evicts at once, in the order a write evicts
  //      in, each eviction a logged delete; the deletes are synced and the Info notice "Evicted
  //      N memories at open to meet the capacity limits" logged. Failure: Engine;
  //   3. HNSW mode: loads the HNSW file (layout.hnsw()) and logs one notice: "Loaded HNSW index
  //      from disk (fast recovery)" or "No HNSW index file found, building fresh index" (Info),
  //      "Failed to load HNSW index, rebuilding: {}" (Warning). A graph that cannot be created
  //      at all falls back to exact search silently;
  //   4. indexes every stored embedding (ascending id). A loaded graph is reconciled with the
  //      state: missing ids are added, changed vectors replaced and keys of memories that are
  //      gone or have no embedding removed, so it answers as a fresh build would. An embedding
  //      of another length than `dimension` fails the open with Vector (DimensionMismatch
  //      {dimension, stored length});
  //   5. checks that the index holds exactly the memories with embeddings (InvariantViolation),
  //      publishes the first snapshot and starts the threads the policies ask for: a sync thread
  //      unless Strict, a checkpoint thread when Periodic.
  // `fs` must outlive the store.
  static Result<std::unique_ptr<TessaraDBStore>, TessaraDBStoreError> open(
      const StoreOptions& options, FileSystem& fs = default_file_system());

  // Shutdown: stops and joins the checkpoint thread, then the sync thread; flushes; under
  // Periodic writes a final checkpoint; saves the HNSW file in HNSW mode (a failure logs the
  // Warning "Warning: Failed to save HNSW on drop: {}"). Never fails; results are ignored. Runs only in
  // the process that opened the store: in a forked child the threads and files belong to the
  // parent, and the facade never destroys the store there.
  ~TessaraDBStore();

  TessaraDBStore(const TessaraDBStore&) = delete;
  TessaraDBStore& operator=(const TessaraDBStore&) = delete;

  // ---- writes: each takes the writer lock for the whole transaction --------------------------
  //
  // A write runs: the embedding checks (inserts; its length and its values, see
  // VectorIndex::refuse_values; Vector, nothing written); the engine
  // (log, segment, state; Engine, and a command the state would refuse leaves no log entry);
  // the text index update (every memory the command inserted with new content, or deleted;
  // cannot fail); under Strict the log and segment syncs (Engine); the vector index update
  // (Vector); capacity enforcement when a limit is set (every eviction is a logged delete,
  // removed from both indexes too); the index check (InvariantViolation); then one new snapshot is published and the
  // pending work recorded for the background threads. Returns the command's CommandId.
  //
  // An error before the engine call changes nothing. An error after it leaves the command
  // applied (and logged) while the published snapshot stays at the previous write; the next
  // successful write publishes the state as it then is. Cost: O(log n) plus what the write
  // touches, never a pass over the database.

  // Inserts `entry`, or replaces the memory with its id. A replacement without an embedding keeps
  // the stored embedding when the content is unchanged, and is refused with MissingEmbedding
  // when the content differs. Once indexed, the state's entry holds a view of the index's row
  // (Embedding), not a copy of the floats: memory for vectors is paid once.
  Result<CommandId, TessaraDBStoreError> insert_memory(MemoryEntry entry);
  // Deletes the memory and every edge touching it; an absent id is an Engine error.
  Result<CommandId, TessaraDBStoreError> delete_memory(MemoryId id);
  // Adds from -> to with `relation`; a missing memory or a cross-namespace pair is an Engine
  // error (from the state machine) and writes nothing.
  Result<CommandId, TessaraDBStoreError> add_edge(MemoryId from, MemoryId to, std::string relation);

  // Changes the memory `id` in place: reads it under the writer lock, applies `update`
  // (apply_update) and
  // writes the whole new record as one insert (the same id, namespace, key, created_at and
  // edges; updated_at = update.updated_at), so a reader sees the old memory or the new one,
  // never a mixture, and two updates never lose each other's change. An absent id is Engine
  // wrapping the state machine's MemoryNotFound and writes nothing; an embedding of the wrong
  // length is Vector (DimensionMismatch). An unchanged embedding keeps its row of the index.
  Result<CommandId, TessaraDBStoreError> update_memory(MemoryId id, MemoryUpdate update);

  // Inserts `entry` (which has a key) or, when a memory of its namespace holds that key,
  // replaces that memory in place: its id, created_at and edges stay, updated_at becomes
  // entry.created_at (the caller's "now"). A new memory takes its id from `new_id`, called under
  // the writer lock only when one is needed. Returns the memory's id.
  Result<MemoryId, TessaraDBStoreError> upsert_memory(MemoryEntry entry,
                                                      const std::function<MemoryId()>& new_id);

  // Removes the edge from -> to labelled `*relation`, or every edge from -> to when `relation`
  // is absent, and returns how many were removed. Nothing is logged when there is nothing to
  // remove. A missing memory (`from` checked first) is Engine wrapping MemoryNotFound.
  Result<std::size_t, TessaraDBStoreError> remove_edges(MemoryId from, MemoryId to,
                                                        std::optional<std::string> relation);

  // Executes `commands` as one CommandBatch (Engine::execute_command_unsynced): checked in order,
  // all or nothing, one log entry, then under Strict one sync, the index updated for every
  // command, capacity enforced once and one snapshot published. A refusal (the first command
  // the state would refuse, or an embedding of the wrong length) writes nothing. The commands
  // are inserts and deletes (edges are accepted too); a batch inside it is refused. Inserts
  // are taken as they are: unlike insert_memory, a replacement without an embedding drops the
  // stored one. Returns the batch's CommandId. The write of the bulk calls and of every call
  // that changes many memories at once.
  Result<CommandId, TessaraDBStoreError> execute_batch(std::vector<Command> commands);

  // upsert_memory for each of `entries` (each with a key; no two with the same key in one
  // namespace), as one batch under one hold of the writer lock: all are written or none.
  // Returns the ids in entry order; an empty list writes nothing.
  Result<std::vector<MemoryId>, TessaraDBStoreError> upsert_batch(
      std::vector<MemoryEntry> entries, const std::function<MemoryId()>& new_id);

  // Deletes the memories `ids` as one batch (each listed id once, however often it is listed)
  // and returns how many were deleted. An absent id is Engine wrapping the state machine's
  // MemoryNotFound and deletes nothing, unless `missing_ok`, when absent ids are skipped. Nothing
  // is written when there is nothing to delete. The presence check and the write are one step
  // under the writer lock, so a concurrent delete cannot make the batch fail half-way.
  Result<std::size_t, TessaraDBStoreError> delete_batch(std::span<const MemoryId> ids,
                                                        bool missing_ok);

  // Deletes, as one batch, the memories `choose` names (each once, all present) from the state
  // as it stands under the writer lock, so no other write comes between the choice and the
  // delete. Returns how many were deleted; nothing is written when it names none.
  Result<std::size_t, TessaraDBStoreError> delete_chosen(
      const std::function<std::vector<MemoryId>(const StateMachine&)>& choose);

  // ---- reads: lock-free, on the current snapshot ------------------------------------------------

  // Plans the query for the snapshot's index size and runs the executor on the snapshot. An
  // executor failure is Query. The result carries the snapshot it ran on.
  Result<SnapshotQuery, TessaraDBStoreError> query_with_snapshot(
      std::string_view query_text, const QueryOptions& options,
      const QueryEmbedder& embedder) const;
  // The same for a query that comes as a vector (QueryExecutor::execute_embedding: no
  // embedder, no intent adjustment).
  Result<SnapshotQuery, TessaraDBStoreError> query_embedding_with_snapshot(
      std::span<const float> embedding, const QueryOptions& options) const;
  // A keyword query over the snapshot's text index (QueryExecutor::execute_text).
  Result<SnapshotQuery, TessaraDBStoreError> query_text_with_snapshot(
      std::string_view text, const QueryOptions& options) const;
  // A hybrid query: the vector and the keyword rankings fused (QueryExecutor::execute_hybrid).
  Result<SnapshotQuery, TessaraDBStoreError> query_hybrid_with_snapshot(
      std::span<const float> embedding, std::string_view text,
      const QueryOptions& options) const;

  // The current snapshot; keep it to read one consistent state.
  std::shared_ptr<const ReadSnapshot> snapshot() const;
  // The current snapshot's state machine (an O(1) copy that behaves as a deep copy).
  StateMachine state_machine() const;
  // Live embeddings held by the current snapshot's vector index.
  std::size_t indexed_embeddings() const;
  // The vector index's dimension.
  std::size_t vector_dimension() const;
  // The log's entry count as the engine keeps it; takes the writer lock.
  std::uint64_t wal_len() const;
  // The storage format version the database's files need (Engine::storage_version); takes the
  // writer lock.
  std::uint32_t storage_version() const;
  // The number of quarantine files beside the log (Engine::log_quarantines); takes the writer
  // lock.
  std::uint64_t log_quarantines() const;

  // ---- durability
  // --------------------------------------------------------------------------------

  // Under the writer lock: syncs the log, then the open segment file (none open: the log only),
  // then clears the pending sync work. Failure: Engine (Wal or Segment case with the I/O error);
  // the pending work is then kept.
  Result<void, TessaraDBStoreError> flush();

  // Under the writer lock for its whole duration: syncs the log and the open segment (a failure
  // fails the store), saves a checkpoint of the state (Checkpoint),
  // saves the HNSW file in HNSW mode (a failure only logs the Warning "Warning: Failed to save
  // HNSW index: {}"), rewrites the log without the commands the checkpoint covers, which leaves it empty
  // (Wal), and reopens it (Engine); then clears the pending checkpoint work. A failed save leaves
  // the log untouched.
  Result<void, TessaraDBStoreError> checkpoint_now();

  // Under the writer lock: Engine::compact_segments (Engine), between two checkpoints when it
  // rewrites anything (Checkpoint); when it rewrites, a failure of the compaction or of the
  // second checkpoint fails the store (writes are refused until a reopen). Publishes nothing:
  // the logical state does not change.
  Result<CompactionResult, TessaraDBStoreError> compact_segments();

  // Pins the database's files (PinnedDatabaseFiles::pin) under the writer lock, held only while
  // the descriptors are opened: the pinned bytes hold the state after the last write that has
  // returned, and writes, checkpoints, log cuts and compactions go on while the caller copies
  // them. Allowed after a failed write too; the files then hold what was written before it.
  // Cost: one open per file (a few per segment-file size of data), no read.
  Result<PinnedDatabaseFiles, IoError> pin_files();

  // The files of the store's directory.
  const DatabaseLayout& layout() const { return layout_; }

  // ---- integrity
  // ---------------------------------------------------------------------------------

  // Checks every file of the directory, and the engine's state against the segment files
  // (verify_database_files), and the HNSW file (it must load, at the store's dimension). Changes
  // nothing. Holds the writer lock and the checkpoint-file lock throughout, so writes and
  // checkpoints wait until it ends. Cost: reads every file once.
  VerifyReport verify();

  // The same check of a directory no store has open; the state is rebuilt from its files, and
  // the HNSW file is loaded at the dimension of the first embedding the state holds (not loaded
  // when it holds none). The caller keeps writers out (the directory lock).
  static VerifyReport verify_closed(const DatabaseLayout& layout, FileSystem& fs);

 private:
  TessaraDBStore(const StoreOptions& options, FileSystem& fs, WriteState write_state,
                 std::shared_ptr<const ReadSnapshot> first_snapshot);

  // Steps 3 to 5 of open around the opened engine; `prefilled` is the index (without a graph)
  // that already holds rows for the memories the checkpoint and the log decoded.
  static Result<std::unique_ptr<TessaraDBStore>, TessaraDBStoreError> from_engine_with_index(
      Engine engine, const StoreOptions& options, FileSystem& fs, VectorIndex prefilled);

  // The write transaction; requires writer_mutex_.
  Result<CommandId, TessaraDBStoreError> execute_write_transaction_locked(Command command);
  // Writes `deletes` (DeleteMemory commands of memories the state holds) as one batch and
  // returns how many there were; nothing is written for none. Requires writer_mutex_.
  Result<std::size_t, TessaraDBStoreError> write_deletes_locked(std::vector<Command> deletes);
  // Gives `entry` the id of the memory of its namespace holding its key (keeping that memory's
  // created_at; updated_at becomes entry.created_at), or a new id from `new_id`.
  void place_upsert_locked(MemoryEntry& entry, const std::function<MemoryId()>& new_id) const;
  // Puts the embeddings of the command's inserts into the vector index and removes the ids it
  // deletes (or inserts without an embedding), in command order; adds every id to `touched`.
  Result<void, TessaraDBStoreError> update_index_locked(const Command& command,
                                                        std::vector<MemoryId>& touched);
  // Evicts while a capacity limit is exceeded; adds the evicted ids to `touched`.
  Result<std::uint64_t, TessaraDBStoreError> enforce_capacity_locked(
      std::vector<MemoryId>& touched);
  // Checks the index against the state for the ids a write touched; see store.cpp.
  Result<void, TessaraDBStoreError> check_index_locked(const StateMachine& before,
                                                       const std::vector<MemoryId>& touched);
  void publish_snapshot_locked();
  // Syncs the log and the open segment; a failure fails the store.
  Result<void, EngineError> sync_files_locked();
  // After `error` from the engine: when the log or the segment storage has failed, records
  // `error` as the store's final failure.
  void note_io_failure_locked(const EngineError& error);
  // Fails the store with `failure` (see WriteState::io_failure) unless it has failed already.
  void fail_locked(TessaraDBStoreError failure);
  // Rewrites the log without its first `covered` entries and reopens it; requires the writer
  // lock.
  Result<void, TessaraDBStoreError> rewrite_log_locked(std::uint64_t covered);
  // Syncs the log and the segments, saves a checkpoint of the engine's state (Checkpoint), saves
  // the HNSW file when asked, and cuts the log the checkpoint covers. Requires the writer lock
  // and the checkpoint file's lock.
  Result<void, TessaraDBStoreError> checkpoint_locked(bool save_hnsw);

  void run_sync_thread();
  // One pass of the sync thread: syncs the log and the open segment without holding the writer
  // lock during the fsyncs; a failure fails the store.
  void background_sync();
  void run_checkpoint_thread();
  // Background checkpoint: save outside the writer lock, then rewrite the log under it.
  void background_checkpoint();

  const SyncPolicy sync_policy_;
  const CheckpointPolicy checkpoint_policy_;
  const CapacityPolicy capacity_policy_;
  const DatabaseLayout layout_;
  FileSystem& fs_;

  // The writer lock. Guards writer_ (and the order in which snapshots are published).
  mutable std::mutex writer_mutex_;
  WriteState writer_;

  // Serialises saves of the checkpoint file (the background thread saves without the writer lock),
  // and keeps them out of verify.
  // Guards checkpoint_generation_'s increments.
  std::mutex checkpoint_file_mutex_;
  // Incremented by every explicit checkpoint, so that a background checkpoint taken before it
  // neither overwrites the newer file nor rewrites the log by a stale bound.
  std::atomic<std::uint64_t> checkpoint_generation_{0};

  // The current snapshot; readers load it without the writer lock.
  SnapshotHolder snapshot_;

  SyncRuntime sync_runtime_;
  CheckpointRuntime checkpoint_runtime_;
  std::optional<std::thread> sync_thread_;        // unless Strict
  std::optional<std::thread> checkpoint_thread_;  // when Periodic
};

}  // namespace tessaradb
