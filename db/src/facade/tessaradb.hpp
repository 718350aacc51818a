#pragma once

// TessaraDB: the embedding-level interface of one open database directory. Open a directory
// with a configuration, remember memories (an embedding with optional content and metadata, in a
// namespace), ask similarity queries, fetch, delete and connect memories, list neighbours, and
// run flush, checkpoint, compaction and statistics.
//
// The facade assigns memory identifiers, stamps creation times, builds the query options and
// turns store results into plain values that share nothing with the store. The store does all
// locking: every operation may be called from any number of threads at once on one TessaraDB.
// Reads (ask, ask_in_namespace, get_memory, get_neighbors, stats) work on published snapshots
// and never wait for writers.
//
// Every failure is a TessaraDBError value; nothing is retried and nothing throws (except
// std::bad_alloc when memory runs out).
//
// A forked child inherits the handle but not the right to write: remember, delete_memory,
// connect, compact, flush and checkpoint called in another process than the one that opened the
// handle fail with Io, and touch nothing. Reads keep working. This is the one place that tells a
// forked child from the process that opened the database (opened_by_this_process).
//
// The implementation lives in facade/tessaradb.cpp. The caller's vector goes to the executor as
// it is (QueryExecutor::execute_embedding): no intent is inferred from it, so an ask's answer
// depends only on the vector, its arguments and the database, never on earlier asks.
//
// This header shows the database's interface and little else: the store one TessaraDB owns is
// only declared here. Names it takes from the store's small headers (store/policies.hpp,
// store/store_error.hpp):
//   TessaraDBStoreError     the store's error, a tagged union with `std::string message()` and a
//                           case `TessaraDBStoreError::Vector { VectorError inner; }`;
//   SyncPolicy              kind: variant<Strict{}, Batch{max_ops, max_delay_ms}, Async{interval_ms}>;
//   CheckpointPolicy        kind: variant<Disabled{}, Periodic{every_ops, every_ms}>;
//   CapacityPolicy          max_entries (optional size_t), max_bytes (optional uint64_t);
//   IndexMode               kind: variant<Exact{}, Hnsw{HnswConfig config}> (the store builds its
//                           vector index from it, so it is defined at the store's level).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"  // the log sink is part of the interface: the library prints nothing
#include "core/memory_entry.hpp"
#include "core/memory_update.hpp"
#include "core/result.hpp"
#include "core/state_machine_error.hpp"
#include "engine/verify.hpp"  // VerifyReport: what verify finds, per file
#include "index/errors.hpp"
#include "io/io_error.hpp"
#include "store/policies.hpp"
#include "store/store_error.hpp"

namespace tessaradb {

class TessaraDBStore;
class FilterExpression;  // query/filter_expression.hpp: a compiled filter
struct QueryOptions;     // query/hybrid.hpp
using FilterPtr = std::shared_ptr<const FilterExpression>;

// Everything open_with_config needs to know about a database. Values outside the bounds below
// are refused with InvalidConfig before anything is opened.
struct TessaraDBConfig {
  CheckpointPolicy checkpoint;  // Disabled, or Periodic{every_ops, every_ms}
  CapacityPolicy capacity;      // max_entries and max_bytes, each optional; enforced on every write
  IndexMode index_mode;         // Exact, or Hnsw with an HnswConfig {m, ef_construction, ef_search}
  SyncPolicy sync;              // Strict, Batch{max_ops, max_delay_ms} or Async{interval_ms}
  std::size_t dimension = 0;    // the length of every embedding
};

// The bounds open_with_config accepts. A vector of kMaxDimension floats is 256 KiB; the graph
// keeps 2 * m links per node on its bottom layer, and m = 2 is the least that connects it; an
// expansion of 0 cannot walk the graph at all.
inline constexpr std::size_t kMaxDimension = 65536;
inline constexpr std::uint64_t kMinHnswM = 2;
inline constexpr std::uint64_t kMaxHnswM = 256;
inline constexpr std::uint64_t kMaxHnswExpansion = 65536;  // ef_construction and ef_search, from 1

// A copy of one stored memory, every field. Owns its data; shares nothing with the store.
using Memory = MemoryEntry;

// What remember takes beyond the original arguments.
struct RememberOptions {
  float importance = 0.0f;
  std::optional<std::uint64_t> created_at;  // none: the current whole seconds
  std::optional<std::string> key;           // the caller's id, unique within the namespace
};

// One memory of remember_many / upsert_many (the namespace is the call's).
struct NewMemory {
  std::vector<float> embedding;
  std::string content;
  Metadata metadata;
  float importance = 0.0f;
  std::optional<std::uint64_t> created_at;  // none: the current whole seconds (remember_many)
  std::optional<std::string> key;           // required by upsert_many
};

// One hit of ask / ask_in_namespace: the memory and its score (similarity mapped to [0, 1]).
// A hit of ask_hybrid also tells its 1-based places in the vector and the keyword rankings that
// were fused (none where it was not in that ranking); hits of other asks carry neither.
struct AskHit {
  MemoryId id;
  float score = 0.0f;
  std::optional<std::uint64_t> vector_rank;
  std::optional<std::uint64_t> keyword_rank;

