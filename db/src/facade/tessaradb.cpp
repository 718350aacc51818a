/*
 * Implements the TessaraDB handle over a shared OpenDirectory, together with the accessors that
 * classify a TessaraDBError. Each handle keeps a shared_ptr to its OpenDirectory under mutex_.
 * Every call copies it through acquire, answers Closed when it is null, and otherwise works on
 * that copy, so a concurrent close cannot free the store mid-call. Writes first pass
 * refuse_writer, which turns away a forked child, and then go to the store; reads take a store
 * snapshot or the store's current state and copy entries out as Memory. Store failures are wrapped
 * as Store errors, with a few mapped to MemoryNotFound, and the error accessors look through the
 * nested causes.
 */
#include "facade/tessaradb.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <type_traits>

#include "core/error_cause.hpp"
#include "engine/database_copy.hpp"
#include "facade/open_directory.hpp"
#include "query/filter_expression.hpp"
#include "storage/segment.hpp"
#include "store/store.hpp"

namespace tessaradb {
namespace {

TessaraDBError store_error(TessaraDBStoreError error) {
  return TessaraDBError{TessaraDBError::Store{std::move(error)}};
}

TessaraDBError io_error(int code, std::string context) {
  return TessaraDBError{TessaraDBError::Io{IoError{code, std::move(context)}}};
}

TessaraDBError closed() { return TessaraDBError{TessaraDBError::Closed{}}; }

// Seconds since the Unix epoch. A clock set before the epoch gives 0 rather than a negative count
// cast to a huge unsigned value.
std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Defaults for the plain ask calls: one graph hop, no time range or namespace, and weights
// 70/20/10 for similarity, importance and recency. The ranking field keeps QueryOptions' own
// default, whereas query_options sets it explicitly.
QueryOptions ask_options(std::size_t top_k, std::optional<Metadata> filter) {
  QueryOptions options;
  options.time_range = std::nullopt;
  options.graph_hops = 1;
  options.namespace_ = std::nullopt;
  options.top_k = top_k;
  options.candidate_multiplier = 5;  // the planner sets its own
  options.metadata_filter = std::move(filter);
  options.score_weights = ScoreWeights{70, 20, 10};
  return options;
}

// The query an ask with `ask` runs: no weights rank by similarity alone, given ones by the
// weighted score whatever the path; a time range bounds graph expansion too.
QueryOptions query_options(const AskOptions& ask) {
  // Starts from the plain ask defaults and overrides namespace, filter and hops.
  // candidate_multiplier stays 5, and the 70/20/10 weights stay in the options when the caller
  // gives none.
  QueryOptions options = ask_options(ask.top_k, std::nullopt);
  options.namespace_ = ask.namespace_;
  options.filter = ask.filter;
  options.graph_hops = ask.hops;
  options.ranking = Ranking::Similarity;
  if (ask.weights) {
    options.score_weights =
        ScoreWeights{ask.weights->similarity, ask.weights->importance, ask.weights->recency};
    options.ranking = Ranking::Weighted;
  }
  if (ask.time_range) {
    options.time_range = TimeRange{ask.time_range->first, ask.time_range->second};
    options.time_range_bounds_expansion = true;
  }
  return options;
}

// A forked child shares the parent's open files: writing through them would interleave two
// processes' appends in one log.
std::optional<TessaraDBError> refuse_writer(const OpenDirectory& open) {
  // Only write paths call this; reads in a forked child still go through the inherited store. The
  // error carries code 0 because it is no system failure, and io_failure still returns it because
  // it is the direct Io kind.
  if (open.opened_by_this_process()) return std::nullopt;
  return io_error(0, "this database handle was opened by process " +
                         std::to_string(open.owner()) +
                         "; a forked child process must open the database itself");
}

}  // namespace

// ---- TessaraDBError
// --------------------------------------------------------------------------------

std::string TessaraDBError::message() const {
  // Each alternative of kind gets its own constexpr branch. The static_assert in the last branch
  // makes a newly added alternative fail to compile until it gets a message here.
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Store>) {
          return "Store error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, StateMachine>) {
          return "State machine error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, Io>) {
          return "IO error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, MemoryNotFound>) {
          return "Memory not found: " + std::to_string(k.id);
        } else if constexpr (std::is_same_v<K, KeyNotFound>) {
          return "Key not found: '" + k.key + "' in namespace '" + k.namespace_ + "'";
        } else if constexpr (std::is_same_v<K, Closed>) {
          return "Database is closed";
        } else if constexpr (std::is_same_v<K, InvalidConfig>) {
          return "Configuration error: " + k.text;
        } else {
          static_assert(std::is_same_v<K, ConfigMismatch>);
          return "Configuration error: " + k.text();
        }
      },
      kind);
}

