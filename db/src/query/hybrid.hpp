#pragma once

// The vocabulary of a hybrid query: what the caller asks for (QueryOptions, ScoreWeights), how
// the query text becomes a vector (QueryEmbedder), what comes back (QueryHit), what can go wrong
// (HybridQueryError), and the filter that decides whether a memory is eligible
// (matches_filters). The planner (query/planner.hpp) and the executor (query/executor.hpp) build
// on these types.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/memory_entry.hpp"
#include "core/result.hpp"
#include "core/state_machine.hpp"
#include "index/errors.hpp"
#include "query/errors.hpp"

namespace tessaradb {

class FilterExpression;  // query/filter_expression.hpp

// Percentages of the three score components. A valid set adds up to exactly 100; the executor
// refuses any other sum with InvalidScoreWeights. The defaults are what every facade query
// sends, and the executor treats exactly these values as "not chosen by the caller" (it may
// replace them with the weights the query's intent suggests).
struct ScoreWeights {
  std::uint8_t similarity = 70;
  std::uint8_t importance = 20;
  std::uint8_t recency = 10;

  // Are these exactly 70, 20, 10?
  bool is_default() const noexcept { return *this == ScoreWeights{}; }
  friend bool operator==(const ScoreWeights&, const ScoreWeights&) = default;
};

// A closed interval of creation times in whole seconds: start <= created_at <= end.
struct TimeRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// How a query ranks its hits. ByPath: by the weighted score on VectorGraphTemporal and by the
// similarity alone on every other path (the executor's own rule). Weighted: by the weighted
// score whatever the path (the caller chose the weights). Similarity: by the similarity alone
// whatever the path (the caller chose no weights).
enum class Ranking : std::uint8_t { ByPath = 0, Weighted = 1, Similarity = 2 };

// What one hybrid query asks for. The defaults of top_k and candidate_multiplier are those of a
// facade query; the planner replaces candidate_multiplier with its own value in any case.
struct QueryOptions {
  // Keep only memories created within the range (both ends included). Not applied to memories
  // that enter the results through graph expansion.
  std::optional<TimeRange> time_range;
  // Graph expansion depth; absent or 0 means no expansion.
  std::optional<std::uint64_t> graph_hops;
  // Restricts the vector search and the graph expansion to one namespace (byte equality).
  std::optional<std::string> namespace_;
  // Number of hits wanted; 0 is refused with InvalidTopK. Any value up to the largest unsigned
  // is accepted: nothing is allocated beyond the candidates that exist.
  std::size_t top_k = 10;
  // Over-fetch factor of the vector search; 0 is refused with InvalidCandidateMultiplier.
  std::size_t candidate_multiplier = 5;
  // Keep only memories whose metadata holds every pair of the map (extra keys do not matter;
  // an empty map keeps everything).
  std::optional<Metadata> metadata_filter;
  // Keep only memories that pass this compiled filter (none: no such condition). Applied inside
  // the search like the metadata filter, and to the memories graph expansion brings in.
  std::shared_ptr<const FilterExpression> filter;
  ScoreWeights score_weights;
  Ranking ranking = Ranking::ByPath;
  // Apply the time range to the memories graph expansion brings in too, so that every hit was
  // created within it.
  bool time_range_bounds_expansion = false;
};

// Which signals a query uses. Bit 0: a time range is present; bit 1: graph expansion was asked
// for (graph_hops present and not 0).
enum class QueryPath : std::uint8_t {
  VectorOnly = 0,
  VectorTemporal = 1,
  VectorGraph = 2,
  VectorGraphTemporal = 3,
};

// One result. `score` ranks the hits; the other three are the component values it was made
// from, each in [0, 1] unless an input was NaN: `similarity` is the cosine mapped by
// (cos + 1) / 2 and clamped (a keyword query: the BM25 score divided by the best candidate's;
// a hybrid query: the fused score divided by the best candidate's), `importance` the memory's
// importance clamped, `recency` the memory's creation time relative to the oldest (0) and
// newest (1) candidate. Without weights the score is the similarity (a keyword query: the BM25
// score itself; a hybrid query: the fused score itself). A hybrid query's hits also carry their
// 1-based places in the vector and the keyword ranking it fused, 0 when not in that ranking.
struct QueryHit {
  MemoryId id;
  float score = 0.0f;
  float similarity = 0.0f;
  float importance = 0.0f;
  float recency = 0.0f;
  std::uint64_t vector_rank = 0;
  std::uint64_t keyword_rank = 0;
};

// Turns a query text into a vector. The executor calls it once for the query and, the first
// time a vector length is seen in the process, once for each of the three intent anchor texts
// (query/intent.hpp). An implementation must be callable from several threads at once (queries
// run concurrently). A failure is a text, reported as HybridQueryError::EmbedderError for the
// query and silently disabling intent adjustment for the anchors.
class QueryEmbedder {
 public:
  virtual ~QueryEmbedder() = default;
  virtual Result<std::vector<float>, std::string> embed(std::string_view text) const = 0;
};

// The points at which the executor reports progress to a QueryTrace, with the count it passes.
enum class QueryStage : std::uint8_t {
  Embedded = 0,     // length of the query embedding
  VectorHits = 1,   // hits returned by the vector search
  Filtered = 2,     // candidates after the metadata and time filters (applied in the search)
  Expanded = 3,     // candidates after graph expansion (only when expansion runs)
  Returned = 4,     // hits returned
};

// Optional observer of one query, called synchronously on the querying thread. An empty
// function observes nothing.
using QueryTrace = std::function<void(QueryStage stage, std::size_t count)>;

// Is `id` a memory of `state_machine` that passes every filter given? `ns`: its namespace equals
// it byte for byte. `time_range`: start <= created_at <= end. `metadata_filter` (nullptr for
// none): every key of the filter is present in the memory's metadata with an equal value.
// Cost: one lookup of the id plus one per filter key; allocates nothing.
bool matches_filters(const StateMachine& state_machine, MemoryId id,
                     std::optional<std::string_view> ns,
                     const std::optional<TimeRange>& time_range,
                     const Metadata* metadata_filter);

}  // namespace tessaradb