  friend bool operator==(const AskHit&, const AskHit&) = default;
};

// Percentages of the three parts of a weighted score; they must add up to 100.
struct AskWeights {
  std::uint8_t similarity = 0;
  std::uint8_t importance = 0;
  std::uint8_t recency = 0;
};

// What ask_vector, ask_text and ask_hybrid take beside the query.
struct AskOptions {
  std::size_t top_k = 5;
  std::optional<std::string> namespace_;  // none: every namespace
  FilterPtr filter;                       // nullptr: no filtering
  // How far graph expansion reaches from the memories the search found: 0 (none) to 3 edges.
  // Larger values are taken as they are; the bindings refuse them.
  std::uint64_t hops = 1;
  // When given, hits are ranked by
  //   similarity% * similarity + importance% * importance + recency% * recency
  // (each part in [0, 1]; see QueryHit in query/hybrid.hpp), whatever else the ask carries.
  // Weights not adding up to 100 are refused with the query's InvalidScoreWeights. When
  // absent, hits are ranked by similarity (BM25 score, fused score) alone.
  std::optional<AskWeights> weights;
  // Keep only memories with start <= created_at <= end (both ends included), also among those
  // graph expansion brings in. end < start is refused with the query's InvalidTimeRange.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> time_range;
};

// Statistics. The figures are read one after the other and may come from different snapshots
// while writes run concurrently.
struct Stats {
  std::uint64_t entries = 0;            // memories in the current state
  std::size_t indexed_embeddings = 0;   // live embeddings held by the vector index
  std::uint64_t wal_length = 0;         // the log's entry count as the engine keeps it
  std::size_t vector_dimension = 0;     // the vector index's dimension
  std::uint32_t storage_version = 1;    // the storage format the files need: 1, 2 once they
                                        // hold a record of format 2, 3 while the log holds a
                                        // batch
  std::uint64_t log_quarantines = 0;    // quarantine files beside the log: cuts at a damaged
                                        // frame whose bytes recovery kept
};

// Figures of the published snapshot, read without waiting for any writer.
struct MemoryCounts {
  std::uint64_t entries = 0;           // memories
  std::size_t indexed_embeddings = 0;  // live embeddings held by the vector index
};

// The facade's error. message() spells out the fixed texts:
//   Store           "Store error: " + inner.message()
//   StateMachine    "State machine error: " + inner.message()
//   Io              "IO error: " + inner.message()
//   MemoryNotFound  "Memory not found: " + the plain decimal id ("Memory not found: 7")
//   KeyNotFound     "Key not found: 'note-17' in namespace 'default'"
//   Closed          "Database is closed"
//   InvalidConfig   "Configuration error: " + text, e.g. "dimension must be between 1 and 65536,
//                   not 0" (see TessaraDBConfig for the bounds)
//   ConfigMismatch  text(): "database directory <path> is already open in this process with
//                   <option>=<open value>, not <option>=<requested value>"; message():
//                   "Configuration error: " + text()
struct TessaraDBError {
  struct Store {
    TessaraDBStoreError inner;
  };
  struct StateMachine {
    StateMachineError inner;
  };
  struct Io {
    IoError inner;
  };
  struct MemoryNotFound {
    std::uint64_t id;
  };
  struct KeyNotFound {
    std::string namespace_;
    std::string key;
  };
  struct Closed {};
  struct InvalidConfig {
    std::string text;
  };
  struct ConfigMismatch {
    std::string directory;
    std::string option;
    std::string open_value;
    std::string requested_value;
    std::string text() const;
  };
  std::variant<Store, StateMachine, Io, MemoryNotFound, KeyNotFound, Closed, InvalidConfig,
               ConfigMismatch>
      kind;

