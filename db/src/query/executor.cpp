#include "query/executor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
#include "index/rank_fusion.hpp"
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

// Rescores the memories graph expansion reached (none of them a candidate with a known score)
// against the query: their similarity for a vector query, their BM25 score for a keyword query.
using Rescore = std::function<Result<SearchHits, HybridQueryError>(
    const std::unordered_set<MemoryId>& reached)>;

// Every memory reachable from a candidate within `hops` edges (inside `ns`) that passes the
// namespace and metadata filters (and `time_range` when given), rescored against the query.
// One walk per candidate; the union set is the only structure that outlives a walk. When
// `scores_are_exact`, a candidate reached again keeps the score it has (its search computed the
// very bits rescoring would give) and only the other memories are rescored.
Result<SearchHits, HybridQueryError> expand_along_edges(
    const SearchHits& candidates, bool scores_are_exact, std::uint64_t hops,
    std::optional<std::string_view> ns, const std::optional<TimeRange>& time_range,
    const Metadata* metadata_filter, const FilterExpression* expression,
    const StateMachine& state_machine, const Rescore& rescore) {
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
      if (!matches_filters(state_machine, id, ns, time_range, metadata_filter)) return;
      if (expression != nullptr && !expression->matches(*state_machine.get(id))) return;
      reached.insert(id);
      if (auto found = known.find(id); found != known.end()) kept.emplace_back(id, found->second);
    });
    if (!walked) return HybridQueryError{HybridQueryError::GraphFailure{std::move(walked).error()}};
  }
  for (const auto& [id, score] : kept) reached.erase(id);
  if (reached.empty()) return kept;
  auto rescored = rescore(reached);
  if (!rescored) return std::move(rescored).error();
  // The order of the list does not matter: score_and_rank sorts it completely.
  kept.insert(kept.end(), rescored->begin(), rescored->end());
  return kept;
}

// A set of memory ids, one bit per id up to the largest.
class IdBits {
 public:
  // The ids of `candidates`; nothing when the largest would take more than about eight bytes
  // per memory in scope (ids are handed out densely, so this rarely declines).
  static std::optional<IdBits> of(const FilterCandidates& candidates, std::size_t in_scope) {
    const std::uint64_t word_limit = std::uint64_t{in_scope} + 1024;
    IdBits out;
    bool fits = true;
    candidates.for_each([&](MemoryId id) {
      const std::uint64_t word = id.value / 64;
      if (!fits || word >= word_limit) {
        fits = false;
        return;
      }
      if (word >= out.words_.size()) {
        out.words_.resize(std::max<std::size_t>(word + 1, 2 * out.words_.size()));
      }
      out.words_[word] |= std::uint64_t{1} << (id.value % 64);
    });
    if (!fits) return std::nullopt;
    return out;
  }

  bool contains(MemoryId id) const noexcept {
    const std::uint64_t word = id.value / 64;
    return word < words_.size() && ((words_[word] >> (id.value % 64)) & 1) != 0;
  }

 private:
  std::vector<std::uint64_t> words_;
};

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
    expansion = QueryPlanner::filtered_walk_width(
        static_cast<std::size_t>(graph->config().ef_search), wanted, estimate, in_scope);
  }
  auto passes = [&](MemoryId id) {
    const MemoryEntry* entry = state_machine.get(id);
    return entry != nullptr && filter.matches(*entry);
  };
  const FilterStrategy strategy = QueryPlanner::filter_strategy(estimate, in_scope, expansion);
  if (strategy == FilterStrategy::GraphWithPredicate && candidates &&
      candidates->estimate() <= in_scope / 2) {
    // The walk asks about every node it reaches within its radius, many times the matches: a
    // bit per candidate id answers most of them without a lookup in the state. (A filter that
    // passes most memories costs its walk little more than the unfiltered one, less than
    // gathering its matches would.)
    if (const std::optional<IdBits> bits = IdBits::of(*candidates, in_scope)) {
      return vector_index.search_filtered(
          embedding, wanted, ns, plan.use_parallel, /*use_graph=*/true,
          [&](MemoryId id) { return bits->contains(id) && (candidates->exact || passes(id)); },
          *expansion);
    }
  }
  if (strategy == FilterStrategy::GraphWithPredicate && candidates) {
    // Too many candidates for the bits to pay: the walk asks the index's sets, which answer
    // without reading the memory (the state's entry, then its metadata), and asks the filter
    // only about members when the sets alone do not decide.
    const auto named = [&](MemoryId id) {
      for (const PersistentSet* set : candidates->sets) {
        if (set->contains(id.value)) return true;
      }
      return false;
    };
    return vector_index.search_filtered(
        embedding, wanted, ns, plan.use_parallel, /*use_graph=*/true,
        [&](MemoryId id) { return named(id) && (candidates->exact || passes(id)); }, *expansion);
  }
  if (strategy == FilterStrategy::ScoreMatches) {
    std::vector<MemoryId> ids;
    ids.reserve(std::min(*estimate, in_scope));
    candidates->for_each([&](MemoryId id) {
      if (candidates->exact || passes(id)) ids.push_back(id);
    });
    return vector_index.search_among(embedding, ids, wanted, ns);
  }
  return vector_index.search_filtered(embedding, wanted, ns, plan.use_parallel,
                                      strategy == FilterStrategy::GraphWithPredicate, passes,
                                      expansion.value_or(0));
}

