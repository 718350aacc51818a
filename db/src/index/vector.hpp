#pragma once

// VectorIndex: one embedding per memory, grouped by namespace, answering top-k cosine-similarity
// searches over all namespaces or over one.
//
// Scores. A score is cosine similarity in single precision with sums taken in element order:
// dot = sum q[i]*v[i], nv = sum v[i]*v[i], nq = sum q[i]*q[i], each accumulated from 0.0f in
// index order without fused multiply-add; score = dot / (sqrt(nv) * sqrt(nq)), and 0.0 when nv
// is 0. Every search path (sequential, parallel, by ids) returns exactly these bits. NaN inputs
// are not rejected and propagate into scores.
//
// Order. Results are sorted by score descending; equal scores keep the order in which the scan
// produced them (a deterministic order for a given index value: namespaces, then rows in
// insertion order); NaN scores sort after every number. The list is cut to top_k; nothing is
// allocated beyond min(top_k, candidates).
//
// Copies. Copying a VectorIndex is O(1) in the number of vectors: the rows of each namespace
// live in an append-only arena of fixed-capacity blocks that copies share, and the id and
// namespace maps are persistent maps. A copy behaves exactly like a deep copy taken at that
// moment: later writes to either side are invisible to the other. The HNSW graph, when there is
// one, is shared by all copies.
//
// Threads. One thread may write an index while any number of threads read copies of it
// (the store's snapshots). A single index value must not be written and read at once.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/memory_entry.hpp"
#include "core/persistent_map.hpp"
#include "core/result.hpp"
#include "index/errors.hpp"
#include "index/hnsw.hpp"
#include "index/search_hit.hpp"
#include "index/vector_arena.hpp"

namespace tessaradb {

class VectorIndex;

// A predicate over memory ids: true keeps the id. Searches may call it from several threads at
// once (a parallel scan, concurrent graph searches), so it must only read.
using IdFilter = std::function<bool(MemoryId)>;

class VectorIndex {
 public:
  // An empty index of `dimension` floats per vector, exact search only.
  explicit VectorIndex(std::size_t dimension);

  // An empty index with an HNSW backend: `loaded` when given (read with load_hnsw), else a fresh
  // HnswBackend::create(dimension, config). If creation fails the result is NoEmbeddings (the
  // HNSW error is dropped) and the caller falls back to VectorIndex(dimension).
  static Result<VectorIndex, VectorError> new_with_loaded_hnsw(std::size_t dimension,
                                                               const HnswConfig& config,
                                                               std::shared_ptr<HnswBackend> loaded);

  VectorIndex(const VectorIndex&) = default;  // O(1); see "Copies" above
  VectorIndex& operator=(const VectorIndex&) = default;
  VectorIndex(VectorIndex&&) noexcept = default;
  VectorIndex& operator=(VectorIndex&&) noexcept = default;

  std::size_t dimension() const noexcept { return dimension_; }
  // DimensionMismatch {dimension(), length} unless `length` is dimension(): the check every
  // write of a vector makes, for callers that refuse a vector before anything else happens.
  Result<void, VectorError> check_length(std::size_t length) const;

  // The values every vector written or asked with must have, checked by the callers that refuse
  // a vector before anything else happens (the store before a write reaches the log, the query
  // executor before a search): NonFinite {i} for the first component i that is NaN or
  // infinite, else NormTooLarge when the norm is 2^63 or more (summed in double precision), else
  // nothing. Below that bound squared norms and dot products stay below 2^126, inside single
  // precision with room for rounding, so no score is ever NaN or infinite. `Floats` is any
  // range of floats (a span, an Embedding). O(length).
  template <typename Floats>
  static std::optional<VectorError> refuse_values(const Floats& values);

  // Adds or replaces the vector of `id` under `ns`. A vector whose length is not dimension() is
  // DimensionMismatch {dimension(), length} and changes nothing. An id stored under another
  // namespace moves: its old partition stays, even when left empty. With an HNSW backend the id
  // is also put into the graph; a different vector already there for `id` is removed first so
  // the graph holds the new one, an equal one is kept as it is. HNSW errors are ignored.
  // Cost: O(dimension + log n), amortised (dead rows are reclaimed by rebuilding a partition
  // once they outnumber its live rows).
  Result<void, VectorError> index_in_namespace(std::string_view ns, MemoryId id,
                                               std::span<const float> vector);
  Result<void, VectorError> index_in_namespace(std::string_view ns, MemoryId id,
                                               const std::vector<float>& vector) {
    return index_in_namespace(ns, id, std::span<const float>(vector));
  }
  // The same for an Embedding (absent counts as length 0); a strided one is gathered first.
  Result<void, VectorError> index_in_namespace(std::string_view ns, MemoryId id,
                                               const Embedding& vector);