  std::string message() const;

  // The state machine's refusal of a key another memory of the namespace holds, when this is a
  // Store error wrapping it. Empty for every other error.
  std::optional<StateMachineError::DuplicateKey> duplicate_key() const;

  // The vector index's refusal of an embedding of the wrong length, when this is a Store error
  // wrapping VectorError::DimensionMismatch: {expected, actual}. Empty for every other error.
  std::optional<VectorError::DimensionMismatch> dimension_mismatch() const;

  // The id of the memory whose absence this error reports: MemoryNotFound, or an error wrapping
  // the state machine's MemoryNotFound or the segment storage's EntryNotFound (a delete, an edge
  // or a neighbour lookup naming a missing memory). Empty for every other error.
  std::optional<std::uint64_t> missing_memory() const;

  // The I/O failure behind this error: the Io case, or the first I/O error of the operating
  // system (one with an errno: ENOSPC, EIO, EACCES, EROFS, ...) that a Store error wraps, also
  // behind a refusal after an earlier failed write. Null for every other error; points into
  // this error.
  const IoError* io_failure() const;

  // The refusal of a vector's values (VectorError::refuses_values: a NaN or infinite component,
  // a norm too large) that a Store error wraps, from a write or an ask. Null for every other
  // error; points into this error.
  const VectorError* refused_vector_values() const;

  // Whether the error reports damaged or foreign files: a directory that does not match its
  // manifest (a missing or foreign checkpoint or log), a damaged manifest, or a checkpoint that
  // does not decode. The caller's data is at stake, not the call's arguments.
  bool is_corruption() const;
};

class OpenDirectory;

// A handle on the database in one directory. Every handle of a process on a directory shares one
// store (OpenDirectory): the same writes, ids and snapshots. A handle is open from
// open_with_config until close() or its destruction; any other call on a closed handle fails
// with Closed and touches nothing.
class TessaraDB {
 public:
  using Neighbors = std::vector<std::pair<MemoryId, std::string>>;

  // Opens the database in `directory`, creating it and any missing parents (0777 before umask)
  // when absent:
  //   1. Create the directory; failure is Io.
  //   2. When this process already has the directory open (known by device and inode, so every
  //      spelling of its path and every symbolic link to it count), the new handle shares that
  //      store if `config` matches the one it was opened with; otherwise the open fails with
  //      ConfigMismatch naming the first option that differs (dimension, sync, index_mode with
  //      its parameters, max_entries, max_bytes, checkpoint) and both values.
  //   3. Otherwise take the directory lock: an exclusive advisory flock on the directory itself
  //      (no lock file), held until the store closes. When another process holds it (including
  //      the parent of a forked child: a child never reuses a store it inherited), the open
  //      fails with Io whose text names the directory as in use by another process, and
  //      nothing else is touched.
  //   4. The store opens the directory's files (DatabaseLayout: the log, the segments, the
  //      checkpoint, the HNSW file), recovering them when the log or the checkpoint exists and
  //      creating a new database otherwise, with the dimension, the three policies and the index
  //      mode (TessaraDBStore::open). Failure is Store: a checkpoint that cannot be read, stored
  //      embeddings whose length differs from config.dimension
  //      (Store wrapping VectorError::DimensionMismatch{expected: config.dimension, actual: the
  //      stored length}), an index that does not match the state.
  //   5. The identifier counter, shared by every handle on the store, starts one above the
  //      largest stored id, or at 1.
  // A failed open releases the lock again and leaves the stored data as it was.
  static Result<std::unique_ptr<TessaraDB>, TessaraDBError> open_with_config(
      const std::filesystem::path& directory, const TessaraDBConfig& config);