namespace {

// The state machine's error inside a Store error (Store -> Engine -> StateMachine), or nullptr.
const StateMachineError* wrapped_state_error(const TessaraDBError& error) {
  // Each step returns nullptr when the error takes another path, e.g. an Io error, or a Store
  // error of Vector kind.
  const auto* store = std::get_if<TessaraDBError::Store>(&error.kind);
  if (store == nullptr) return nullptr;
  const auto* engine = std::get_if<TessaraDBStoreError::Engine>(&store->inner.kind);
  if (engine == nullptr) return nullptr;
  const auto* state = std::get_if<EngineError::StateMachine>(&engine->inner.kind);
  return state ? &state->inner : nullptr;
}

// A store failure as the facade reports it: a missing memory as MemoryNotFound, anything else as
// Store.
TessaraDBError not_found_or_store_error(TessaraDBStoreError error) {
  // Wrapped first so the same chain walk used by duplicate_key applies. Only a state machine
  // MemoryNotFound is lifted out, keeping its id; every other failure stays a Store error.
  TessaraDBError wrapped = store_error(std::move(error));
  if (const StateMachineError* state = wrapped_state_error(wrapped)) {
    if (const auto* missing = std::get_if<StateMachineError::MemoryNotFound>(&state->kind)) {
      return TessaraDBError{TessaraDBError::MemoryNotFound{missing->id.value}};
    }
  }
  return wrapped;
}

}  // namespace

// Finds a duplicate key only through the exact Store, Engine, StateMachine chain, not one nested
// deeper in the causes.
std::optional<StateMachineError::DuplicateKey> TessaraDBError::duplicate_key() const {
  const StateMachineError* state = wrapped_state_error(*this);
  if (state == nullptr) return std::nullopt;
  const auto* duplicate = std::get_if<StateMachineError::DuplicateKey>(&state->kind);
  if (duplicate == nullptr) return std::nullopt;
  return *duplicate;
}

// Tries three sources in order: the facade's own MemoryNotFound, then a state machine
// MemoryNotFound anywhere in the causes, then a segment EntryNotFound. Calls such as
// delete_memory, which return a plain Store error, therefore still yield the id here.
std::optional<std::uint64_t> TessaraDBError::missing_memory() const {
  if (const auto* missing = std::get_if<MemoryNotFound>(&kind)) return missing->id;
  if (const auto* state = find_cause<StateMachineError::MemoryNotFound>(*this)) {
    return state->id.value;
  }
  if (const auto* entry = find_cause<SegmentError::EntryNotFound>(*this)) return entry->id.value;
  return std::nullopt;
}

// A direct Io error is returned even with code 0, such as the in-use flock error or the
// forked-child refusal. An IoError deeper in the causes counts only when its code is nonzero.
const IoError* TessaraDBError::io_failure() const {
  if (const auto* io = std::get_if<Io>(&kind)) return &io->inner;
  const IoError* cause = find_cause<IoError>(*this);
  return cause != nullptr && cause->code != 0 ? cause : nullptr;
}

// Only a VectorError whose refuses_values() holds is returned; any other VectorError gives
// nullptr.
const VectorError* TessaraDBError::refused_vector_values() const {
  const VectorError* vector = find_cause<VectorError>(*this);
  return vector != nullptr && vector->refuses_values() ? vector : nullptr;
}

// When a ManifestError is among the causes, it alone decides the answer, even if a checkpoint
// error is also present. Otherwise a checkpoint serialization or checksum failure counts as
// corruption.
bool TessaraDBError::is_corruption() const {
  if (const auto* manifest = find_cause<ManifestError>(*this)) return manifest->is_corruption();
  return find_cause<CheckpointError::Serialization>(*this) != nullptr ||
         find_cause<CheckpointError::ChecksumMismatch>(*this) != nullptr;
}