  // One vector of index_many.
  struct NamespacedVector {
    std::string_view ns;
    MemoryId id;
    const Embedding* vector;
  };
  // index_in_namespace for each of `rows` in order, with the same result, except that the ids new
  // to the graph go into it together (HnswBackend::add_many, on every core) once every row is
  // stored. The ids must be distinct. All lengths are checked first: a wrong one is
  // DimensionMismatch and changes nothing.
  Result<void, VectorError> index_many(std::span<const NamespacedVector> rows);

  // A bulk load: until end_bulk_load, rows stored by index_in_namespace leave their squared
  // norms to be computed eight at a time, from whole tiles, instead of one element-order sum per
  // row (the same bits either way). Nothing may search, score or copy this value in between;
  // row_view, has, remove and further stores may be called. The pages of large blocks are
  // faulted in ahead of the rows on another thread meanwhile. end_bulk_load computes the norms
  // still pending and hands back the pages faulted in past the last rows.
  void begin_bulk_load() noexcept { bulk_loading_ = true; }
  void end_bulk_load();

  // A view of the row stored for `id` (absent when `id` is not stored). Rows never change once
  // written, and the view keeps its block alive, so it stays valid and equal to what was stored
  // for as long as it is held, whatever later writes, rebuilds or copies of the index do. Lets
  // the state share the index's floats instead of holding a copy. O(log n).
  Embedding row_view(MemoryId id) const;

  // Ids whose rows a write of this index value moved into a new block (a partition rebuilt to
  // reclaim dead rows) since the last call, in no particular order; views taken before the move
  // keep the old block alive until they are replaced by fresh ones. Clears the list.
  std::vector<MemoryId> take_moved_ids() { return std::exchange(moved_ids_, {}); }

  // Forgets `id` (also in the HNSW graph, errors ignored); an unknown id succeeds unchanged. The
  // partition is dropped when this leaves it empty. Never fails in practice.
  Result<void, VectorError> remove(MemoryId id);

  // Is `id` stored (in the partition its namespace names)?
  bool has(MemoryId id) const;

  // Number of vectors over all partitions.
  std::size_t len() const noexcept { return live_count_; }

  // The namespace `id` is stored under, or nothing. The view lives as long as this index value
  // is neither written nor destroyed.
  std::optional<std::string_view> namespace_of(MemoryId id) const;

  // A copy of the stored vector of `id`, or nothing.
  std::optional<std::vector<float>> vector_of(MemoryId id) const;

  // Partitions present (including partitions left empty by a move) and one partition's size.
  std::size_t partition_count() const noexcept { return partitions_.size(); }
  bool has_partition(std::string_view ns) const;
  std::size_t partition_len(std::string_view ns) const;  // 0 when absent

  // Calls f(MemoryId) for every stored id, ascending.
  template <typename F>
  void for_each_id(F&& f) const {
    ids_.for_each([&](std::uint64_t id, const detail::RowLocation&) { f(MemoryId{id}); });
  }

  // The top_k most similar vectors, over the partition of `ns` or over all partitions. Checks,
  // in order: EmptyQuery; DimensionMismatch; NoEmbeddings when len() is 0 (also with `ns`);
  // InvalidTopK(0). With an HNSW backend the graph answers first, restricted to ids of this
  // index value (and of `ns` when given); if the graph fails, the Warning "HNSW search failed,
  // falling back to exact: {debug form}" is logged (core/log.hpp) and the exact scan runs; if it
  // returns fewer than min(top_k, vectors in scope) hits, the exact scan runs silently. Exact
  // scan: ZeroVector for a zero query; a namespace without partition gives an empty list;
  // nothing scored gives an empty list with `ns`, NoEmbeddings without. `use_parallel` scores
  // on the process-wide data-parallel pool; the result is identical to the sequential one.
  Result<SearchHits, VectorError> search_scoped(std::span<const float> query, std::size_t top_k,
                                                std::optional<std::string_view> ns,
                                                bool use_parallel) const;

