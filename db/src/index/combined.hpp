#pragma once

// IndexLayer: the indexes that the store's write state and every read snapshot carry next to
// the state machine. Copying it copies the vector index in O(1) (rows are shared, see
// vector.hpp), shares the HNSW graph and copies the text index in O(1) (structurally shared,
// see text_index.hpp); the graph index has no state.

#include <cstddef>
#include <utility>

#include "index/graph.hpp"
#include "index/text_index.hpp"
#include "index/vector.hpp"

namespace tessaradb {

struct IndexLayer {
  VectorIndex vector;
  GraphIndex graph;
  // The BM25 index of every memory's content (a memory whose content has no terms is no
  // document of it).
  TextIndex text;

  explicit IndexLayer(VectorIndex vector_index) : vector(std::move(vector_index)) {}
  explicit IndexLayer(std::size_t dimension) : vector(dimension) {}
};

}  // namespace tessaradb