// With directory "db", option dimension, open value 8 and requested value 16, the text reads:
// database directory db is already open in this process with dimension=8, not dimension=16.
std::string TessaraDBError::ConfigMismatch::text() const {
  return "database directory " + directory + " is already open in this process with " + option +
         "=" + open_value + ", not " + option + "=" + requested_value;
}

// Unlike missing_memory, this looks only at the direct Store, Vector chain, not through nested
// causes.
std::optional<VectorError::DimensionMismatch> TessaraDBError::dimension_mismatch() const {
  const auto* store = std::get_if<Store>(&kind);
  if (store == nullptr) return std::nullopt;
  const auto* vector = std::get_if<TessaraDBStoreError::Vector>(&store->inner.kind);
  if (vector == nullptr) return std::nullopt;
  const auto* mismatch = std::get_if<VectorError::DimensionMismatch>(&vector->inner.kind);
  if (mismatch == nullptr) return std::nullopt;
  return *mismatch;
}

// ---- open and close
// --------------------------------------------------------------------------------

Result<std::unique_ptr<TessaraDB>, TessaraDBError> TessaraDB::open_with_config(
    const std::filesystem::path& directory, const TessaraDBConfig& config) {
  // Validation, directory creation, the flock and the store open all happen in
  // OpenDirectory::open. A second handle on a directory already open with an equal config shares
  // the same OpenDirectory.
  auto open = OpenDirectory::open(directory, config);
  if (!open) return std::move(open).error();
  return std::unique_ptr<TessaraDB>(new TessaraDB(std::move(*open)));
}

Result<void, TessaraDBError> TessaraDB::close() {
  std::shared_ptr<OpenDirectory> open;
  {
    // Swapping under the lock leaves open_ null, so a second close, or the destructor after close,
    // finds nothing and returns success. Calls that already hold a copy from acquire keep the
    // OpenDirectory alive until they finish.
    std::scoped_lock lock(mutex_);
    open.swap(open_);
  }
  // A forked child drops its reference without flushing, because the store's files are the
  // parent's; the OpenDirectory destructor then leaves the store alone.
  if (open == nullptr || !open->opened_by_this_process()) return {};
  // The flush happens before the reference goes, so a flush failure can still be reported to the
  // caller.
  auto flushed = open->store().flush();
  open.reset();  // the last handle closes the store here
  if (!flushed) return store_error(std::move(flushed).error());
  return {};
}

// Errors from close are discarded here, since a destructor cannot return them. Callers who need
// them call close first.
TessaraDB::~TessaraDB() { static_cast<void>(close()); }

bool TessaraDB::is_closed() const { return acquire() == nullptr; }

// Returns a copy, so the OpenDirectory stays alive for the whole call even if another thread
// closes this handle meanwhile.
std::shared_ptr<OpenDirectory> TessaraDB::acquire() const {
  std::scoped_lock lock(mutex_);
  return open_;
}

bool TessaraDB::opened_by_this_process() const {
  const auto open = acquire();
  return open != nullptr && open->opened_by_this_process();
}

// ---- writes
// ---------------------------------------------------------------------------------------

Result<MemoryId, TessaraDBError> TessaraDB::remember_in_namespace(
    std::string namespace_, std::vector<float> embedding, std::optional<Metadata> metadata) {
  return remember_with_content(std::move(namespace_), std::string(), std::move(embedding),
                               std::move(metadata));
}

Result<MemoryId, TessaraDBError> TessaraDB::remember_with_content(
    std::string namespace_, std::string content, std::vector<float> embedding,
    std::optional<Metadata> metadata) {
  return remember(std::move(namespace_), std::move(content), std::move(embedding),
                  std::move(metadata), RememberOptions{});
}