  // Closes the handle: flushes (so everything written through the store so far survives a power
  // loss) and lets go of the store. The last handle on a store closes it: its background threads
  // stop, a final checkpoint is written when the checkpoint policy is Periodic, the HNSW file is
  // saved in HNSW mode, and the directory lock is released. A call on this handle still running
  // in another thread keeps the store open until it returns. Blocks for that I/O. The flush's
  // failure is returned (the handle is closed all the same); closing a closed handle succeeds
  // and does nothing. In a forked child the store belongs to the parent (its threads run there,
  // its locks may have been held at the fork): it is left untouched and never freed.
  Result<void, TessaraDBError> close();

  // close(), its result ignored.
  ~TessaraDB();

  TessaraDB(const TessaraDB&) = delete;
  TessaraDB& operator=(const TessaraDB&) = delete;

  bool is_closed() const;

  // Remembers `embedding` in `namespace_` with empty content (remember_in_namespace) or with
  // `content` (remember_with_content), the given metadata (none means an empty map), importance
  // 0.0 and created_at = the current whole seconds since the Unix epoch (0 if the clock reads
  // earlier). Returns the new id. The id is taken from the counter before the store is called
  // and is consumed even when the call fails, so ids can have gaps; concurrent calls always get
  // distinct ids (their inserts may reach the log in any order). The embedding's length is
  // checked by the store: a wrong length is Store wrapping VectorError::DimensionMismatch and
  // writes nothing. Any other store failure is Store.
  Result<MemoryId, TessaraDBError> remember_in_namespace(std::string namespace_,
                                                         std::vector<float> embedding,
                                                         std::optional<Metadata> metadata);
  Result<MemoryId, TessaraDBError> remember_with_content(std::string namespace_,
                                                         std::string content,
                                                         std::vector<float> embedding,
                                                         std::optional<Metadata> metadata);

  // remember_with_content with the options: importance, created_at (none: now; updated_at equals
  // it) and key. A key that another memory of the namespace holds is Store wrapping the state
  // machine's DuplicateKey (see duplicate_key()) and writes nothing. The id is taken as for
  // remember_with_content.
  Result<MemoryId, TessaraDBError> remember(std::string namespace_, std::string content,
                                            std::vector<float> embedding,
                                            std::optional<Metadata> metadata,
                                            RememberOptions options);

  // Replaces the memory holding `key` in `namespace_` in place (its id, created_at and edges
  // stay; content, metadata, importance and embedding become the given ones; updated_at is now),
  // or, when no memory holds it, remembers a new one with that key. Returns the id. The lookup
  // and the write are one step under the store's writer lock, so two upserts of one new key make
  // one memory. Failures as for remember.
  Result<MemoryId, TessaraDBError> upsert(std::string key, std::string namespace_,
                                          std::vector<float> embedding,
                                          std::optional<Metadata> metadata, std::string content,
                                          float importance);

  // Changes the given fields of memory `id` in place (MemoryUpdate; its updated_at is set here to
  // now). An absent id is MemoryNotFound{id}; other failures are Store.
  Result<void, TessaraDBError> update(MemoryId id, MemoryUpdate change);

