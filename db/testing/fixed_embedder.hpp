#pragma once

// FixedEmbedder: a query embedder that answers every text, the query's and the intent anchors'
// alike, with a copy of one vector. Tests use it to drive the text entry points of the executor
// and the store the way a caller holding only a vector would (execute_embedding gives the same
// results). Never fails; any number of threads may call it at once.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "query/hybrid.hpp"

namespace tessaradb::testing {

class FixedEmbedder final : public QueryEmbedder {
 public:
  explicit FixedEmbedder(std::vector<float> vector) : vector_(std::move(vector)) {}
  Result<std::vector<float>, std::string> embed(std::string_view) const override { return vector_; }

 private:
  std::vector<float> vector_;
};

}  // namespace tessaradb::testing
