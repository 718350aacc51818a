#include "store/store.hpp"

#include "engine/verify.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "core/log.hpp"
#include "io/stale_temporaries.hpp"
#include "query/planner.hpp"

namespace tessaradb {
namespace {

using StoreError = TessaraDBStoreError;

// Routine notices and repairs or failures the store works around (core/log.hpp).
void info(const std::string& text) { log_notice(LogLevel::Info, text); }
void warning(const std::string& text) { log_notice(LogLevel::Warning, text); }

StoreError engine_error(EngineError error) {
  return StoreError{StoreError::Engine{std::move(error)}};
}

// What the full comparison of the index with the state found: S = memories with an embedding,
// I = ids the index holds.
struct IndexComparison {
  bool equal = true;
  std::size_t state_count = 0;
  std::size_t index_count = 0;
};

// Walks both sets. Only used at open and after a write whose quick check failed.
IndexComparison compare_index_with_state(const StateMachine& state, const VectorIndex& index) {
  IndexComparison result;
  state.memories().for_each([&](std::uint64_t id, const StateMachine::EntryPtr& entry) {
    if (!entry->has_embedding()) return;
    ++result.state_count;
    if (!index.has(MemoryId{id})) result.equal = false;
  });
  index.for_each_id([&](MemoryId id) {
    if (!index.has(id)) return;
    ++result.index_count;
    const MemoryEntry* entry = state.get(id);
    if (entry == nullptr || !entry->has_embedding()) result.equal = false;
  });
  return result;
}

StoreError index_mismatch(const IndexComparison& found) {
  return StoreError{StoreError::InvariantViolation{
      "vector index mismatch: state=" + std::to_string(found.state_count) +
      " index=" + std::to_string(found.index_count)}};
}

CapacityLimits limits_of(const CapacityPolicy& policy) {
  CapacityLimits limits;
  if (policy.max_entries) limits.max_entries = *policy.max_entries;
  limits.max_bytes = policy.max_bytes;
  return limits;
}

bool has_embedding(const StateMachine& state, MemoryId id) {
  const MemoryEntry* entry = state.get(id);
  return entry != nullptr && entry->has_embedding();
}

// Points the state's embeddings of the ids the index moved (a partition rebuilt to reclaim dead
// rows) at their new rows, so the state does not keep the old blocks alive.
void share_moved_rows(Engine& engine, VectorIndex& index) {
  for (MemoryId id : index.take_moved_ids()) (void)engine.share_embedding(id, index.row_view(id));
}

// The vector index for the engine's state. Counts the memories with embeddings into `embedded`.
// `index` already holds a row for every memory the checkpoint and log decoders handed it, the
// last one decoded for each id; a state embedding that is a view of that row is already indexed,
// any other is indexed here, and rows of ids the state no longer embeds (deleted by the replay)
// are removed. Every embedding of the state ends up sharing its row of the index. In HNSW mode
// the index then gets its graph: the one saved in the layout, reconciled with the rows, or a
// fresh one built from them.
Result<IndexLayer, StoreError> build_index_layer(Engine& engine, const StoreOptions& options,
                                                 FileSystem& fs, VectorIndex index,
                                                 std::size_t& embedded) {
  const StateMachine& state = engine.state_machine();
  embedded = 0;
  bool failed = false;
  std::optional<VectorError> error;
  std::vector<MemoryId> to_share;  // indexed here: their state entries still own their floats
  state.memories().for_each([&](std::uint64_t, const StateMachine::EntryPtr& entry) {
    if (!entry->has_embedding()) return true;
    ++embedded;
    if (entry->embedding.shares_storage_with(index.row_view(entry->id))) {
      return true;  // indexed from the checkpoint and untouched by the replay
    }
    auto indexed = index.index_in_namespace(entry->namespace_, entry->id, entry->embedding);
    if (!indexed) {
      error = std::move(indexed).error();
      failed = true;
      return false;
    }
    to_share.push_back(entry->id);
    return true;
  });
  if (failed) return StoreError{StoreError::Vector{std::move(*error)}};
  // Every embedding of the state is indexed now, so the index holds more rows exactly when the
  // replay deleted memories, or stripped their embeddings, after the decoders indexed them.
  if (index.len() != embedded) {
    std::vector<MemoryId> stale;
    index.for_each_id([&](MemoryId id) {
      if (!has_embedding(state, id)) stale.push_back(id);
    });
    for (MemoryId id : stale) (void)index.remove(id);
  }
  if (const HnswConfig* config = options.index_mode.hnsw()) {
    // The graph file holds the links; the vectors are the memories' own.
    const auto vectors = [&state](MemoryId id, std::span<float> out) {
      const MemoryEntry* entry = state.get(id);
      if (entry == nullptr || entry->embedding.size() != out.size()) return false;
      entry->embedding.copy_to(out.data());
      return true;
    };
    std::shared_ptr<HnswBackend> loaded;
    auto read =
        VectorIndex::load_hnsw(options.layout.hnsw(), options.dimension, *config, fs, vectors);
    if (!read) {
      warning("Failed to load HNSW index, rebuilding: " + read.error().message());
    } else if (*read) {
      loaded = std::move(*read);
      info("Loaded HNSW index from disk (fast recovery)");
    } else {
      info("No HNSW index file found, building fresh index");
    }
    // Without a graph (none could be created) the index answers by exact search.
    (void)index.attach_hnsw(*config, std::move(loaded));
  }
  for (MemoryId id : to_share) (void)engine.share_embedding(id, index.row_view(id));
  share_moved_rows(engine, index);
  return IndexLayer{std::move(index)};
}

// Brings `text` in step with the content `after` holds for the ids a command wrote, given what
// `before` held (TextSource::follow). Costs what the changed contents hold, never a pass over
// the index.
void follow_contents(TextSource& text, const StateMachine& before, const StateMachine& after,
                     const Command& command) {
  std::unordered_set<MemoryId> seen;
  for_each_command(command, [&](const Command& item) {
    MemoryId id;
    if (const auto* insert = std::get_if<InsertMemory>(&item)) {
      id = insert->entry.id;
    } else if (const auto* del = std::get_if<DeleteMemory>(&item)) {
      id = del->id;
    } else {
      return;
    }
    if (seen.insert(id).second) text.follow(before, after, id);
  });
}

}  // namespace

// Lists the HNSW file when there is one and checks that it loads at `dimension` (0: unknown, only
// listed).
void check_hnsw_file(const DatabaseLayout& layout, FileSystem& fs, std::size_t dimension,
                     VerifyReport& report) {
  auto exists = fs.exists(layout.hnsw());
  if (!exists || !*exists) return;
  const std::string name = layout.hnsw().filename().string();
  report.checked(name);
  if (dimension == 0) return;
  auto loaded = VectorIndex::load_hnsw(layout.hnsw(), dimension, HnswConfig{}, fs);
  if (!loaded) report.add(name, "cannot be loaded: " + loaded.error().message());
}

// ---- construction
// ---------------------------------------------------------------------------------

Result<std::unique_ptr<TessaraDBStore>, TessaraDBStoreError> TessaraDBStore::open(
    const StoreOptions& options, FileSystem& fs) {
  if (options.remove_stale_temporaries) remove_stale_rewrite_temporaries(options.layout, fs);
  // The index is filled while the checkpoint and the log are decoded: each decoded vector goes
  // into its row at once and the entry keeps a view of that row, so the decoder's copy is freed
  // before the next record is read and the open never holds two copies of the rows. Rows of
  // inserts that the replay overrides are reconciled in build_index_layer, which then gives an
  // HNSW index its graph (the graph holds the other copy of each vector, its own).
  VectorIndex prefilled(options.dimension);
  prefilled.begin_bulk_load();
  const DecodedEntryHook on_entry = [index = &prefilled](MemoryEntry& entry) {
    if (!entry.embedding) return;
    // A vector of the wrong length is left in the entry; indexing the state reports it.
    if (index->index_in_namespace(entry.namespace_, entry.id, entry.embedding)) {
      entry.embedding = index->row_view(entry.id);
    }
  };
  auto engine = Engine::open(options.layout, fs, on_entry);
  prefilled.end_bulk_load();
  if (!engine) {
    // A checkpoint that cannot be loaded is the store's own Checkpoint failure.
    if (auto* failed = std::get_if<EngineError::Checkpoint>(&engine.error().kind)) {
      return StoreError{StoreError::Checkpoint{std::move(failed->inner)}};
    }
    return engine_error(std::move(engine).error());
  }
  if (options.capacity.is_limited()) {
    // A crash between a write and the evictions it called for (each a logged delete of its own)
    // leaves the database above its limits. The open finishes them, in the eviction order of a
    // write, before anything is indexed or read, and makes them durable.
    auto enforced = engine->enforce_capacity_with_sync(limits_of(options.capacity), false);
    if (enforced && !enforced->evicted.empty()) {
      if (auto synced = engine->sync_all(); !synced) return engine_error(std::move(synced).error());
      info("Evicted " + std::to_string(enforced->evicted.size()) +
           " memories at open to meet the capacity limits");
    }
    if (!enforced) return engine_error(std::move(enforced).error());
  }
  return from_engine_with_index(std::move(*engine), options, fs, std::move(prefilled));
}

Result<std::unique_ptr<TessaraDBStore>, TessaraDBStoreError> TessaraDBStore::from_engine_with_index(
    Engine engine, const StoreOptions& options, FileSystem& fs,
    VectorIndex prefilled) {
  std::size_t embedded = 0;
  auto layer = build_index_layer(engine, options, fs, std::move(prefilled), embedded);
  if (!layer) return std::move(layer).error();
  const IndexComparison found = compare_index_with_state(engine.state_machine(), layer->vector);
  if (!found.equal) return index_mismatch(found);

  TextSource text = TextSource::build_in_background(engine.state_machine());
  auto first =
      std::make_shared<const ReadSnapshot>(ReadSnapshot{*layer, engine.state_machine(), text});
  WriteState write_state{std::move(*layer), std::move(engine), std::move(text), embedded, false,
                         std::nullopt};
  std::unique_ptr<TessaraDBStore> store(
      new TessaraDBStore(options, fs, std::move(write_state), std::move(first)));

  // The threads run members of the store, so they start once it is complete.
  try {
    if (!store->sync_policy_.is_strict()) {
      store->sync_thread_.emplace([s = store.get()] { s->run_sync_thread(); });
    }
    if (store->checkpoint_policy_.is_periodic()) {
      store->checkpoint_thread_.emplace([s = store.get()] { s->run_checkpoint_thread(); });
    }
  } catch (const std::system_error&) {
    warning("failed to spawn thread");
    std::abort();
  }
  return store;
}

TessaraDBStore::TessaraDBStore(const StoreOptions& options, FileSystem& fs, WriteState write_state,
                               std::shared_ptr<const ReadSnapshot> first_snapshot)
    : sync_policy_(options.sync),
      checkpoint_policy_(options.checkpoint),
      capacity_policy_(options.capacity),
      layout_(options.layout),
      fs_(fs),
      writer_(std::move(write_state)),
      snapshot_(std::move(first_snapshot)) {}

TessaraDBStore::~TessaraDBStore() {
  // Nothing reads the keyword index from here on; an open that is closed at once does not wait
  // for its build.
  writer_.text.abandon_build();
  request_shutdown(checkpoint_runtime_);
  if (checkpoint_thread_ && checkpoint_thread_->joinable()) checkpoint_thread_->join();
  request_shutdown(sync_runtime_);
  if (sync_thread_ && sync_thread_->joinable()) sync_thread_->join();

  (void)flush();
  if (checkpoint_policy_.is_periodic()) (void)checkpoint_now();
  auto saved = snapshot()->indexes.vector.save_hnsw(layout_.hnsw(), fs_);
  if (!saved) warning("Warning: Failed to save HNSW on drop: " + saved.error().message());
}

// ---- writes
// ---------------------------------------------------------------------------------------

Result<CommandId, TessaraDBStoreError> TessaraDBStore::insert_memory(MemoryEntry entry) {
  std::scoped_lock lock(writer_mutex_);
  if (writer_.io_failure) return *writer_.io_failure;
  if (const MemoryEntry* stored = writer_.engine.state_machine().get(entry.id)) {
    if (!entry.has_embedding()) {
      // Without a new embedding the stored one is kept, which is only right while it still
      // describes the same content.
      if (stored->content != entry.content) {
        return StoreError{StoreError::MissingEmbedding{entry.id}};
      }
      entry.embedding = stored->embedding;
    }
  }
  return execute_write_transaction_locked(InsertMemory{std::move(entry)});
}

Result<CommandId, TessaraDBStoreError> TessaraDBStore::delete_memory(MemoryId id) {
  std::scoped_lock lock(writer_mutex_);
  return execute_write_transaction_locked(DeleteMemory{id});
}

Result<CommandId, TessaraDBStoreError> TessaraDBStore::add_edge(MemoryId from, MemoryId to,
                                                                std::string relation) {
  std::scoped_lock lock(writer_mutex_);
  return execute_write_transaction_locked(AddEdge{from, to, std::move(relation)});
}

Result<CommandId, TessaraDBStoreError> TessaraDBStore::update_memory(MemoryId id,
                                                                     MemoryUpdate update) {
  std::scoped_lock lock(writer_mutex_);
  if (writer_.io_failure) return *writer_.io_failure;
  auto stored = writer_.engine.find_memory(id);
  if (!stored) return engine_error(std::move(stored).error());
  MemoryEntry entry = **stored;  // shares the stored embedding's row
  apply_update(entry, std::move(update));
  return execute_write_transaction_locked(InsertMemory{std::move(entry)});
}

void TessaraDBStore::place_upsert_locked(MemoryEntry& entry,
                                         const std::function<MemoryId()>& new_id) const {
  const MemoryEntry* holder =
      entry.key ? writer_.engine.state_machine().find_by_key(entry.namespace_, *entry.key)
                : nullptr;
  if (holder != nullptr) {
    entry.id = holder->id;
    entry.updated_at = entry.created_at;
    entry.created_at = holder->created_at;
  } else {
    entry.id = new_id();
  }
}

Result<std::vector<MemoryId>, TessaraDBStoreError> TessaraDBStore::upsert_batch(
    std::vector<MemoryEntry> entries, const std::function<MemoryId()>& new_id) {
  std::scoped_lock lock(writer_mutex_);
  if (writer_.io_failure) return *writer_.io_failure;
  std::vector<MemoryId> ids;
  ids.reserve(entries.size());
  std::vector<Command> commands;
  commands.reserve(entries.size());
  for (MemoryEntry& entry : entries) {
    place_upsert_locked(entry, new_id);
    ids.push_back(entry.id);
    commands.emplace_back(InsertMemory{std::move(entry)});
  }
  if (commands.empty()) return ids;
  auto written = execute_write_transaction_locked(CommandBatch{std::move(commands)});
  if (!written) return std::move(written).error();
  return ids;
}

Result<std::size_t, TessaraDBStoreError> TessaraDBStore::write_deletes_locked(
    std::vector<Command> deletes) {
  const std::size_t count = deletes.size();
  if (count == 0) return count;
  auto written = execute_write_transaction_locked(CommandBatch{std::move(deletes)});
  if (!written) return std::move(written).error();
  return count;
}

Result<std::size_t, TessaraDBStoreError> TessaraDBStore::delete_batch(
    std::span<const MemoryId> ids, bool missing_ok) {
  std::scoped_lock lock(writer_mutex_);
  if (writer_.io_failure) return *writer_.io_failure;
  const StateMachine& state = writer_.engine.state_machine();
  std::unordered_set<MemoryId> listed;
  std::vector<Command> commands;
  for (const MemoryId id : ids) {
    if (!listed.insert(id).second) continue;
    if (state.contains(id)) {
      commands.emplace_back(DeleteMemory{id});
    } else if (!missing_ok) {
      return engine_error(EngineError{
          EngineError::StateMachine{StateMachineError{StateMachineError::MemoryNotFound{id}}}});
    }
  }
  return write_deletes_locked(std::move(commands));
}

Result<std::size_t, TessaraDBStoreError> TessaraDBStore::delete_chosen(
    const std::function<std::vector<MemoryId>(const StateMachine&)>& choose) {
  std::scoped_lock lock(writer_mutex_);
  if (writer_.io_failure) return *writer_.io_failure;
  std::vector<Command> commands;
  for (const MemoryId id : choose(writer_.engine.state_machine())) {
    commands.emplace_back(DeleteMemory{id});
  }
  return write_deletes_locked(std::move(commands));
}

Result<MemoryId, TessaraDBStoreError> TessaraDBStore::upsert_memory(
    MemoryEntry entry, const std::function<MemoryId()>& new_id) {
  std::scoped_lock lock(writer_mutex_);
  if (writer_.io_failure) return *writer_.io_failure;
  place_upsert_locked(entry, new_id);
  const MemoryId id = entry.id;
  auto written = execute_write_transaction_locked(InsertMemory{std::move(entry)});
  if (!written) return std::move(written).error();
  return id;
}

Result<std::size_t, TessaraDBStoreError> TessaraDBStore::remove_edges(
    MemoryId from, MemoryId to, std::optional<std::string> relation) {
  std::scoped_lock lock(writer_mutex_);
  if (writer_.io_failure) return *writer_.io_failure;
  const StateMachine& state = writer_.engine.state_machine();
  for (const MemoryId end : {from, to}) {
    if (auto found = writer_.engine.find_memory(end); !found) {
      return engine_error(std::move(found).error());
    }
  }
  const std::size_t count = state.edge_count(from, to, relation ? &*relation : nullptr);
  if (count == 0) return std::size_t{0};
  Command command = relation ? Command{RemoveEdgeLabel{from, to, std::move(*relation)}}
                             : Command{RemoveEdge{from, to}};
  auto written = execute_write_transaction_locked(std::move(command));
  if (!written) return std::move(written).error();
  return count;
}

Result<CommandId, TessaraDBStoreError> TessaraDBStore::execute_batch(
    std::vector<Command> commands) {
  std::scoped_lock lock(writer_mutex_);
  if (writer_.io_failure) return *writer_.io_failure;
  for (const Command& command : commands) {
    if (std::holds_alternative<CommandBatch>(command)) {
      return engine_error(EngineError{EngineError::Wal{WalError{WalError::Serialization{
          SerializationError{"a command batch inside a command batch"}}}}});
    }
  }
  return execute_write_transaction_locked(CommandBatch{std::move(commands)});
}

Result<CommandId, TessaraDBStoreError> TessaraDBStore::execute_write_transaction_locked(
    Command command) {
  if (writer_.io_failure) return *writer_.io_failure;
  VectorIndex& index = writer_.indexes.vector;
  std::optional<VectorError> refusal;
  for_each_command(command, [&](const Command& item) {
    const auto* insert = std::get_if<InsertMemory>(&item);
    if (refusal || insert == nullptr || !insert->entry.embedding) return;
    if (auto fits = index.check_length(insert->entry.embedding.size()); !fits) {
      refusal = std::move(fits).error();
    } else if (auto refused = VectorIndex::refuse_values(insert->entry.embedding)) {
      refusal = std::move(*refused);
    }
  });
  if (refusal) return StoreError{StoreError::Vector{std::move(*refusal)}};

  // The state before the command, to learn which embeddings the write added or removed. An O(1)
  // copy that shares what the previous snapshot already shares.
  const StateMachine before = writer_.engine.state_machine();
  // A memory's content moves into the state (nothing below reads it from the command).
  auto command_id = writer_.engine.execute_command_taking_content(command);
  if (!command_id) {
    note_io_failure_locked(command_id.error());
    return engine_error(std::move(command_id).error());
  }

  // The text index follows at once: nothing after this point may leave it behind the state.
  follow_contents(writer_.text, before, writer_.engine.state_machine(), command);

  // From here on the command is applied; any failure leaves the index possibly behind the state,
  // so the next write compares the full sets.
  auto fail = [&](StoreError error) {
    writer_.needs_full_check = true;
    return error;
  };
  if (sync_policy_.is_strict()) {
    auto synced = sync_files_locked();
    if (!synced) return fail(engine_error(std::move(synced).error()));
  }

  std::vector<MemoryId> touched;
  auto indexed = update_index_locked(command, touched);
  if (!indexed) return fail(std::move(indexed).error());

  // The sync and checkpoint policies count a batch as the writes it holds.
  const auto* batch = std::get_if<CommandBatch>(&command);
  std::uint64_t operations = batch ? std::max<std::uint64_t>(batch->commands.size(), 1) : 1;
  if (capacity_policy_.is_limited()) {
    auto evicted = enforce_capacity_locked(touched);
    if (!evicted) return fail(std::move(evicted).error());
    operations += *evicted;
  }
  share_moved_rows(writer_.engine, index);
  if (auto checked = check_index_locked(before, touched); !checked) {
    return fail(std::move(checked).error());
  }

  publish_snapshot_locked();
  if (sync_policy_.is_strict()) {
    clear_pending_sync_state(sync_runtime_);
  } else {
    mark_pending_write(sync_runtime_, operations);
  }
  mark_pending_checkpoint(checkpoint_runtime_, checkpoint_policy_, operations);
  return *command_id;
}

Result<void, TessaraDBStoreError> TessaraDBStore::update_index_locked(
    const Command& command, std::vector<MemoryId>& touched) {
  VectorIndex& index = writer_.indexes.vector;
  std::optional<VectorError> failure;
  // Vectors to store are gathered into runs of distinct ids and stored together, so that a
  // batch's new graph keys are inserted on every core (VectorIndex::index_many); a removal, or a
  // second vector for an id of the run, stores the run first, which keeps command order.
  std::vector<VectorIndex::NamespacedVector> run;
  std::unordered_set<MemoryId> in_run;
  const auto store_run = [&] {
    if (run.empty() || failure) return;
    auto indexed = run.size() == 1
                       ? index.index_in_namespace(run[0].ns, run[0].id, *run[0].vector)
                       : index.index_many(run);
    if (!indexed) {
      failure = std::move(indexed).error();
      return;
    }
    // The state shares the rows just written instead of keeping its own copy of the floats;
    // the command's copy goes with the command. (A memory a later command of the batch deletes
    // is no longer in the state: nothing to share.)
    for (const auto& row : run) (void)writer_.engine.share_embedding(row.id, index.row_view(row.id));
    run.clear();
    in_run.clear();
  };
  for_each_command(command, [&](const Command& item) {
    if (failure) return;
    if (const auto* insert = std::get_if<InsertMemory>(&item)) {
      const MemoryEntry& entry = insert->entry;
      touched.push_back(entry.id);
      if (in_run.contains(entry.id)) store_run();
      if (entry.embedding && entry.embedding.shares_storage_with(index.row_view(entry.id)) &&
          index.namespace_of(entry.id) == std::string_view(entry.namespace_)) {
        // An update that kept the vector: its row already holds it, and the state shares it.
      } else if (entry.embedding) {
        run.push_back({entry.namespace_, entry.id, &entry.embedding});
        in_run.insert(entry.id);
      } else {
        store_run();
        (void)index.remove(entry.id);
      }
    } else if (const auto* del = std::get_if<DeleteMemory>(&item)) {
      touched.push_back(del->id);
      store_run();
      (void)index.remove(del->id);
    }
  });
  store_run();
  if (failure) return StoreError{StoreError::Vector{std::move(*failure)}};
  return {};
}

Result<std::uint64_t, TessaraDBStoreError> TessaraDBStore::enforce_capacity_locked(
    std::vector<MemoryId>& touched) {
  auto result = writer_.engine.enforce_capacity_with_sync(limits_of(capacity_policy_),
                                                          sync_policy_.is_strict());
  if (!result) {
    note_io_failure_locked(result.error());
    return engine_error(std::move(result).error());
  }
  for (MemoryId id : result->evicted) {
    (void)writer_.indexes.vector.remove(id);
    writer_.text.follow(writer_.engine.state_machine(), writer_.engine.state_machine(), id);
    touched.push_back(id);
  }
  return static_cast<std::uint64_t>(result->evicted.size());
}

// The sets compared are S (memories with an embedding) and I (ids the index holds). They were
// equal after the previous write, so they are equal now when every id this write touched is in
// both or in neither, and the running size of S equals the index's size. Anything else, or an
// earlier failure, falls back to walking both sets, which also yields the true sizes for the
// message.
Result<void, TessaraDBStoreError> TessaraDBStore::check_index_locked(
    const StateMachine& before, const std::vector<MemoryId>& touched) {
  const StateMachine& state = writer_.engine.state_machine();
  const VectorIndex& index = writer_.indexes.vector;
  std::vector<MemoryId> ids = touched;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  bool consistent = !writer_.needs_full_check;
  for (MemoryId id : ids) {
    const bool had = has_embedding(before, id);
    const bool has = has_embedding(state, id);
    writer_.embedded_memories = writer_.embedded_memories + has - had;
    if (has != index.has(id)) consistent = false;
  }
  if (writer_.embedded_memories != index.len()) consistent = false;
  if (consistent) return {};

  const IndexComparison found = compare_index_with_state(state, index);
  writer_.embedded_memories = found.state_count;
  writer_.needs_full_check = !found.equal;
  if (!found.equal) return index_mismatch(found);
  return {};
}

void TessaraDBStore::publish_snapshot_locked() {
  // O(1) copies: the snapshot shares every node and row with the writer's structures. A text
  // index built since the open is taken over first, so that later snapshots hold it ready.
  writer_.text.adopt_if_built(writer_.engine.state_machine());
  snapshot_.store(std::make_shared<const ReadSnapshot>(
      ReadSnapshot{writer_.indexes, writer_.engine.state_machine(), writer_.text}));
}

Result<void, EngineError> TessaraDBStore::sync_files_locked() {
  auto synced = writer_.engine.sync_all();
  if (!synced) {
    // A failed fsync may have dropped the pages it was asked to write: nothing later may claim
    // to have made them durable.
    fail_locked(engine_error(synced.error()));
    return std::move(synced).error();
  }
  return {};
}

void TessaraDBStore::note_io_failure_locked(const EngineError& error) {
  if (writer_.engine.wal().failure() || writer_.engine.segments().failure()) {
    fail_locked(engine_error(error));
  }
}

void TessaraDBStore::fail_locked(TessaraDBStoreError failure) {
  if (writer_.io_failure) return;
  writer_.io_failure = StoreError{StoreError::RefusedAfterFailure{
      std::make_shared<const TessaraDBStoreError>(std::move(failure))}};
}

// ---- reads
// ----------------------------------------------------------------------------------------

std::shared_ptr<const ReadSnapshot> TessaraDBStore::snapshot() const { return snapshot_.load(); }

StateMachine TessaraDBStore::state_machine() const { return snapshot()->state_machine; }

std::size_t TessaraDBStore::indexed_embeddings() const { return snapshot()->indexes.vector.len(); }

std::size_t TessaraDBStore::vector_dimension() const {
  return snapshot()->indexes.vector.dimension();
}

std::uint64_t TessaraDBStore::wal_len() const {
  std::scoped_lock lock(writer_mutex_);
  return writer_.engine.wal().entry_count();
}

std::uint32_t TessaraDBStore::storage_version() const {
  std::scoped_lock lock(writer_mutex_);
  return writer_.engine.storage_version();
}

std::uint64_t TessaraDBStore::log_quarantines() const {
  std::scoped_lock lock(writer_mutex_);
  return writer_.engine.log_quarantines();
}

Result<SnapshotQuery, TessaraDBStoreError> TessaraDBStore::query_with_snapshot(
    std::string_view query_text, const QueryOptions& options, const QueryEmbedder& embedder) const {
  std::shared_ptr<const ReadSnapshot> snap = snapshot();
  const QueryPlan plan = QueryPlanner::plan(options, snap->indexes.vector.len());
  auto execution = QueryExecutor::execute_with_trace(query_text, plan, snap->state_machine,
                                                     snap->indexes.vector, embedder);
  if (!execution) return StoreError{StoreError::Query{std::move(execution).error()}};
  return SnapshotQuery{std::move(*execution), std::move(snap)};
}

Result<SnapshotQuery, TessaraDBStoreError> TessaraDBStore::query_embedding_with_snapshot(
    std::span<const float> embedding, const QueryOptions& options) const {
  std::shared_ptr<const ReadSnapshot> snap = snapshot();
  const QueryPlan plan = QueryPlanner::plan(options, snap->indexes.vector.len());
  auto execution = QueryExecutor::execute_embedding(embedding, plan, snap->state_machine,
                                                    snap->indexes.vector);
  if (!execution) return StoreError{StoreError::Query{std::move(execution).error()}};
  return SnapshotQuery{std::move(*execution), std::move(snap)};
}

Result<SnapshotQuery, TessaraDBStoreError> TessaraDBStore::query_text_with_snapshot(
    std::string_view text, const QueryOptions& options) const {
  std::shared_ptr<const ReadSnapshot> snap = snapshot();
  const QueryPlan plan = QueryPlanner::plan(options, snap->indexes.vector.len());
  const TextIndex index = snap->text.index_for(snap->state_machine);
  auto execution = QueryExecutor::execute_text(text, plan, snap->state_machine, index);
  if (!execution) return StoreError{StoreError::Query{std::move(execution).error()}};
  return SnapshotQuery{std::move(*execution), std::move(snap)};
}

Result<SnapshotQuery, TessaraDBStoreError> TessaraDBStore::query_hybrid_with_snapshot(
    std::span<const float> embedding, std::string_view text, const QueryOptions& options) const {
  std::shared_ptr<const ReadSnapshot> snap = snapshot();
  const QueryPlan plan = QueryPlanner::plan(options, snap->indexes.vector.len());
  const TextIndex index = snap->text.index_for(snap->state_machine);
  auto execution = QueryExecutor::execute_hybrid(embedding, text, plan, snap->state_machine,
                                                 snap->indexes.vector, index);
  if (!execution) return StoreError{StoreError::Query{std::move(execution).error()}};
  return SnapshotQuery{std::move(*execution), std::move(snap)};
}

// ---- durability
// ------------------------------------------------------------------------------------

Result<void, TessaraDBStoreError> TessaraDBStore::flush() {
  std::scoped_lock lock(writer_mutex_);
  if (writer_.io_failure) return *writer_.io_failure;
  auto synced = sync_files_locked();
  if (!synced) return engine_error(std::move(synced).error());
  clear_pending_sync_state(sync_runtime_);
  return {};
}

Result<void, TessaraDBStoreError> TessaraDBStore::rewrite_log_locked(std::uint64_t covered) {
  // Appends are handed to the kernel as they happen, so nothing waits in a buffer. A failed log,
  // though, has a tail nobody can vouch for: the engine refuses to cut it (also when the cut
  // would keep everything), and its failure becomes the store's final one.
  if (covered == 0 && !writer_.engine.wal().failure()) return {};  // nothing to cut
  // Entries are numbered by position; those from `covered` on were appended after the state
  // that was saved and are kept, renumbered from 0.
  auto cut = writer_.engine.cut_log_through(covered == 0 ? 0 : covered - 1);
  if (cut) return {};
  if (auto* rewrite = std::get_if<EngineError::LogRewrite>(&cut.error().kind)) {
    return StoreError{StoreError::Wal{std::move(rewrite->inner)}};
  }
  note_io_failure_locked(cut.error());
  return engine_error(std::move(cut).error());
}

// The checkpoint holds the engine's state, not the published snapshot: the two differ after a
// write that failed past the engine, and the log rewrite drops exactly the entries the engine's
// state contains.
Result<void, TessaraDBStoreError> TessaraDBStore::checkpoint_now() {
  {
    std::scoped_lock lock(writer_mutex_, checkpoint_file_mutex_);
    if (writer_.io_failure) return *writer_.io_failure;
    auto saved = checkpoint_locked(/*save_hnsw=*/true);
    if (!saved) return std::move(saved).error();
  }
  clear_pending_checkpoint_state(checkpoint_runtime_);
  return {};
}

Result<void, TessaraDBStoreError> TessaraDBStore::checkpoint_locked(bool save_hnsw) {
  // The log and the segments reach the disk first. The checkpoint names the segment records of
  // its memories instead of holding copies, so those must be durable before it is. And until
  // the log is cut, an open after a crash replays the whole log over the checkpoint's state,
  // which gives that state again only if every entry the state reflects is there: a lost
  // unsynced delete would bring its memory back.
  if (auto synced = sync_files_locked(); !synced) return engine_error(std::move(synced).error());
  const std::uint64_t covered = writer_.engine.wal().entry_count();
  auto saved = writer_.engine.save_checkpoint(writer_.engine.state_machine(),
                                              writer_.engine.record_refs(),
                                              writer_.engine.last_applied_id());
  if (!saved) return StoreError{StoreError::Checkpoint{std::move(saved).error()}};
  checkpoint_generation_.fetch_add(1);
  writer_.engine.note_checkpoint_saved(*saved);
  if (save_hnsw) {
    auto hnsw = writer_.indexes.vector.save_hnsw(layout_.hnsw(), fs_);
    if (!hnsw) warning("Warning: Failed to save HNSW index: " + hnsw.error().message());
  }
  return rewrite_log_locked(covered);
}

VerifyReport TessaraDBStore::verify() {
  std::scoped_lock lock(writer_mutex_, checkpoint_file_mutex_);
  VerifyReport report =
      verify_database_files(layout_, fs_, &writer_.engine.state_machine());
  check_hnsw_file(layout_, fs_, writer_.indexes.vector.dimension(), report);
  report.finish();
  return report;
}

VerifyReport TessaraDBStore::verify_closed(const DatabaseLayout& layout, FileSystem& fs) {
  StateMachine state;
  VerifyReport report = verify_database_files(layout, fs, nullptr, &state);
  std::size_t dimension = 0;
  state.memories().for_each([&](std::uint64_t, const StateMachine::EntryPtr& entry) {
    dimension = entry->embedding.size();
    return dimension == 0;  // on to the first memory with an embedding
  });
  check_hnsw_file(layout, fs, dimension, report);
  report.finish();
  return report;
}

// The checkpoint on disk names records by their place in the segment files, and a compaction
// moves every live record and drops the others. So a compaction that rewrites anything is
// framed by two checkpoints: one of this very state before it (the rewrite keeps each of its
// records byte for byte, where an open after a crash finds them by memory id), and one naming
// the new places after it. Both under the checkpoint file's lock, so no background checkpoint of
// an older state lands in between.
Result<CompactionResult, TessaraDBStoreError> TessaraDBStore::compact_segments() {
  std::scoped_lock lock(writer_mutex_, checkpoint_file_mutex_);
  if (writer_.io_failure) return *writer_.io_failure;
  const bool rewrites = !writer_.engine.segments().get_compactable_segments().empty();
  if (rewrites) {
    auto saved = checkpoint_locked(/*save_hnsw=*/false);
    if (!saved) return std::move(saved).error();
  }
  auto compacted = writer_.engine.compact_segments();
  if (!compacted) {
    // Part of a rewrite may have happened: the records may have moved without a checkpoint
    // naming their new places, and a later write could hide a moved one from the lookup by id.
    // The next open repairs the directories and finds every record; until then, no write.
    if (rewrites) {
      fail_locked(engine_error(compacted.error()));
    } else {
      note_io_failure_locked(compacted.error());
    }
    return engine_error(std::move(compacted).error());
  }
  if (rewrites) {
    // Until a checkpoint names the new places, a record written after the compaction could
    // hide, from the lookup by id, a moved record the checkpoint on disk needs: no write may
    // come first.
    if (auto saved = checkpoint_locked(/*save_hnsw=*/false); !saved) {
      fail_locked(saved.error());
      return std::move(saved).error();
    }
  }
  return std::move(*compacted);
}

Result<PinnedDatabaseFiles, IoError> TessaraDBStore::pin_files() {
  // No write is between its log append and its return while the writer lock is held, so every
  // file ends on a record boundary of one state; the checkpoint file's lock keeps a background
  // checkpoint from replacing the checkpoint between two of the opens.
  std::scoped_lock lock(writer_mutex_);
  std::scoped_lock file_lock(checkpoint_file_mutex_);
  return PinnedDatabaseFiles::pin(layout_, fs_);
}

// ---- background threads -------------------------------------------------------------------------

// A write wakes the sync thread, which syncs at once: writes arriving while it syncs make up the
// next batch.
void TessaraDBStore::run_sync_thread() {
  run_pending_work(
      sync_runtime_,
      [this](const PendingWork& work, MonotonicClock::time_point now) {
        return sync_wait_bound(sync_policy_, work, now);
      },
      /*only_when_due=*/false, [this] { background_sync(); });
}

// The engine's sync handle is made under the writer lock, so every write whose pending mark this
// pass consumed is in the files it holds, and it syncs after the lock is released: writers do
// not wait for the disk. Writes after it mark new pending work for the next pass.
void TessaraDBStore::background_sync() {
  std::optional<Engine::SyncHandle> handle;
  {
    std::scoped_lock writer(writer_mutex_);
    // A failed store has reported its failure already; syncing again would only repeat it.
    if (writer_.io_failure) return;
    auto begun = writer_.engine.begin_sync();
    if (!begun) {
      // The engine synced through its own files instead, and failed.
      fail_locked(engine_error(begun.error()));
      warning("tessaradb sync manager flush error: " + begun.error().message());
      return;
    }
    handle.emplace(std::move(*begun));
  }
  auto synced = handle->sync();
  if (synced) return;
  {
    std::scoped_lock writer(writer_mutex_);
    if (writer_.io_failure) return;
    // A failed fsync may have dropped the pages it was asked to write: nothing later may claim
    // to have made them durable.
    fail_locked(engine_error(synced.error()));
  }
  warning("tessaradb sync manager flush error: " + synced.error().message());
}

// A write wakes the checkpoint thread too, but it checkpoints only once the policy says so.
void TessaraDBStore::run_checkpoint_thread() {
  run_pending_work(
      checkpoint_runtime_,
      [this](const PendingWork& work, MonotonicClock::time_point now) {
        return checkpoint_wait_bound(checkpoint_policy_, work, now);
      },
      /*only_when_due=*/true, [this] { background_checkpoint(); });
}

void TessaraDBStore::background_checkpoint() {
  StateMachine state;
  RecordRefs refs;
  std::uint64_t last_applied_id = 0;
  std::uint64_t covered = 0;
  std::uint64_t generation = 0;
  const Engine* engine = nullptr;
  {
    // One hold of the writer lock: the state is exactly the state after the log's first
    // `covered` entries, and the records it names are durable.
    std::scoped_lock lock(writer_mutex_);
    if (writer_.io_failure) return;
    // See checkpoint_locked: the files it relies on are durable first.
    if (auto synced = sync_files_locked(); !synced) {
      warning("tessaradb checkpoint write error: " + synced.error().message());
      return;
    }
    engine = &writer_.engine;
    state = writer_.engine.state_machine();
    refs = writer_.engine.record_refs();
    last_applied_id = writer_.engine.last_applied_id();
    covered = writer_.engine.wal().entry_count();
    generation = checkpoint_generation_.load();
  }
  std::uint32_t version = 0;
  {
    // Saved without the writer lock: writes go on meanwhile and are kept by the cut below. Only
    // the saves are serialised, so the engine is asked for nothing that writes change.
    std::scoped_lock file_lock(checkpoint_file_mutex_);
    if (checkpoint_generation_.load() != generation) return;  // a newer checkpoint is on disk
    auto saved = engine->save_checkpoint(state, refs, last_applied_id);
    if (!saved) {
      warning("tessaradb checkpoint write error: " + saved.error().message());
      return;
    }
    version = *saved;
  }
  std::scoped_lock lock(writer_mutex_);
  // An explicit checkpoint since the save has rewritten the log: its positions no longer match.
  if (checkpoint_generation_.load() != generation || writer_.io_failure) return;
  writer_.engine.note_checkpoint_saved(version);
  if (writer_.engine.wal().failure() || covered == 0) return;
  auto cut = writer_.engine.cut_log_through(covered - 1);
  if (cut) return;
  if (const auto* rewrite = std::get_if<EngineError::LogRewrite>(&cut.error().kind)) {
    warning("tessaradb WAL truncation error: " + rewrite->inner.message());
  } else {
    warning("tessaradb WAL reopen error: " + cut.error().message());
  }
}

}  // namespace tessaradb