  // A copy of the memory holding `key` in `namespace_`, from the current snapshot, or
  // KeyNotFound. O(log n).
  Result<Memory, TessaraDBError> get_by_key(const std::string& namespace_,
                                            const std::string& key) const;

  // A copy of the stored vector of `id` (empty for a memory without one), or MemoryNotFound{id}.
  Result<std::vector<float>, TessaraDBError> get_embedding(MemoryId id) const;

  // Removes the edge from -> to labelled `*relation`, or every edge from -> to when `relation`
  // is absent; returns how many were removed (0 writes nothing). A missing memory is
  // MemoryNotFound (`from` checked first).
  Result<std::size_t, TessaraDBError> disconnect(MemoryId from, MemoryId to,
                                                 std::optional<std::string> relation);

  // The edges that point at `id`, as (source, relation), sorted by source and then relation. An
  // absent id is MemoryNotFound{id}.
  Result<Neighbors, TessaraDBError> get_incoming(MemoryId id) const;

  // The `top_k` best memories for `embedding` over all namespaces, best first, as (id, score).
  // Runs one query on the current snapshot with graph expansion of 1 hop, the metadata filter
  // (none: no filtering; an empty map matches everything) applied inside the search, so the hits
  // are the best memories holding every pair (fewer only when fewer do), weights 70/20/10, no
  // time range and no intent adjustment.
  // Failures are Store wrapping the query error: top_k 0 gives "Store error: Query error:
  // Invalid top_k: 0" before any search; a database without indexed embeddings gives
  // "Store error: Query error: Vector error: No embeddings indexed". Copies nothing beyond its
  // hits.
  Result<std::vector<AskHit>, TessaraDBError> ask(std::vector<float> embedding, std::size_t top_k,
                                                  std::optional<Metadata> filter) const;

  // As ask, restricted to `namespace_`: the query runs with the namespace set, and then every hit
  // whose memory is no longer present in the current state, or lies in another namespace, is
  // dropped; at most `top_k` hits are returned, in the executor's order.
  Result<std::vector<AskHit>, TessaraDBError> ask_in_namespace(
      std::string namespace_, std::vector<float> embedding, std::size_t top_k,
      std::optional<Metadata> filter) const;

  // ---- asks with every option -------------------------------------------------------------

  // The `options.top_k` best memories for `embedding` (as ask_where, with the options' hops,
  // weights and time range), for the BM25 score of `text` (TextIndex: its terms as the
  // tokenizer makes them; a text without terms finds nothing; the score is the BM25 score), or
  // for both fused by reciprocal rank (QueryExecutor::execute_hybrid, k = 60; the score is the
  // fused score, and every hit tells its places in the two rankings). With a namespace, hits
  // no longer in it are dropped as in ask_in_namespace. Failures are Store wrapping the query
  // error, as for ask.
  Result<std::vector<AskHit>, TessaraDBError> ask_vector(std::vector<float> embedding,
                                                         const AskOptions& options) const;
  Result<std::vector<AskHit>, TessaraDBError> ask_text(std::string text,
                                                       const AskOptions& options) const;
  Result<std::vector<AskHit>, TessaraDBError> ask_hybrid(std::vector<float> embedding,
                                                         std::string text,
                                                         const AskOptions& options) const;

  // ---- the filter language (query/filter_expression.hpp) ------------------------------------

  // As ask (no namespace) or ask_in_namespace (a namespace), with a compiled filter (nullptr: no
  // filtering) applied inside the search and to the memories graph expansion brings in.
  Result<std::vector<AskHit>, TessaraDBError> ask_where(std::optional<std::string> namespace_,
                                                        std::vector<float> embedding,
                                                        std::size_t top_k,
                                                        FilterPtr filter) const;