  // As search_scoped, keeping only ids for which `keep` returns true, inside the search: the
  // result is the top_k best of the kept vectors in scope, not a cut of an unfiltered list.
  // With `use_graph` and an HNSW backend the graph answers, with `keep` inside its walk; when it
  // fails or returns fewer than top_k hits (which a filter keeping fewer than top_k vectors
  // gives too) the exact scan answers instead. The exact scan scores every row in scope and asks
  // `keep` only about rows whose score could still enter the top_k, so a filter costs little
  // on top of the scan. `graph_expansion` sets the length of the walk's candidate list
  // (HnswBackend::search_filtered; 0: the graph's ef_search): longer walks further and misses
  // fewer of the true top_k. Checks and errors as search_scoped.
  Result<SearchHits, VectorError> search_filtered(std::span<const float> query,
                                                  std::size_t top_k,
                                                  std::optional<std::string_view> ns,
                                                  bool use_parallel, bool use_graph,
                                                  const IdFilter& keep,
                                                  std::size_t graph_expansion = 0) const;

  // The top_k most similar among `ids` (each listed once) that are stored in the partition of
  // `ns`, or in any partition without one; other ids are skipped. Scores are the exact scan's
  // bits; equal scores keep list order. Cost: a lookup and a row score per id, nothing per row
  // outside the list. Checks, in order: EmptyQuery, DimensionMismatch, NoEmbeddings (len() 0),
  // InvalidTopK(0), ZeroVector.
  Result<SearchHits, VectorError> search_among(std::span<const float> query,
                                               std::span<const MemoryId> ids, std::size_t top_k,
                                               std::optional<std::string_view> ns) const;

  // The top_k most similar among `ids`; ids that are not stored are skipped. Checks, in order:
  // EmptyQuery, DimensionMismatch, NoEmbeddings (len() 0), InvalidTopK(0); an empty `ids`
  // gives an empty list; then ZeroVector for a zero query.
  Result<SearchHits, VectorError> search_in_ids(std::span<const float> query,
                                                const std::unordered_set<MemoryId>& ids,
                                                std::size_t top_k) const;

  // Scores `ids` in list order (unknown ids skipped), sorts and cuts to top_k. Only ZeroVector
  // is checked; a query of another length than dimension() scores every id 0.0.
  Result<SearchHits, VectorError> rerank_exact(std::span<const float> query,
                                               std::span<const MemoryId> ids,
                                               std::size_t top_k) const;

  // Reads the HNSW file at `path` through `fs`. A path that cannot be inspected (it does not
  // exist) is success with nullptr; otherwise the loaded backend, or an error whose text is the
  // HnswError's display text.
  static Result<std::shared_ptr<HnswBackend>, IndexIoError> load_hnsw(
      const std::filesystem::path& path, std::size_t dimension, const HnswConfig& config,
      FileSystem& fs = default_file_system(), const HnswBackend::MemberVectors& vectors = {});

  // Saves the attached HNSW graph durably to `path` through `fs`; success at once without one. The error
  // text is the HnswError's display text.
  Result<void, IndexIoError> save_hnsw(const std::filesystem::path& path,
                                       FileSystem& fs = default_file_system()) const;

  // Gives an index filled without a graph (the rows decoded at open) its HNSW backend and makes
  // the graph hold exactly the index's vectors: `loaded` (read with load_hnsw) keeps every
  // member whose vector equals the row's, has the others replaced and the missing ones added,
  // and loses its keys the index does not hold; without it a fresh graph gets every row. The
  // rows the graph lacks go in with add_many, a few thousand at a time, on every core. False
  // when no graph could be created; the index then stays exact.
  bool attach_hnsw(const HnswConfig& config, std::shared_ptr<HnswBackend> loaded);

  // After the index was filled from the state around a graph loaded from disk: removes every
  // graph key that this index does not hold. Together with index_in_namespace (which adds
  // missing keys and replaces changed vectors) this makes the graph match the index. Returns the
  // number of keys removed. No-op without a backend.
  std::size_t remove_stale_hnsw_keys();

  const std::shared_ptr<HnswBackend>& hnsw() const noexcept { return hnsw_; }