// The `wanted` best documents for `text` in the scope of `ns` that pass `filter`. A filter whose
// index names few memories (at most an eighth of the documents) scores just those; any other
// is asked inside the walk of the postings, for the documents that could still enter.
SearchHits search_text(std::string_view text, std::size_t wanted,
                       std::optional<std::string_view> ns, const MemoryFilter& filter,
                       const StateMachine& state_machine, const TextIndex& text_index) {
  if (filter.keeps_everything() && !ns) return text_index.search(text, wanted);
  auto passes = [&](MemoryId id) {
    const MemoryEntry* entry = state_machine.get(id);
    return entry != nullptr && (!ns || entry->namespace_ == *ns) && filter.matches(*entry);
  };
  if (!filter.keeps_everything()) {
    const std::optional<FilterCandidates> candidates = filter.candidates(state_machine);
    if (candidates && candidates->estimate() <= text_index.document_count() / 8) {
      std::vector<MemoryId> ids;
      ids.reserve(candidates->estimate());
      candidates->for_each([&](MemoryId id) {
        if (passes(id)) ids.push_back(id);
      });
      return text_index.search_among(text, wanted, ids);
    }
  }
  return text_index.search(text, wanted, passes);
}

// How a candidate's search score becomes its similarity component.
enum class Scale : std::uint8_t {
  Cosine,          // clamp((cos + 1) / 2, 0, 1); the unweighted score is that similarity
  RelativeToBest,  // score / the best candidate's score; the unweighted score is the score
};