Result<MemoryId, TessaraDBError> TessaraDB::remember(std::string namespace_, std::string content,
                                                     std::vector<float> embedding,
                                                     std::optional<Metadata> metadata,
                                                     RememberOptions options) {
  const auto open = acquire();
  // A closed handle returns before any id is taken.
  if (!open) return closed();
  // Taken before the call and never given back, so concurrent callers get distinct ids.
  const MemoryId id = open->take_id();
  MemoryEntry entry;
  entry.id = id;
  entry.namespace_ = std::move(namespace_);
  entry.content = std::move(content);
  entry.embedding = std::move(embedding);
  entry.metadata = metadata ? std::move(*metadata) : Metadata{};
  // Absent metadata becomes an empty Metadata. created_at is the caller's value when given,
  // otherwise the current time.
  entry.created_at = options.created_at ? *options.created_at : unix_seconds_now();
  entry.importance = options.importance;
  entry.key = std::move(options.key);
  if (auto refused = refuse_writer(*open)) return *refused;
  auto inserted = open->store().insert_memory(std::move(entry));
  if (!inserted) return store_error(std::move(inserted).error());
  return id;
}

Result<MemoryId, TessaraDBError> TessaraDB::upsert(std::string key, std::string namespace_,
                                                   std::vector<float> embedding,
                                                   std::optional<Metadata> metadata,
                                                   std::string content, float importance) {
  const auto open = acquire();
  if (!open) return closed();
  MemoryEntry entry;
  entry.namespace_ = std::move(namespace_);
  entry.content = std::move(content);
  entry.embedding = std::move(embedding);
  entry.metadata = metadata ? std::move(*metadata) : Metadata{};
  // Unlike remember, upsert always stamps created_at with the current time, and there is no way to
  // pass another value.
  entry.created_at = unix_seconds_now();
  entry.importance = importance;
  entry.key = std::move(key);
  if (auto refused = refuse_writer(*open)) return *refused;
  // An id is taken only when the key is new, so updates leave no gaps.
  auto upserted =
      open->store().upsert_memory(std::move(entry), [&open] { return open->take_id(); });
  if (!upserted) return store_error(std::move(upserted).error());
  return *upserted;
}

Result<void, TessaraDBError> TessaraDB::update(MemoryId id, MemoryUpdate change) {
  const auto open = acquire();
  if (!open) return closed();
  if (auto refused = refuse_writer(*open)) return *refused;
  // Set here, so any updated_at the caller put in change is overwritten.
  change.updated_at = unix_seconds_now();
  auto updated = open->store().update_memory(id, std::move(change));
  // A missing id comes back as MemoryNotFound via not_found_or_store_error.
  if (!updated) return not_found_or_store_error(std::move(updated).error());
  return {};
}

Result<std::size_t, TessaraDBError> TessaraDB::disconnect(MemoryId from, MemoryId to,
                                                          std::optional<std::string> relation) {
  const auto open = acquire();
  if (!open) return closed();
  if (auto refused = refuse_writer(*open)) return *refused;
  auto removed = open->store().remove_edges(from, to, std::move(relation));
  if (!removed) return not_found_or_store_error(std::move(removed).error());
  return *removed;
}

Result<void, TessaraDBError> TessaraDB::delete_memory(MemoryId id) {
  const auto open = acquire();
  if (!open) return closed();
  if (auto refused = refuse_writer(*open)) return *refused;
  auto deleted = open->store().delete_memory(id);
  // A missing id stays wrapped as a Store error here; missing_memory() still recovers it through
  // find_cause.
  if (!deleted) return store_error(std::move(deleted).error());
  return {};
}

Result<void, TessaraDBError> TessaraDB::connect(MemoryId from, MemoryId to, std::string relation) {
  const auto open = acquire();
  if (!open) return closed();
  if (auto refused = refuse_writer(*open)) return *refused;
  auto added = open->store().add_edge(from, to, std::move(relation));
  if (!added) return store_error(std::move(added).error());
  return {};
}

Result<void, TessaraDBError> TessaraDB::compact() {
  const auto open = acquire();
  if (!open) return closed();
  if (auto refused = refuse_writer(*open)) return *refused;
  auto compacted = open->store().compact_segments();
  if (!compacted) return store_error(std::move(compacted).error());
  return {};
}

Result<void, TessaraDBError> TessaraDB::flush() {
  const auto open = acquire();
  if (!open) return closed();
  if (auto refused = refuse_writer(*open)) return *refused;
  auto flushed = open->store().flush();
  if (!flushed) return store_error(std::move(flushed).error());
  return {};
}