 private:
  std::optional<std::uint32_t> namespace_number(std::string_view ns) const;
  std::uint32_t intern_namespace(std::string_view ns);
  const detail::VectorArena* arena(std::uint32_t number) const;
  detail::VectorArena& arena_for_write(std::uint32_t number);
  const detail::BlockRef* row_block(const detail::RowLocation& location) const;
  // The block and row where `id` is stored as this value sees it, or {nullptr, 0}.
  std::pair<const detail::BlockRef*, std::uint32_t> find_row(MemoryId id) const;
  // Marks the row of `location` dead; the arena is rebuilt or dropped as the rules say.
  void retire_row(const detail::RowLocation& location, bool drop_if_empty);
  void rebuild_arena_if_worthwhile(std::uint32_t number);
  void put_into_hnsw(MemoryId id, std::span<const float> vector);
  // Whether the graph holds `id` with exactly `vector` (scaled to unit length, as it keeps it).
  bool graph_holds(MemoryId id, std::span<const float> vector) const;
  // Copies the row at `location` into `out` (dimension() floats); false when its block is gone.
  bool copy_row(const detail::RowLocation& location, std::span<float> out) const;
  // Updates hnsw_in_step_at_ after `writes` graph writes that started at generation `before`.
  void note_hnsw_writes(std::uint64_t before, std::uint64_t writes, bool all_succeeded);
  // Arenas to scan: the one of `ns`, or all. Empty optional when `ns` has no partition.
  std::vector<const detail::VectorArena*> scope(std::optional<std::string_view> ns) const;
  // The checks every search makes first, in order: EmptyQuery, DimensionMismatch,
  // NoEmbeddings, InvalidTopK.
  std::optional<VectorError> refuse_search(std::span<const float> query, std::size_t top_k) const;
  // The graph's answer over the scope of `ns`, filtered by `keep` when given; nothing when the
  // graph fails or returns fewer hits than it should (see search_scoped and search_filtered).
  // `expansion` is the walk's list length (0: ef_search).
  std::optional<SearchHits> graph_search(std::span<const float> query, std::size_t top_k,
                                         std::optional<std::string_view> ns,
                                         const IdFilter* keep, std::size_t expansion = 0) const;
  Result<SearchHits, VectorError> exact_scan(std::span<const float> query, std::size_t top_k,
                                             std::optional<std::string_view> ns,
                                             bool use_parallel,
                                             const IdFilter* keep = nullptr) const;

  std::size_t dimension_ = 0;
  // namespace number -> that namespace's rows; numbers are never reused.
  // Arenas are changed in place while only this value holds them, and copied (O(1)) otherwise.
  PersistentMap<std::shared_ptr<detail::VectorArena>> partitions_;
  // hash of the namespace name -> (name, number) pairs with that hash.
  PersistentMap<detail::NamespaceSlot> names_;
  // id -> where its row is.
  PersistentMap<detail::RowLocation> ids_;
  std::uint32_t next_namespace_number_ = 0;
  // The name intern_namespace looked up last, and its number (shared by copies of this value).
  std::shared_ptr<const std::pair<std::string, std::uint32_t>> last_interned_;
  std::size_t live_count_ = 0;
  std::shared_ptr<HnswBackend> hnsw_;
  // The graph generation at which the graph held, for every id of this value, exactly this
  // value's vector, and no key this value does not hold unless hnsw_has_unknown_keys_ (a graph
  // loaded from disk, until its stale keys are removed). Empty once that is not known (a graph
  // write failed, or another index value wrote the graph). While it equals the graph's current
  // generation, HNSW searches need not filter keys.
  std::optional<std::uint64_t> hnsw_in_step_at_;
  bool hnsw_has_unknown_keys_ = false;
  // See take_moved_ids; empty except between a write and the writer's next take_moved_ids.
  std::vector<MemoryId> moved_ids_;
  // Between begin_bulk_load and end_bulk_load: rows are stored with their norms pending.
  bool bulk_loading_ = false;
};

template <typename Floats>
std::optional<VectorError> VectorIndex::refuse_values(const Floats& values) {
  constexpr double kMaxSquaredNorm = 85070591730234615865843651857942052864.0;  // 2^126
  double squared_norm = 0.0;
  std::uint64_t index = 0;
  for (const float value : values) {
    if (!std::isfinite(value)) return VectorError{VectorError::NonFinite{index}};
    squared_norm += static_cast<double>(value) * static_cast<double>(value);
    ++index;
  }
  if (squared_norm >= kMaxSquaredNorm) return VectorError{VectorError::NormTooLarge{}};
  return std::nullopt;
}

}  // namespace tessaradb
