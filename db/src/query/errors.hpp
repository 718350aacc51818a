#pragma once

// HybridQueryError: why a query failed. A tagged union with one message() that spells out its
// fixed texts; the store wraps it ("Query error: ..."). Kept apart from hybrid.hpp so that the
// layers above can name the error without the query's options and hooks.

#include <cstdint>
#include <string>
#include <variant>

#include "index/errors.hpp"

namespace tessaradb {

struct HybridQueryError {
  struct EmbedderError {
    std::string message;
  };
  struct VectorIndexError {
    VectorError inner;
  };
  struct GraphFailure {
    GraphError inner;
  };
  struct InvalidTopK {
    std::uint64_t top_k;
  };
  struct InvalidCandidateMultiplier {
    std::uint64_t candidate_multiplier;
  };
  struct InvalidScoreWeights {
    std::uint8_t similarity;
    std::uint8_t importance;
    std::uint8_t recency;
  };
  struct InvalidTimeRange {
    std::uint64_t start;
    std::uint64_t end;
  };
  std::variant<EmbedderError, VectorIndexError, GraphFailure, InvalidTopK,
               InvalidCandidateMultiplier, InvalidScoreWeights, InvalidTimeRange>
      kind;

  // "Embedder error: {}", "Vector error: {}", "Graph error: {}", "Invalid top_k: {}",
  // "Invalid candidate_multiplier: {}",
  // "Invalid score weights: similarity={}, importance={}, recency={}",
  // "Invalid time range: start={}, end={}".
  std::string message() const;
};

}  // namespace tessaradb