  // Copies of the memories of the current snapshot in `namespace_` (none: every namespace) that
  // pass `filter` (nullptr: all), ascending by id, after the id `after` (none: from the first),
  // at most `limit` (scan_memories: a page costs its page).
  Result<std::vector<Memory>, TessaraDBError> scan(std::optional<std::string> namespace_,
                                                   FilterPtr filter,
                                                   std::optional<std::uint64_t> after,
                                                   std::size_t limit) const;

  // The number of memories scan would list without a limit; without a filter a running total.
  Result<std::size_t, TessaraDBError> count(std::optional<std::string> namespace_,
                                            FilterPtr filter) const;

  // Every namespace holding a memory, with its number of memories, sorted by name.
  Result<std::vector<std::pair<std::string, std::size_t>>, TessaraDBError> namespaces() const;

  // Deletes the memories in `namespace_` (none: every namespace) that pass `filter` (nullptr:
  // every memory) as one batch: all or nothing, one log write, under Strict one sync, one
  // snapshot; the edges touching them go too. They are chosen from the state as it stands
  // under the writer lock, so no other write comes between the choice and the delete. Returns
  // how many were deleted; 0 writes nothing.
  Result<std::size_t, TessaraDBError> delete_where(FilterPtr filter,
                                                   std::optional<std::string> namespace_);

  // delete_where of every memory of `namespace_`.
  Result<std::size_t, TessaraDBError> drop_namespace(std::string namespace_);

  // A copy of the memory with `id` from the current snapshot, or MemoryNotFound{id}. Copies
  // only that one entry.
  Result<Memory, TessaraDBError> get_memory(MemoryId id) const;

  // Deletes the memory and every edge touching it. An absent id is Store, reading
  // "Store error: Engine error: Segment error: Entry not found: MemoryId(<id>)", and leaves
  // the log unchanged.
  Result<void, TessaraDBError> delete_memory(MemoryId id);

  // Adds the edge from -> to labelled `relation`. A missing memory or a pair in two namespaces
  // is refused by the state machine inside the engine and arrives as Store, e.g. "Store error:
  // Engine error: State machine error: Cross-namespace edge is not allowed: from=MemoryId(1)
  // (a) to=MemoryId(2) (b)"; nothing is written to the log then.
  Result<void, TessaraDBError> connect(MemoryId from, MemoryId to, std::string relation);

  // The outgoing (target, relation) pairs of `id` in the current state, sorted by target and
  // then relation. An absent id is StateMachine: "State machine error: Memory not found:
  // MemoryId(<id>)".
  Result<Neighbors, TessaraDBError> get_neighbors(MemoryId id) const;

  // Rewrites the segment files without deleted records; what compaction found is not reported.
  Result<void, TessaraDBError> compact();

  // Writes out and syncs the log and the open segment file: on success every earlier write
  // survives a power loss.
  Result<void, TessaraDBError> flush();

  // Saves a checkpoint of the current state (and the HNSW file in HNSW mode) and rewrites the
  // log without the commands the checkpoint holds.
  Result<void, TessaraDBError> checkpoint();

  // Copies the database into the directory `destination` while writes go on, and returns the
  // bytes copied. `destination` must be missing (it is created) or empty. The files are pinned
  // under the writer lock for as long as opening them takes (TessaraDBStore::pin_files), then
  // copied and synced without any lock (copy_database), so the copy holds exactly the writes
  // that returned before the pin, every write that returned before this call among them, and
  // opens as a database of its own with a new identity. Failures are Io: a destination that is
  // a file (EEXIST) or a non-empty directory (ENOTEMPTY), found before anything is written, or
  // the operation that failed, after which what the copy wrote is removed (a crash leaves a
  // directory that refuses to open). Refused in a forked child like the writes.
  Result<std::uint64_t, TessaraDBError> backup(const std::filesystem::path& destination);

  // Statistics; fails only on a closed handle. wal_length waits for the writer lock.
  Result<Stats, TessaraDBError> stats() const;

  // The published snapshot's counts; never waits for a writer. Fails only on a closed handle.
  Result<MemoryCounts, TessaraDBError> counts() const;