Result<void, TessaraDBError> TessaraDB::checkpoint() {
  const auto open = acquire();
  if (!open) return closed();
  if (auto refused = refuse_writer(*open)) return *refused;
  auto done = open->store().checkpoint_now();
  if (!done) return store_error(std::move(done).error());
  return {};
}

Result<std::uint64_t, TessaraDBError> TessaraDB::backup(const std::filesystem::path& destination) {
  const auto open = acquire();
  if (!open) return closed();
  if (auto refused = refuse_writer(*open)) return *refused;
  auto pinned = open->store().pin_files();
  // Pinning and copying both fail with IoError values, which are reported as Io rather than Store.
  // The copy works from the pinned file set.
  if (!pinned) return TessaraDBError{TessaraDBError::Io{std::move(pinned).error()}};
  auto copied = copy_database(*pinned, destination, default_file_system());
  if (!copied) return TessaraDBError{TessaraDBError::Io{std::move(copied).error()}};
  return *copied;
}

// ---- bulk calls
// -----------------------------------------------------------------------------------

namespace {

// The entry of one bulk row in `namespace_`; created_at is the row's or `now`.
MemoryEntry entry_of(const std::string& namespace_, NewMemory& row, std::uint64_t now) {
  MemoryEntry entry;
  entry.namespace_ = namespace_;
  entry.content = std::move(row.content);
  entry.embedding = std::move(row.embedding);
  entry.metadata = std::move(row.metadata);
  // All rows of one call share a single `now`, so rows without their own time get the same
  // created_at.
  entry.created_at = row.created_at ? *row.created_at : now;
  entry.importance = row.importance;
  entry.key = std::move(row.key);
  return entry;
}

}  // namespace

Result<std::vector<MemoryId>, TessaraDBError> TessaraDB::remember_many(
    std::string namespace_, std::vector<NewMemory> rows) {
  const auto open = acquire();
  if (!open) return closed();
  if (auto refused = refuse_writer(*open)) return *refused;
  std::vector<MemoryId> ids;
  // Empty input returns before any id is taken or any batch is written.
  if (rows.empty()) return ids;
  ids.reserve(rows.size());
  std::vector<Command> commands;
  commands.reserve(rows.size());
  const std::uint64_t now = unix_seconds_now();
  for (NewMemory& row : rows) {
    MemoryEntry entry = entry_of(namespace_, row, now);
    // Ids are taken in row order, so ids[i] belongs to rows[i]. They are taken before
    // execute_batch runs, so a failed batch leaves them consumed.
    entry.id = open->take_id();
    ids.push_back(entry.id);
    commands.emplace_back(InsertMemory{std::move(entry)});
  }
  // All rows go to the store as one execute_batch call of InsertMemory commands.
  auto written = open->store().execute_batch(std::move(commands));
  if (!written) return store_error(std::move(written).error());
  return ids;
}

Result<std::vector<MemoryId>, TessaraDBError> TessaraDB::upsert_many(std::string namespace_,
                                                                     std::vector<NewMemory> rows) {
  const auto open = acquire();
  if (!open) return closed();
  if (auto refused = refuse_writer(*open)) return *refused;
  std::vector<MemoryEntry> entries;
  entries.reserve(rows.size());
  const std::uint64_t now = unix_seconds_now();
  for (NewMemory& row : rows) {
    // Clearing created_at makes every row use `now`, matching single upsert, which ignores caller
    // timestamps. Empty input is not short-circuited here; it goes to upsert_batch as is.
    row.created_at.reset();
    entries.push_back(entry_of(namespace_, row, now));
  }
  // Ids are taken only for new keys, so replacements leave no gaps.
  auto upserted =
      open->store().upsert_batch(std::move(entries), [&open] { return open->take_id(); });
  if (!upserted) return store_error(std::move(upserted).error());
  return std::move(*upserted);
}

