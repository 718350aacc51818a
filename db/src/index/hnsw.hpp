#pragma once

// HnswBackend: one approximate nearest-neighbour index (an HNSW graph kept by the USearch
// library) over MemoryId keys ranked by cosine similarity, 32-bit floats, one vector per key.
// The graph holds every vector scaled to unit length (HnswBackend::unit) and walks by inner
// product, which on unit vectors is the cosine; queries are scaled the same way.
//
// The backend is shared by reference count: the writer's VectorIndex and every snapshot copy of
// it hold the same std::shared_ptr<HnswBackend>, so there is one graph per open database. All
// methods are safe to call from any thread. Searches and the other reads run concurrently, each
// search in a search slot of its own (one per hardware thread; a search waits while every slot
// is taken); add, remove and the save take the backend exclusively.
//
// Generation. Every add or remove that gets past its length check and takes the lock advances
// the graph's generation by exactly one, whether the library then succeeds or not, so a caller
// that saw generation g before its own n successful writes and sees g + n after them knows
// nobody else changed the graph in between.
//
// Only hnsw.cpp includes the library. Every library call there sits inside try/catch and every
// library result is checked, so nothing the library does escapes as an exception; library
// failures come back as HnswError::UsearchError with the library's message.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "core/memory_entry.hpp"
#include "core/result.hpp"
#include "index/errors.hpp"
#include "index/hnsw_config.hpp"
#include "index/search_hit.hpp"
#include "io/file.hpp"

namespace tessaradb {

class HnswBackend {
 public:
  // An empty index of `dimension` floats per vector. A library failure is UsearchError.
  static Result<std::shared_ptr<HnswBackend>, HnswError> create(std::size_t dimension,
                                                                HnswConfig config);

  // Fills `out` (dimension floats) with the vector of a member, as the memory holds it; false
  // when the memory has none.
  using MemberVectors = std::function<bool(MemoryId, std::span<float> out)>;

  // Reads an index file written by save_to_file, through `fs`. A path that does not exist, or
  // whose existence cannot be told, fails with IoError of kind NotFound, "HNSW index file not
  // found"; a file that cannot be read with IoError carrying the file system's message. The
  // file is untrusted input: a file that is damaged, truncated, of another dimension or metric,
  // or with multi-key mode fails with UsearchError (never a crash), and the caller rebuilds the
  // graph.
  //
  // The file holds the graph's links, not its vectors (those are the memories' own, stored in
  // the segment files): each member's vector comes from `vectors`, normalised as the graph
  // keeps it. A member it has none for, or whose vector is not the one the graph was built with
  // (its fingerprint differs: changed after the save), gets zeros, and the caller replaces or
  // removes it when it reconciles the graph with its memories. Files of the earlier form,
  // holding the vectors too, still load, their vectors taken from the file.
  static Result<std::shared_ptr<HnswBackend>, HnswError> load_from_file(
      const std::filesystem::path& path, std::size_t dimension, HnswConfig config,
      FileSystem& fs = default_file_system(), const MemberVectors& vectors = {});

  ~HnswBackend();
  HnswBackend(const HnswBackend&) = delete;
  HnswBackend& operator=(const HnswBackend&) = delete;

  // `vector` scaled to unit length, as the graph stores it: each component times 1 / its norm
  // (taken in double precision), rounded to float; a zero vector stays zero.
  static std::vector<float> unit(std::span<const float> vector);

  // Adds `vector` under `id`, growing the reserved capacity (doubling) when it is full. A vector
  // of the wrong length is DimensionMismatch, checked before the lock. A key that is already
  // present is refused by the library (UsearchError) and keeps its old vector; to replace a
  // vector, remove the key first (VectorIndex does). Ids of more than 40 bits are refused
  // (UsearchError): the graph keeps the bits above them to never reuse a removed key.
  Result<void, HnswError> add(MemoryId id, std::span<const float> vector);

  // Adds `vectors` (ids.size() rows of dimension() floats, one after the other) under `ids`,
  // which must be distinct and absent from the graph, on every thread of the process-wide
  // data-parallel pool at once (each thread in a slot of its own). The capacity is reserved once
  // for all of them. The generation advances by exactly ids.size(), as for that many add calls.
  // Every row is attempted; the first failure is returned (DimensionMismatch, checked before the
  // lock, adds nothing). An id already present is refused by the library and keeps its vector.
  Result<void, HnswError> add_many(std::span<const MemoryId> ids, std::span<const float> vectors);

