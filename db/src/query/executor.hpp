#pragma once

// QueryExecutor: answers one hybrid query against one read snapshot. It embeds the query text,
// lets the query's intent adjust weights and graph depth, over-fetches vector candidates among
// the memories that pass its namespace, metadata and time filters, widens them along graph
// edges, scores them and returns the best top_k with a few execution figures.
//
// Its only lasting state is the process-wide intent anchor cache: for each embedding length,
// the embeddings of the intent policy's three texts (semantic, recency, graph), stored the first
// time a query of that length gets all three from its embedder with that length, and kept until
// the process ends. The key is the length alone, so the embedder that first fills an entry fixes
// the anchors of every later query of that length, whatever embedder those use. A query that
// comes as a vector (execute_embedding) neither reads nor fills the cache.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/state_machine.hpp"
#include "index/text_index.hpp"
#include "index/vector.hpp"
#include "query/hybrid.hpp"
#include "query/planner.hpp"

namespace tessaradb {

// The embeddings of the intent policy's three texts, all of one length.
struct IntentAnchors {
  std::vector<float> semantic_anchor;
  std::vector<float> recency_anchor;
  std::vector<float> graph_anchor;
};

// The result of one query.
struct QueryExecution {
  // Whole milliseconds from the start of the call to the end of scoring.
  std::uint64_t elapsed_ms = 0;
  // Vector hits requested: top_k times the plan's candidate_multiplier, saturating.
  std::size_t vector_candidates = 0;
  // Both equal to hits.size().
  std::size_t filtered_candidates = 0;
  std::size_t returned = 0;
  QueryPath path = QueryPath::VectorOnly;
  bool use_parallel = false;
  // Best first: score descending, NaN scores after every number, equal scores by ascending id.
  std::vector<QueryHit> hits;
};

class QueryExecutor {
 public:
  // Runs `plan` (made by QueryPlanner::plan) against a snapshot's state machine and vector
  // index, which are only read and must stay alive and unchanged for the call. Steps and
  // errors, in order:
  //  1. top_k 0: InvalidTopK(0); candidate_multiplier 0 (in the options or the plan):
  //     InvalidCandidateMultiplier(0); a time range with end < start: InvalidTimeRange.
  //     Nothing has been embedded yet.
  //  2. Embed `query_text`; a failure is EmbedderError. Trace: Embedded.
  //  3. Intent anchors for the embedding's length (cached; see above). When available and
  //     QueryPlanner::infer_intent_adjustments returns adjustments, weights of exactly 70/20/10
  //     are replaced by the adjusted weights and a present graph_hops by the adjusted depth.
  //     Anchor failures only disable this step.
  //  4. Weights not adding up to 100: InvalidScoreWeights.
  //  5. The top_k * candidate_multiplier (saturating) best vectors in the options' namespace
  //     among the memories that pass the time range, the metadata filter and the compiled
  //     filter (options.filter, query/filter_expression.hpp), which apply inside
  //     the search (query/filter.hpp): without a filter VectorIndex::search_scoped; with one,
  //     as QueryPlanner::filter_strategy picks from the matches the metadata index names, the
  //     named memories scored directly (VectorIndex::search_among) or the exact scan or graph
  //     search with the filter inside (VectorIndex::search_filtered). In exact mode the hits are
  //     exactly those of a full scan over the memories that pass. An error is VectorIndexError.
  //     Trace: VectorHits.
  //  6. Trace: Filtered, with the same count (the filters were applied in step 5).
  //  7. When the path has graph expansion and graph_hops is present and not 0: walk from every
  //     candidate (GraphIndex::bfs_internal, within the namespace); an error is GraphFailure.
  //     Every memory reached that passes the namespace, the metadata filter and the compiled
  //     filter (not the time range: a neighbour outside it can enter here) is rescored with VectorIndex::search_in_ids, and
  //     these become the candidates. Trace: Expanded.
  //  8. Score the candidates that still exist: similarity = clamp((cos + 1) / 2, 0, 1);
  //     importance clamped to [0, 1]; recency relative to the candidates' creation times. The
  //     score is the weighted sum on VectorGraphTemporal and the similarity alone on every other
  //     path. Sort (see QueryExecution::hits) and keep the first top_k. Trace: Returned.
  // All filtered out is an empty hit list, not an error. Thread-safe: any number of queries may
  // run at once. Allocates in proportion to the candidates found, never to top_k.
  static Result<QueryExecution, HybridQueryError> execute_with_trace(
      std::string_view query_text, const QueryPlan& plan, const StateMachine& state_machine,
      const VectorIndex& vector_index, const QueryEmbedder& embedder,
      const QueryTrace& trace = {});

  // Runs `plan` for a caller that holds the query's vector: the steps above without 2 and 3.
  // There is no text to embed and no intent to infer, so the options' weights and graph depth
  // stand as given, and the answer depends only on the vector, the plan and the snapshot, never
  // on what the process asked before. Same errors (EmbedderError aside), trace and threading.
  static Result<QueryExecution, HybridQueryError> execute_embedding(
      std::span<const float> embedding, const QueryPlan& plan, const StateMachine& state_machine,
      const VectorIndex& vector_index, const QueryTrace& trace = {});

  // Runs `plan` as a keyword query: the steps above with the BM25 search of `text`
  // (TextIndex) in place of the vector search, no embedding and no intent (the options' weights
  // and graph depth stand). Step 5 finds the top_k * candidate_multiplier best documents that
  // pass the filters (a filter whose index names at most an eighth of the documents scores just
  // those); step 7 scores what expansion brings in by its BM25 score (0 for a memory holding
  // none of the terms); step 8 takes as similarity the BM25 score divided by the best
  // candidate's, and ranks by the BM25 score itself unless the ranking is weighted. A text
  // without terms finds nothing. Same errors (no EmbedderError, no VectorIndexError), trace
  // and threading.
  static Result<QueryExecution, HybridQueryError> execute_text(
      std::string_view text, const QueryPlan& plan, const StateMachine& state_machine,
      const TextIndex& text_index, const QueryTrace& trace = {});

  // Runs `plan` as a hybrid query: the vector ranking of `embedding` (execute_embedding) and the
  // keyword ranking of `text` (execute_text), each by its own score (Ranking::Similarity), with
  // the plan's filters, time range and graph depth, each fusion_depth(top_k) deep, fused by
  // reciprocal rank (index/rank_fusion.hpp, k = kRankFusionK). The fused score is the score;
  // with a weighted ranking the similarity component is the fused score divided by the best
  // candidate's. Every hit carries its places in the two rankings. Errors: those of the plan
  // and the weights first, then those of either ranking.
  static Result<QueryExecution, HybridQueryError> execute_hybrid(
      std::span<const float> embedding, std::string_view text, const QueryPlan& plan,
      const StateMachine& state_machine, const VectorIndex& vector_index,
      const TextIndex& text_index);

  // How deep each ranking of a hybrid query is: 2 * top_k + 60 (saturating). A memory in
  // neither list scores at most 2 / (k + depth + 1) <= 1 / (k + top_k), which the top_k-th
  // fused hit reaches from its first ranking alone, so it could not have entered the results.
  static constexpr std::size_t kFusionDepthExtra = 60;
  static std::size_t fusion_depth(std::size_t top_k);
};

}  // namespace tessaradb