Result<std::vector<std::optional<Memory>>, TessaraDBError> TessaraDB::get_many(
    std::span<const MemoryId> ids) const {
  const auto open = acquire();
  if (!open) return closed();
  // One snapshot serves all ids, so every result comes from the same state.
  const auto snapshot = open->store().snapshot();
  std::vector<std::optional<Memory>> out;
  out.reserve(ids.size());
  // The output has one slot per input id in the same order: nullopt for a missing id, and a
  // repeated id gives a repeated copy.
  for (const MemoryId id : ids) {
    const MemoryEntry* entry = snapshot->state_machine.get(id);
    out.push_back(entry ? std::optional<Memory>(*entry) : std::nullopt);
  }
  return out;
}

Result<std::size_t, TessaraDBError> TessaraDB::delete_many(std::span<const MemoryId> ids,
                                                           bool missing_ok) {
  const auto open = acquire();
  if (!open) return closed();
  if (auto refused = refuse_writer(*open)) return *refused;
  auto deleted = open->store().delete_batch(ids, missing_ok);
  // missing_ok is passed to the store. When a missing id does fail the call, the failure is mapped
  // to MemoryNotFound.
  if (!deleted) return not_found_or_store_error(std::move(deleted).error());
  return *deleted;
}

// ---- reads
// ----------------------------------------------------------------------------------------

Result<std::vector<AskHit>, TessaraDBError> TessaraDB::ask(std::vector<float> embedding,
                                                           std::size_t top_k,
                                                           std::optional<Metadata> filter) const {
  // ask_with_options always passes an embedding without text, so run_ask takes the embedding path.
  return ask_with_options(ask_options(top_k, std::move(filter)), std::move(embedding));
}

Result<std::vector<AskHit>, TessaraDBError> TessaraDB::ask_in_namespace(
    std::string namespace_, std::vector<float> embedding, std::size_t top_k,
    std::optional<Metadata> filter) const {
  QueryOptions options = ask_options(top_k, std::move(filter));
  options.namespace_ = namespace_;
  return ask_with_options(std::move(options), std::move(embedding));
}

Result<std::vector<AskHit>, TessaraDBError> TessaraDB::ask_where(
    std::optional<std::string> namespace_, std::vector<float> embedding, std::size_t top_k,
    FilterPtr filter) const {
  QueryOptions options = ask_options(top_k, std::nullopt);
  options.filter = std::move(filter);
  options.namespace_ = std::move(namespace_);
  return ask_with_options(std::move(options), std::move(embedding));
}

Result<std::vector<AskHit>, TessaraDBError> TessaraDB::ask_with_options(
    QueryOptions options, std::vector<float> embedding) const {
  return run_ask(options, AskQuery{std::move(embedding), std::nullopt});
}

Result<std::vector<AskHit>, TessaraDBError> TessaraDB::ask_vector(
    std::vector<float> embedding, const AskOptions& options) const {
  return run_ask(query_options(options), AskQuery{std::move(embedding), std::nullopt});
}

Result<std::vector<AskHit>, TessaraDBError> TessaraDB::ask_text(std::string text,
                                                                const AskOptions& options) const {
  return run_ask(query_options(options), AskQuery{std::nullopt, std::move(text)});
}

Result<std::vector<AskHit>, TessaraDBError> TessaraDB::ask_hybrid(
    std::vector<float> embedding, std::string text, const AskOptions& options) const {
  return run_ask(query_options(options), AskQuery{std::move(embedding), std::move(text)});
}