  // Removes `id`; an absent key is not an error.
  Result<void, HnswError> remove(MemoryId id);

  // The `k` nearest keys, nearest first, each with its cosine similarity to `query` (the inner
  // product of the unit vectors, so within a few float roundings of the exact scan's score).
  // DimensionMismatch for a query of the wrong length; NoVectors while the reserved capacity is
  // still 0 (nothing was ever added).
  Result<SearchHits, HnswError> search(std::span<const float> query, std::size_t k) const;

  // As search, but only keys for which `accept` returns true are returned (the graph is still
  // walked through the others). `accept` runs under the backend's lock and must not call back
  // into this backend. When `all_accepted_at` equals the graph's generation at the time of the
  // search, the caller vouches that every key the graph has at that generation is one `accept`
  // would take but for `in_step_accept`, and the walk asks only `in_step_accept` (nothing: no
  // key is refused): the result is the same, only cheaper.
  // The walk keeps a list of the max(k, `expansion`) best accepted keys it has met and stops
  // when no unexplored key could enter it; `expansion` 0 means the configured ef_search (what
  // search uses). A longer list walks further: more work, fewer true neighbours missed. Below
  // ef_search it suits a selective `accept`, whose walk passes many refused keys for every
  // accepted one.
  Result<SearchHits, HnswError> search_filtered(
      std::span<const float> query, std::size_t k, const std::function<bool(MemoryId)>& accept,
      std::optional<std::uint64_t> all_accepted_at = std::nullopt,
      const std::function<bool(MemoryId)>* in_step_accept = nullptr,
      std::size_t expansion = 0) const;


  // Writes the index's links to `path` (the graph file: "TSDBHNSW", u32 version 1, a
  // fingerprint of each member's vector, then the library's serialisation with its vectors
  // excluded) durably through `fs`: creates missing parent directories (0777
  // before umask), then durable_rewrite through hnsw_temporary_for(path), so a crash leaves
  // either the old file or the new one. File-system failures are IoError with the file system's
  // message; a library failure while writing is UsearchError. After a failure `path` is as it
  // was (the temporary file may remain; the next save or open removes it). A graph that has not
  // changed since this backend wrote `path`, or read it (a file of links only), is not written
  // again while the file exists.
  Result<void, HnswError> save_to_file(const std::filesystem::path& path,
                                       FileSystem& fs = default_file_system()) const;

  // Is `id` a key of the graph?
  bool contains(MemoryId id) const;

  // A copy of the vector stored under `id` (the unit vector the graph keeps), or nothing when
  // absent.
  Result<std::optional<std::vector<float>>, HnswError> get(MemoryId id) const;

  // Every key of the graph, in no particular order.
  Result<std::vector<MemoryId>, HnswError> keys() const;

  // Number of keys held.
  std::size_t size() const;

  // The generation (see above); 0 for a new or freshly loaded graph.
  std::uint64_t generation() const;

  std::size_t dimension() const noexcept { return dimension_; }
  const HnswConfig& config() const noexcept { return config_; }

 private:
  struct Impl;  // the library index; defined in hnsw.cpp only
  // unit(), written to `out` (vector.size() floats).
  static void to_unit(std::span<const float> vector, float* out) noexcept;
  HnswBackend(std::size_t dimension, HnswConfig config, std::unique_ptr<Impl> impl);

  const std::size_t dimension_;
  const HnswConfig config_;
  // A writer holds this while it waits for mutex_, and readers pass through it before taking
  // mutex_ shared: the system's reader-writer lock prefers readers, and a steady stream of
  // overlapping searches would otherwise keep a writer waiting for ever.
  mutable std::mutex write_gate_;
  // Guards impl_ (the library index, its reserved capacity and the generation): shared by
  // searches and reads, exclusive for writes and the save. The search slots inside impl_ have
  // their own small lock, taken while this one is held shared.
  mutable std::shared_mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaradb
