#include "query/executor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "index/graph.hpp"
#include "query/filter.hpp"
#include "query/filter_expression.hpp"
#include "query/intent.hpp"

namespace tessaradb {

namespace {

using Clock = std::chrono::steady_clock;

// Embedding length -> the anchors first found valid for that length. Entries are shared
// read-only with the queries that use them, so a lookup copies a pointer, not three vectors.
struct AnchorCache {
  std::mutex mutex;  // guards `entries`
  std::unordered_map<std::size_t, std::shared_ptr<const IntentAnchors>> entries;
};

AnchorCache& intent_anchor_cache() {
  static AnchorCache cache;
  return cache;
}

std::unique_lock<std::mutex> lock_anchor_cache(AnchorCache& cache) {
  try {
    return std::unique_lock<std::mutex>(cache.mutex);
  } catch (const std::system_error&) {
    // Queries cannot go on without knowing what the cache holds.
    std::fputs("intent anchor cache lock poisoned\n", stderr);
    std::abort();
  }
}

// The anchors for embeddings of `length`, or nullptr when `embed` (a text ->
// Result<std::vector<float>, std::string> function) cannot give all three at that length. The
// cache lock is never held while `embed` runs: two queries that miss at once both embed, and the
// later store wins (both computed the same thing from the same policy unless their embedders
// differ, which the key cannot tell apart anyway).
template <typename Embed>
std::shared_ptr<const IntentAnchors> intent_anchors_for(std::size_t length, Embed&& embed) {
  AnchorCache& cache = intent_anchor_cache();
  {
    auto lock = lock_anchor_cache(cache);
    if (auto found = cache.entries.find(length); found != cache.entries.end()) {
      return found->second;
    }
  }
  const IntentPolicy policy = get_intent_policy();
  auto embed_anchor = [&](const std::string& text) -> std::optional<std::vector<float>> {
    auto vector = embed(text);
    if (!vector || vector->size() != length) return std::nullopt;
    return std::move(*vector);
  };
  auto semantic = embed_anchor(policy.semantic_text);
  if (!semantic) return nullptr;
  auto recency = embed_anchor(policy.recency_text);
  if (!recency) return nullptr;
  auto graph = embed_anchor(policy.graph_text);
  if (!graph) return nullptr;
  auto anchors = std::make_shared<const IntentAnchors>(
      IntentAnchors{std::move(*semantic), std::move(*recency), std::move(*graph)});
  auto lock = lock_anchor_cache(cache);
  cache.entries.insert_or_assign(length, anchors);
  return anchors;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::size_t>::max();
  return product;
}

// Clamps to [0, 1]; NaN stays NaN (and then ranks after every number).
float clamp_unit(float x) {
  if (x < 0.0f) return 0.0f;
  if (x > 1.0f) return 1.0f;
  return x;
}

// A strict weak ordering, also for NaN: higher score first, NaN after every number, equal
// scores by ascending id. Hits carry distinct ids, so the order is total and the result does
// not depend on the order the candidates came in.
bool ranks_before(const QueryHit& a, const QueryHit& b) noexcept {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

Result<void, HybridQueryError> validate(const QueryPlan& plan) {
  const QueryOptions& options = plan.options;
  if (options.top_k == 0) return HybridQueryError{HybridQueryError::InvalidTopK{0}};
  if (options.candidate_multiplier == 0 || plan.candidate_multiplier == 0) {
    return HybridQueryError{HybridQueryError::InvalidCandidateMultiplier{0}};
  }
  if (options.time_range && options.time_range->end < options.time_range->start) {
    return HybridQueryError{
        HybridQueryError::InvalidTimeRange{options.time_range->start, options.time_range->end}};
  }
  return {};
}

// The memories a walk of at most `hops` edges from `start` enters (GraphIndex::bfs_internal),
// each passed to `reach`. A start without outgoing edges, the common case, enters only itself;
// that answer is given without building the walk's queue and map.
template <typename Reach>
Result<void, GraphError> walk_from(const StateMachine& state_machine, MemoryId start,
                                   std::uint64_t hops, std::optional<std::string_view> ns,
                                   Reach&& reach) {
  const StateMachine::EdgeListPtr* edges = state_machine.graph().find(start.value);
  if (hops != 0 && (edges == nullptr || *edges == nullptr || (*edges)->empty())) {
    const MemoryEntry* entry = state_machine.get(start);
    if (entry == nullptr) return GraphError{GraphError::MemoryNotFound{start}};
    if (!ns || entry->namespace_ == *ns) reach(start);
    return {};
  }
  auto depths = GraphIndex::bfs_internal(state_machine, start, hops, ns);
  if (!depths) return std::move(depths).error();
  for (const auto& [id, depth] : *depths) reach(id);
  return {};
}

// Every memory reachable from a candidate within `hops` edges (inside `ns`) that passes the
// namespace and metadata filters, rescored against the query. One walk per candidate; the
// union set is the only structure that outlives a walk. When `scores_are_exact`, a candidate
// reached again keeps the score it has (the exact scan computed the very bits rescoring would
// give) and only the other memories are rescored.
Result<SearchHits, HybridQueryError> expand_along_edges(
    const SearchHits& candidates, bool scores_are_exact, std::span<const float> embedding,
    std::uint64_t hops, std::optional<std::string_view> ns, const Metadata* metadata_filter,
    const FilterExpression* expression, const StateMachine& state_machine,
    const VectorIndex& vector_index) {
  std::unordered_map<MemoryId, float> known;
  if (scores_are_exact) {
    known.reserve(candidates.size());
    for (const auto& [id, score] : candidates) known.emplace(id, score);
  }
  SearchHits kept;
  std::unordered_set<MemoryId> reached;
  reached.reserve(candidates.size());
  for (const auto& [start, score] : candidates) {
    auto walked = walk_from(state_machine, start, hops, ns, [&](MemoryId id) {
      if (reached.contains(id)) return;
      if (!matches_filters(state_machine, id, ns, std::nullopt, metadata_filter)) return;
      if (expression != nullptr && !expression->matches(*state_machine.get(id))) return;
      reached.insert(id);
      if (auto found = known.find(id); found != known.end()) kept.emplace_back(id, found->second);
    });
    if (!walked) return HybridQueryError{HybridQueryError::GraphFailure{std::move(walked).error()}};
  }
  for (const auto& [id, score] : kept) reached.erase(id);
  if (reached.empty()) return kept;
  auto rescored = vector_index.search_in_ids(embedding, reached, reached.size());
  if (!rescored) {
    return HybridQueryError{HybridQueryError::VectorIndexError{std::move(rescored).error()}};
  }
  // The order of the list does not matter: score_and_rank sorts it completely.
  kept.insert(kept.end(), rescored->begin(), rescored->end());
  return kept;
}

// The `wanted` best vectors in the scope of `ns` that pass `filter`, searched as the planner
// picks from how many memories the filter's index names.
Result<SearchHits, VectorError> search_vectors(std::span<const float> embedding,
                                               std::size_t wanted,
                                               std::optional<std::string_view> ns,
                                               const QueryPlan& plan, const MemoryFilter& filter,
                                               const StateMachine& state_machine,
                                               const VectorIndex& vector_index) {
  if (filter.keeps_everything()) {
    return vector_index.search_scoped(embedding, wanted, ns, plan.use_parallel);
  }
  const std::size_t in_scope = ns ? vector_index.partition_len(*ns) : vector_index.len();
  const std::optional<FilterCandidates> candidates = filter.candidates(state_machine);
  std::optional<std::size_t> estimate;
  if (candidates) estimate = candidates->estimate();
  std::optional<std::size_t> expansion;
  if (const auto& graph = vector_index.hnsw()) {
    expansion = std::max<std::size_t>(static_cast<std::size_t>(graph->config().ef_search), wanted);
  }
  auto passes = [&](MemoryId id) {
    const MemoryEntry* entry = state_machine.get(id);
    return entry != nullptr && filter.matches(*entry);
  };
  const FilterStrategy strategy = QueryPlanner::filter_strategy(estimate, in_scope, expansion);
  if (strategy == FilterStrategy::ScoreMatches) {
    std::vector<MemoryId> ids;
    ids.reserve(std::min(*estimate, in_scope));
    candidates->for_each([&](MemoryId id) {
      if (candidates->exact || passes(id)) ids.push_back(id);
    });
    return vector_index.search_among(embedding, ids, wanted, ns);
  }
  return vector_index.search_filtered(embedding, wanted, ns, plan.use_parallel,
                                      strategy == FilterStrategy::GraphWithPredicate, passes);
}

// Does the path rank by importance and recency besides similarity?
bool weighs_beyond_similarity(QueryPath path) { return path == QueryPath::VectorGraphTemporal; }

// Scores the candidates that are still memories, sorts them and keeps the first top_k.
std::vector<QueryHit> score_and_rank(const SearchHits& candidates, const ScoreWeights& weights,
                                     QueryPath path, std::size_t top_k,
                                     const StateMachine& state_machine) {
  std::vector<QueryHit> hits;
  if (candidates.empty()) return hits;
  hits.reserve(candidates.size());
  std::vector<std::uint64_t> created;
  created.reserve(candidates.size());
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t newest = 0;
  for (const auto& [id, cosine] : candidates) {
    const MemoryEntry* entry = state_machine.get(id);
    if (entry == nullptr) continue;  // vanished between search and scoring
    QueryHit hit;
    hit.id = id;
    hit.similarity = clamp_unit((cosine + 1.0f) * 0.5f);
    hit.importance = clamp_unit(entry->importance);
    hits.push_back(hit);
    created.push_back(entry->created_at);
    oldest = std::min(oldest, entry->created_at);
    newest = std::max(newest, entry->created_at);
  }

  const float range = static_cast<float>(newest - oldest);
  const float w_s = static_cast<float>(weights.similarity) / 100.0f;
  const float w_i = static_cast<float>(weights.importance) / 100.0f;
  const float w_r = static_cast<float>(weights.recency) / 100.0f;
  const bool weighted = weighs_beyond_similarity(path);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    QueryHit& hit = hits[i];
    hit.recency = newest == oldest ? 1.0f : static_cast<float>(created[i] - oldest) / range;
    hit.score = weighted ? ((hit.importance * w_i) + (hit.similarity * w_s)) + (hit.recency * w_r)
                         : hit.similarity;
  }

  if (top_k < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(top_k), hits.end(),
                      ranks_before);
    hits.resize(top_k);
  } else {
    std::sort(hits.begin(), hits.end(), ranks_before);
  }
  return hits;
}

// Everything after the query's embedding is known: intent adjustment with `anchors` (none: the
// options stand), the vector search, the filters, graph expansion, scoring and ranking.
Result<QueryExecution, HybridQueryError> execute_embedded(
    Clock::time_point started, std::span<const float> embedding, const IntentAnchors* anchors,
    const QueryPlan& plan, const StateMachine& state_machine, const VectorIndex& vector_index,
    const QueryTrace& trace) {
  auto report = [&trace](QueryStage stage, std::size_t count) {
    if (trace) trace(stage, count);
  };
  // A NaN or an overflowing norm would score every candidate NaN: refused before any search.
  if (auto refused = VectorIndex::refuse_values(embedding)) {
    return HybridQueryError{HybridQueryError::VectorIndexError{std::move(*refused)}};
  }
  const QueryOptions& options = plan.options;
  // The weights and depth this query runs with: the caller's, unless its intent adjusts them.
  ScoreWeights weights = options.score_weights;
  std::optional<std::uint64_t> graph_hops = options.graph_hops;
  if (anchors != nullptr) {
    const IntentPolicy policy = get_intent_policy();
    const auto adjustments = QueryPlanner::infer_intent_adjustments(
        embedding, anchors->semantic_anchor, anchors->recency_anchor, anchors->graph_anchor,
        policy.hops2_threshold, policy.hops3_threshold, policy.importance_pct);
    if (adjustments) {
      if (weights.is_default()) weights = adjustments->weights;
      if (graph_hops) graph_hops = adjustments->graph_hops;
    }
  }
  if (weights.similarity + weights.importance + weights.recency != 100) {
    return HybridQueryError{HybridQueryError::InvalidScoreWeights{
        weights.similarity, weights.importance, weights.recency}};
  }

  // The graph returns its best `top_k` after a walk of ef_search candidates; asking it for more
  // would widen the walk past ef_search. Ranked by similarity alone, more candidates than top_k
  // cannot change the answer (a memory outside the top_k by similarity, or reached from one,
  // never ranks above the top_k), so the graph is asked for top_k; the weighted path
  // re-ranks by importance and recency too and keeps the planner's over-fetch. The exact scan
  // over-fetches as planned, which costs it nothing.
  const std::size_t requested = vector_index.hnsw() != nullptr && !weighs_beyond_similarity(plan.path)
                                    ? options.top_k
                                    : saturating_mul(options.top_k, plan.candidate_multiplier);
  const std::optional<std::string_view> ns =
      options.namespace_ ? std::optional<std::string_view>(*options.namespace_) : std::nullopt;
  const Metadata* metadata_filter = options.metadata_filter ? &*options.metadata_filter : nullptr;
  const QueryOptionsFilter options_filter(options.time_range, metadata_filter);
  const FilterExpression* expression = options.filter.get();
  std::optional<FilterConjunction> both;
  if (expression != nullptr) both.emplace(options_filter, *expression);
  const MemoryFilter& filter = both ? static_cast<const MemoryFilter&>(*both) : options_filter;
  auto found = search_vectors(embedding, requested, ns, plan, filter, state_machine, vector_index);
  if (!found) return HybridQueryError{HybridQueryError::VectorIndexError{std::move(found).error()}};
  SearchHits candidates = std::move(*found);
  report(QueryStage::VectorHits, candidates.size());
  // The namespace, the time range and the metadata filter were applied inside the search.
  report(QueryStage::Filtered, candidates.size());

  const bool expands = (static_cast<std::uint8_t>(plan.path) & 2) != 0;
  if (expands && graph_hops && *graph_hops != 0) {
    // Without a graph the exact scan answered, and its scores are the exact cosines.
    const bool scores_are_exact = vector_index.hnsw() == nullptr;
    auto expanded = expand_along_edges(candidates, scores_are_exact, embedding, *graph_hops, ns,
                                       metadata_filter, expression, state_machine,
                                       vector_index);
    if (!expanded) return std::move(expanded).error();
    candidates = std::move(*expanded);
    report(QueryStage::Expanded, candidates.size());
  }

  QueryExecution execution;
  execution.hits = score_and_rank(candidates, weights, plan.path, options.top_k, state_machine);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  execution.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  execution.vector_candidates = requested;
  execution.filtered_candidates = execution.hits.size();
  execution.returned = execution.hits.size();
  execution.path = plan.path;
  execution.use_parallel = plan.use_parallel;
  report(QueryStage::Returned, execution.hits.size());
  return execution;
}

}  // namespace

Result<QueryExecution, HybridQueryError> QueryExecutor::execute_with_trace(
    std::string_view query_text, const QueryPlan& plan, const StateMachine& state_machine,
    const VectorIndex& vector_index, const QueryEmbedder& embedder, const QueryTrace& trace) {
  const Clock::time_point started = Clock::now();
  if (auto valid = validate(plan); !valid) return std::move(valid).error();
  auto embedded = embedder.embed(query_text);
  if (!embedded) {
    return HybridQueryError{HybridQueryError::EmbedderError{std::move(embedded).error()}};
  }
  const std::vector<float> embedding = std::move(*embedded);
  if (trace) trace(QueryStage::Embedded, embedding.size());
  const auto anchors = intent_anchors_for(
      embedding.size(), [&](std::string_view text) { return embedder.embed(text); });
  return execute_embedded(started, embedding, anchors.get(), plan, state_machine, vector_index,
                          trace);
}

Result<QueryExecution, HybridQueryError> QueryExecutor::execute_embedding(
    std::span<const float> embedding, const QueryPlan& plan, const StateMachine& state_machine,
    const VectorIndex& vector_index, const QueryTrace& trace) {
  const Clock::time_point started = Clock::now();
  if (auto valid = validate(plan); !valid) return std::move(valid).error();
  if (trace) trace(QueryStage::Embedded, embedding.size());
  // No text, so no intent: the caller's weights and depth stand.
  return execute_embedded(started, embedding, /*anchors=*/nullptr, plan, state_machine,
                          vector_index, trace);
}

}  // namespace tessaradb