// Scores the candidates that are still memories, sorts them and keeps the first top_k.
std::vector<QueryHit> score_and_rank(const SearchHits& candidates, Scale scale,
                                     const ScoreWeights& weights, bool weighted,
                                     std::size_t top_k, const StateMachine& state_machine) {
  std::vector<QueryHit> hits;
  if (candidates.empty()) return hits;
  hits.reserve(candidates.size());
  std::vector<std::uint64_t> created;
  std::vector<float> raw;
  created.reserve(candidates.size());
  raw.reserve(candidates.size());
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t newest = 0;
  float best = 0.0f;
  for (const auto& [id, score] : candidates) {
    const MemoryEntry* entry = state_machine.get(id);
    if (entry == nullptr) continue;  // vanished between search and scoring
    QueryHit hit;
    hit.id = id;
    hit.importance = clamp_unit(entry->importance);
    hits.push_back(hit);
    raw.push_back(score);
    best = std::max(best, score);
    created.push_back(entry->created_at);
    oldest = std::min(oldest, entry->created_at);
    newest = std::max(newest, entry->created_at);
  }

  const float range = static_cast<float>(newest - oldest);
  const float w_s = static_cast<float>(weights.similarity) / 100.0f;
  const float w_i = static_cast<float>(weights.importance) / 100.0f;
  const float w_r = static_cast<float>(weights.recency) / 100.0f;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    QueryHit& hit = hits[i];
    float unweighted = 0.0f;
    if (scale == Scale::Cosine) {
      hit.similarity = clamp_unit((raw[i] + 1.0f) * 0.5f);
      unweighted = hit.similarity;
    } else {
      hit.similarity = best > 0.0f ? clamp_unit(raw[i] / best) : 0.0f;
      unweighted = raw[i];
    }
    hit.recency = newest == oldest ? 1.0f : static_cast<float>(created[i] - oldest) / range;
    hit.score = weighted ? ((hit.importance * w_i) + (hit.similarity * w_s)) + (hit.recency * w_r)
                         : unweighted;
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

bool ranks_by_weights(Ranking ranking, QueryPath path) {
  if (ranking == Ranking::ByPath) return path == QueryPath::VectorGraphTemporal;
  return ranking == Ranking::Weighted;
}

Result<void, HybridQueryError> check_weights(const ScoreWeights& weights) {
  if (weights.similarity + weights.importance + weights.recency != 100) {
    return HybridQueryError{HybridQueryError::InvalidScoreWeights{
        weights.similarity, weights.importance, weights.recency}};
  }
  return {};
}

// One query's search: its best candidates as (id, search score) among the memories in `ns`
// that pass `filter`, `wanted` of them.
using Search = std::function<Result<SearchHits, HybridQueryError>(
    std::size_t wanted, std::optional<std::string_view> ns, const MemoryFilter& filter)>;

// What a vector and a keyword query share once the weights and the depth are known: the
// filters, the search, graph expansion, scoring and ranking. With `asks_top_k` the search is
// asked for top_k candidates unless the ranking weighs more than the search score.
Result<QueryExecution, HybridQueryError> run_query(
    Clock::time_point started, const QueryPlan& plan, const ScoreWeights& weights,
    std::optional<std::uint64_t> graph_hops, const StateMachine& state_machine,
    const Search& search, bool scores_are_exact, bool asks_top_k, const Rescore& rescore,
    Scale scale, const QueryTrace& trace) {
  auto report = [&trace](QueryStage stage, std::size_t count) {
    if (trace) trace(stage, count);
  };
  if (auto valid = check_weights(weights); !valid) return std::move(valid).error();

  const QueryOptions& options = plan.options;
  const bool weighted = ranks_by_weights(options.ranking, plan.path);
  // Ranked by the search score alone, more candidates than top_k cannot change the answer (a
  // memory outside the top_k, or reached from one, never ranks above the top_k), so a search
  // whose cost grows with what it is asked for (the graph walks max(ef_search, asked) nodes)
  // is asked for top_k: ef_search then sets the walk. The weighted ranking re-ranks by
  // importance and recency too and keeps the planner's over-fetch.
  const std::size_t requested = asks_top_k && !weighted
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
  auto found = search(requested, ns, filter);
  if (!found) return std::move(found).error();
  SearchHits candidates = std::move(*found);
  report(QueryStage::VectorHits, candidates.size());
  // The namespace, the time range and the metadata filter were applied inside the search.
  report(QueryStage::Filtered, candidates.size());

  const bool expands = (static_cast<std::uint8_t>(plan.path) & 2) != 0;
  if (expands && graph_hops && *graph_hops != 0) {
    const std::optional<TimeRange> expansion_range =
        options.time_range_bounds_expansion ? options.time_range : std::nullopt;
    auto expanded = expand_along_edges(candidates, scores_are_exact, *graph_hops, ns,
                                       expansion_range, metadata_filter, expression,
                                       state_machine, rescore);
    if (!expanded) return std::move(expanded).error();
    candidates = std::move(*expanded);
    report(QueryStage::Expanded, candidates.size());
  }

  QueryExecution execution;
  execution.hits =
      score_and_rank(candidates, scale, weights, weighted, options.top_k, state_machine);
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

// Everything after the query's embedding is known: intent adjustment with `anchors` (none: the
// options stand), then run_query with the vector search.
Result<QueryExecution, HybridQueryError> execute_embedded(
    Clock::time_point started, std::span<const float> embedding, const IntentAnchors* anchors,
    const QueryPlan& plan, const StateMachine& state_machine, const VectorIndex& vector_index,
    const QueryTrace& trace) {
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
  const Search search = [&](std::size_t wanted, std::optional<std::string_view> ns,
                            const MemoryFilter& filter) -> Result<SearchHits, HybridQueryError> {
    auto found =
        search_vectors(embedding, wanted, ns, plan, filter, state_machine, vector_index);
    if (!found) return HybridQueryError{HybridQueryError::VectorIndexError{std::move(found).error()}};
    return std::move(*found);
  };
  const Rescore rescore =
      [&](const std::unordered_set<MemoryId>& reached) -> Result<SearchHits, HybridQueryError> {
    auto rescored = vector_index.search_in_ids(embedding, reached, reached.size());
    if (!rescored) {
      return HybridQueryError{HybridQueryError::VectorIndexError{std::move(rescored).error()}};
    }
    return std::move(*rescored);
  };
  // Without a graph the exact scan answered, and its scores are the exact cosines; the scan
  // over-fetches as planned, which costs it nothing.
  const bool graph = vector_index.hnsw() != nullptr;
  return run_query(started, plan, weights, graph_hops, state_machine, search,
                   /*scores_are_exact=*/!graph, /*asks_top_k=*/graph, rescore, Scale::Cosine,
                   trace);
}

// run_query with the BM25 search of `text`: the options' weights and depth stand.
Result<QueryExecution, HybridQueryError> execute_keywords(
    Clock::time_point started, std::string_view text, const QueryPlan& plan,
    const StateMachine& state_machine, const TextIndex& text_index, const QueryTrace& trace) {
  const Search search = [&](std::size_t wanted, std::optional<std::string_view> ns,
                            const MemoryFilter& filter) -> Result<SearchHits, HybridQueryError> {
    return search_text(text, wanted, ns, filter, state_machine, text_index);
  };
  const Rescore rescore =
      [&](const std::unordered_set<MemoryId>& reached) -> Result<SearchHits, HybridQueryError> {
    SearchHits rescored;
    rescored.reserve(reached.size());
    for (const MemoryId id : reached) rescored.emplace_back(id, text_index.score(text, id));
    return rescored;
  };
  return run_query(started, plan, plan.options.score_weights, plan.options.graph_hops,
                   state_machine, search, /*scores_are_exact=*/true, /*asks_top_k=*/false, rescore,
                   Scale::RelativeToBest, trace);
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

Result<QueryExecution, HybridQueryError> QueryExecutor::execute_text(
    std::string_view text, const QueryPlan& plan, const StateMachine& state_machine,
    const TextIndex& text_index, const QueryTrace& trace) {
  const Clock::time_point started = Clock::now();
  if (auto valid = validate(plan); !valid) return std::move(valid).error();
  return execute_keywords(started, text, plan, state_machine, text_index, trace);
}

std::size_t QueryExecutor::fusion_depth(std::size_t top_k) {
  return saturating_mul(top_k, 2) > std::numeric_limits<std::size_t>::max() - kFusionDepthExtra
             ? std::numeric_limits<std::size_t>::max()
             : (top_k * 2) + kFusionDepthExtra;
}

Result<QueryExecution, HybridQueryError> QueryExecutor::execute_hybrid(
    std::span<const float> embedding, std::string_view text, const QueryPlan& plan,
    const StateMachine& state_machine, const VectorIndex& vector_index,
    const TextIndex& text_index) {
  const Clock::time_point started = Clock::now();
  if (auto valid = validate(plan); !valid) return std::move(valid).error();
  if (auto valid = check_weights(plan.options.score_weights); !valid) {
    return std::move(valid).error();
  }
  // Each ranking on its own, by its own score, deep enough that no memory missing from both
  // could enter the fused top_k (see fusion_depth).
  QueryPlan each = plan;
  each.options.top_k = fusion_depth(plan.options.top_k);
  each.options.ranking = Ranking::Similarity;
  auto by_vector = execute_embedded(started, embedding, /*anchors=*/nullptr, each, state_machine,
                                    vector_index, {});
  if (!by_vector) return std::move(by_vector).error();
  auto by_keywords = execute_keywords(started, text, each, state_machine, text_index, {});
  if (!by_keywords) return std::move(by_keywords).error();

  std::vector<MemoryId> vector_ids, keyword_ids;
  vector_ids.reserve(by_vector->hits.size());
  keyword_ids.reserve(by_keywords->hits.size());
  for (const QueryHit& hit : by_vector->hits) vector_ids.push_back(hit.id);
  for (const QueryHit& hit : by_keywords->hits) keyword_ids.push_back(hit.id);
  const std::vector<FusedHit> fused = reciprocal_rank_fusion(
      vector_ids, keyword_ids, vector_ids.size() + keyword_ids.size(), kRankFusionK);

  SearchHits candidates;
  candidates.reserve(fused.size());
  std::unordered_map<MemoryId, const FusedHit*> places;
  places.reserve(fused.size());
  for (const FusedHit& hit : fused) {
    candidates.emplace_back(hit.id, hit.score);
    places.emplace(hit.id, &hit);
  }
  QueryExecution execution;
  execution.hits = score_and_rank(candidates, Scale::RelativeToBest, plan.options.score_weights,
                                  ranks_by_weights(plan.options.ranking, plan.path),
                                  plan.options.top_k, state_machine);
  for (QueryHit& hit : execution.hits) {
    const FusedHit& place = *places.at(hit.id);
    hit.vector_rank = place.first_rank.value_or(0);
    hit.keyword_rank = place.second_rank.value_or(0);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  execution.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  execution.vector_candidates = by_vector->vector_candidates;
  execution.filtered_candidates = execution.hits.size();
  execution.returned = execution.hits.size();
  execution.path = plan.path;
  execution.use_parallel = plan.use_parallel;
  return execution;
}

}  // namespace tessaradb