Result<std::vector<AskHit>, TessaraDBError> TessaraDB::run_ask(const QueryOptions& options,
                                                               const AskQuery& query) const {
  const auto open = acquire();
  if (!open) return closed();
  const TessaraDBStore& store = open->store();
  // Both embedding and text select a hybrid query, text alone a text query, and otherwise an
  // embedding query. Every caller in this file sets at least one of them.
  auto result = query.embedding && query.text
                    ? store.query_hybrid_with_snapshot(*query.embedding, *query.text, options)
                : query.text ? store.query_text_with_snapshot(*query.text, options)
                             : store.query_embedding_with_snapshot(*query.embedding, options);
  // Query failures are reported as Store errors, with no MemoryNotFound mapping.
  if (!result) return store_error(std::move(result).error());
  // Only a hybrid query's hits carry places (0: not in that ranking).
  auto from = [](const QueryHit& hit) {
    AskHit out{hit.id, hit.score, std::nullopt, std::nullopt};
    // For example, a hybrid hit with vector_rank 2 and keyword_rank 0 becomes vector_rank 2 with
    // no keyword_rank.
    if (hit.vector_rank != 0) out.vector_rank = hit.vector_rank;
    if (hit.keyword_rank != 0) out.keyword_rank = hit.keyword_rank;
    return out;
  };
  // Without a namespace, the query's hits are passed through in order with no further filtering or
  // top_k cut here.
  if (!options.namespace_) {
    std::vector<AskHit> hits;
    hits.reserve(result->execution.hits.size());
    for (const QueryHit& hit : result->execution.hits) hits.push_back(from(hit));
    return hits;
  }
  const std::string& namespace_ = *options.namespace_;
  const std::size_t top_k = options.top_k;
  // The query's snapshot is released before the current state is copied below.
  result->snapshot.reset();
  // The hits are checked against the state as it is now, which may already hold later writes:
  // a memory deleted or moved to another namespace since the query ran is dropped.
  const StateMachine current = store.state_machine();
  std::vector<AskHit> kept;
  for (const QueryHit& hit : result->execution.hits) {
    // top_k applies after filtering. With top_k 2 and hits a, b, c, where a has since been
    // deleted, kept ends up as b and c.
    if (kept.size() >= top_k) break;
    const MemoryEntry* entry = current.get(hit.id);
    if (entry != nullptr && entry->namespace_ == namespace_) kept.push_back(from(hit));
  }
  return kept;
}

Result<std::vector<Memory>, TessaraDBError> TessaraDB::scan(
    std::optional<std::string> namespace_, FilterPtr filter, std::optional<std::uint64_t> after,
    std::size_t limit) const {
  const auto open = acquire();
  if (!open) return closed();
  const auto snapshot = open->store().snapshot();
  // The pointers in page point into the snapshot, so each entry is copied out as Memory while the
  // snapshot is still held.
  const std::vector<const MemoryEntry*> page =
      scan_memories(snapshot->state_machine, namespace_, filter.get(), after, limit);
  std::vector<Memory> out;
  out.reserve(page.size());
  for (const MemoryEntry* entry : page) out.push_back(*entry);
  return out;
}

Result<std::size_t, TessaraDBError> TessaraDB::count(std::optional<std::string> namespace_,
                                                     FilterPtr filter) const {
  const auto open = acquire();
  if (!open) return closed();
  const auto snapshot = open->store().snapshot();
  // Counted against a single snapshot, so the count matches one state of the database.
  return count_memories(snapshot->state_machine, namespace_, filter.get());
}

Result<std::vector<std::pair<std::string, std::size_t>>, TessaraDBError> TessaraDB::namespaces()
    const {
  const auto open = acquire();
  if (!open) return closed();
  const auto snapshot = open->store().snapshot();
  std::vector<std::pair<std::string, std::size_t>> out;
  out.reserve(snapshot->state_machine.namespace_index().size());
  snapshot->state_machine.namespace_index().for_each(
      [&](std::string_view name, const PersistentSet& ids) {
        out.emplace_back(std::string(name), ids.size());
      });
  // Pairs sort by name first, then by count.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::size_t, TessaraDBError> TessaraDB::delete_where(
    FilterPtr filter, std::optional<std::string> namespace_) {
  const auto open = acquire();
  if (!open) return closed();
  if (auto refused = refuse_writer(*open)) return *refused;
  // delete_chosen calls the selector with the state it deletes from, so the chosen ids come from
  // that state rather than from a snapshot taken here. The size_t maximum removes scan_memories'
  // page limit.
  auto deleted = open->store().delete_chosen([&](const StateMachine& state) {
    std::vector<MemoryId> ids;
    for (const MemoryEntry* entry :
         scan_memories(state, namespace_, filter.get(), std::nullopt,
                       std::numeric_limits<std::size_t>::max())) {
      ids.push_back(entry->id);
    }
    return ids;
  });
  if (!deleted) return store_error(std::move(deleted).error());
  return *deleted;
}

Result<std::size_t, TessaraDBError> TessaraDB::drop_namespace(std::string namespace_) {
  // Passes no filter, so the namespace alone selects what is deleted. The result is the count
  // delete_chosen reports.
  return delete_where(nullptr, std::move(namespace_));
}