  // Checks every file of the database and its state against them, changing nothing
  // (TessaraDBStore::verify: writes wait meanwhile). Damage is in the report, never an error;
  // fails only on a closed handle.
  Result<VerifyReport, TessaraDBError> verify() const;

  // The same check of the database in `directory` without opening it: nothing is created,
  // repaired or changed. When this process has the directory open, the check runs through that
  // store (as verify()). Otherwise the directory lock is taken for the check and released after:
  // another process holding it is Io naming the directory as in use by another process (and an
  // open of the directory in this process while the check runs fails the same way). A missing
  // directory is Io.
  static Result<VerifyReport, TessaraDBError> verify_directory(
      const std::filesystem::path& directory);

  // The length of the vectors of the database in `directory`, read from its first stored record
  // without opening it (nothing is locked, created or changed); nothing when no stored record
  // holds a vector or the files cannot be read. A hint, which an open still checks.
  static std::optional<std::size_t> stored_dimension(const std::filesystem::path& directory);

  // False in a forked child of the process that opened the store, and on a closed handle.
  bool opened_by_this_process() const;

  // ---- bulk calls: many memories per call, each call one batch (one log entry, one sync under
  // Strict, one snapshot), written all or nothing ----------------------------------------------

  // remember for every row, in `namespace_`, as one batch. Ids are taken from the counter in row
  // order before the store is called (consumed even when the call fails). Every row is checked
  // before anything is written: an embedding of the wrong length is Store wrapping
  // DimensionMismatch, a key another memory of the namespace holds, or two rows with one key,
  // Store wrapping DuplicateKey; nothing of the batch is written then. An empty list writes
  // nothing and returns no id.
  Result<std::vector<MemoryId>, TessaraDBError> remember_many(std::string namespace_,
                                                              std::vector<NewMemory> rows);

  // upsert for every row (each has a key; created_at is ignored: a new memory is created now, a
  // replaced one keeps its own), in `namespace_`, as one batch. Returns the ids in row order.
  // Two rows with one key are Store wrapping DuplicateKey; failures otherwise as remember_many.
  Result<std::vector<MemoryId>, TessaraDBError> upsert_many(std::string namespace_,
                                                            std::vector<NewMemory> rows);

  // Copies of the memories `ids` from one snapshot, none where an id is absent, in list order.
  // Fails only on a closed handle.
  Result<std::vector<std::optional<Memory>>, TessaraDBError> get_many(
      std::span<const MemoryId> ids) const;

  // Deletes the memories `ids` (and every edge touching them) as one batch and returns how many
  // were deleted; an id listed twice counts once. An absent id is MemoryNotFound{id} and deletes
  // nothing, unless `missing_ok`, when absent ids are skipped (0 deleted writes nothing). The
  // write of every call that deletes many memories at once.
  Result<std::size_t, TessaraDBError> delete_many(std::span<const MemoryId> ids, bool missing_ok);

 private:
  explicit TessaraDB(std::shared_ptr<OpenDirectory> open) : open_(std::move(open)) {}

  // Which query an ask runs.
  struct AskQuery {
    std::optional<std::vector<float>> embedding;
    std::optional<std::string> text;
  };

  // Runs one ask; with a namespace, drops the hits no longer in it (see ask_in_namespace).
  Result<std::vector<AskHit>, TessaraDBError> ask_with_options(QueryOptions options,
                                                               std::vector<float> embedding) const;
  Result<std::vector<AskHit>, TessaraDBError> run_ask(const QueryOptions& options,
                                                      const AskQuery& query) const;

  // The store, or nullptr once closed. Holding the result keeps the store open.
  std::shared_ptr<OpenDirectory> acquire() const;

  // Guards open_ (the pointer, not the store: the store has its own locks).
  mutable std::mutex mutex_;
  std::shared_ptr<OpenDirectory> open_;
};

}  // namespace tessaradb