Result<Memory, TessaraDBError> TessaraDB::get_memory(MemoryId id) const {
  const auto open = acquire();
  if (!open) return closed();
  const auto snapshot = open->store().snapshot();
  const MemoryEntry* entry = snapshot->state_machine.get(id);
  // A missing id gives MemoryNotFound carrying the raw id value.
  if (entry == nullptr) return TessaraDBError{TessaraDBError::MemoryNotFound{id.value}};
  return Memory(*entry);
}

Result<Memory, TessaraDBError> TessaraDB::get_by_key(const std::string& namespace_,
                                                     const std::string& key) const {
  const auto open = acquire();
  if (!open) return closed();
  const auto snapshot = open->store().snapshot();
  const MemoryEntry* entry = snapshot->state_machine.find_by_key(namespace_, key);
  // KeyNotFound carries both the namespace and the key; message() shows them quoted.
  if (entry == nullptr) return TessaraDBError{TessaraDBError::KeyNotFound{namespace_, key}};
  return Memory(*entry);
}

Result<std::vector<float>, TessaraDBError> TessaraDB::get_embedding(MemoryId id) const {
  const auto open = acquire();
  if (!open) return closed();
  const auto snapshot = open->store().snapshot();
  const MemoryEntry* entry = snapshot->state_machine.get(id);
  if (entry == nullptr) return TessaraDBError{TessaraDBError::MemoryNotFound{id.value}};
  // The stored embedding is copied into a plain vector for the caller.
  return entry->embedding.to_vector();
}

Result<TessaraDB::Neighbors, TessaraDBError> TessaraDB::get_incoming(MemoryId id) const {
  const auto open = acquire();
  if (!open) return closed();
  // The snapshot is a temporary that lives until the end of this statement, so get_incoming runs
  // on it and its result is moved out afterwards.
  auto incoming = open->store().snapshot()->state_machine.get_incoming(id);
  if (!incoming) return TessaraDBError{TessaraDBError::MemoryNotFound{id.value}};
  return std::move(*incoming);
}

Result<TessaraDB::Neighbors, TessaraDBError> TessaraDB::get_neighbors(MemoryId id) const {
  const auto open = acquire();
  if (!open) return closed();
  // Reads the store's current state rather than a snapshot. A failure is returned as StateMachine,
  // keeping the state machine's own error rather than mapping it to MemoryNotFound.
  auto neighbours = open->store().state_machine().get_neighbors(id);
  if (!neighbours) {
    return TessaraDBError{TessaraDBError::StateMachine{std::move(neighbours).error()}};
  }
  return std::move(*neighbours);
}

Result<VerifyReport, TessaraDBError> TessaraDB::verify() const {
  const auto open = acquire();
  if (!open) return closed();
  return open->store().verify();
}

Result<VerifyReport, TessaraDBError> TessaraDB::verify_directory(
    const std::filesystem::path& directory) {
  return OpenDirectory::verify(directory);
}

std::optional<std::size_t> TessaraDB::stored_dimension(const std::filesystem::path& directory) {
  // Reads the directory's segment files directly, without opening a store or taking the flock, and
  // returns first_stored_vector_length's result as is.
  return first_stored_vector_length(DatabaseLayout(directory).segments());
}

Result<Stats, TessaraDBError> TessaraDB::stats() const {
  const auto open = acquire();
  if (!open) return closed();
  const TessaraDBStore& store = open->store();
  Stats stats;
  // Each field is read from the live store by a separate call, so concurrent writes may make
  // fields disagree with each other.
  stats.entries = store.state_machine().memory_count();
  stats.indexed_embeddings = store.indexed_embeddings();
  stats.wal_length = store.wal_len();
  stats.vector_dimension = store.vector_dimension();
  stats.storage_version = store.storage_version();
  stats.log_quarantines = store.log_quarantines();
  return stats;
}

Result<MemoryCounts, TessaraDBError> TessaraDB::counts() const {
  const auto open = acquire();
  if (!open) return closed();
  const auto snapshot = open->store().snapshot();
  // Both counts come from one snapshot, so they describe the same moment.
  return MemoryCounts{snapshot->state_machine.memory_count(), snapshot->indexes.vector.len()};
}

}  // namespace tessaradb
