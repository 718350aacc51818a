/*
 * Exercises QueryExecutor on small worlds of memories, checking which errors end a query and in
 * what order, how hits are scored and ranked, how metadata, namespace and time filters combine
 * with graph expansion, how the intent anchors adjust depth and weights, and how keyword queries
 * apply filters. Most tests build options, run them through QueryWorld's run or run_text with a
 * ScriptedEmbedder or FixedEmbedder, and compare hit ids, scores, counters and stage traces. The
 * rest plan with QueryPlanner and call execute_with_trace or execute_embedding directly. The
 * anchor vectors are cached per vector length and shared across tests, so tests that need the
 * anchors take a dimension from fresh_query_dimension().
 */
#include "query/executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "testing/index_vectors.hpp"
#include "query/filter.hpp"
#include "query/filter_expression.hpp"
#include "testing/query_world.hpp"

namespace tessaradb {
namespace {

using testing::FixedEmbedder;
using testing::fresh_query_dimension;
using testing::hit_ids;
using testing::MemorySpec;
using testing::QueryWorld;
using testing::ScriptedEmbedder;

// Tests that do need anchors take a fresh dimension instead, so no anchors cached by an earlier
// query of the same length apply to them.
constexpr std::size_t kDim = 4;  // tests at this length never let anchors succeed

// `values` padded with zeros to `dimension` elements.
std::vector<float> vec(std::initializer_list<float> values, std::size_t dimension = kDim) {
  // Longer lists are cut to `dimension` by resize; vec({1}) gives {1, 0, 0, 0}, and vec({}) gives
  // the all-zero vector used to provoke the zero-magnitude error.
  std::vector<float> v(values);
  v.resize(dimension, 0.0f);
  return v;
}

// What every facade query sends: no time range, one hop, the default weights.
QueryOptions facade_options(std::size_t top_k) {
  // Fields not set here keep QueryOptions' defaults; with no time range these queries stay on the
  // similarity-only VectorGraph path, and top_k 3 asks for 3 * 5 = 15 vector candidates.
  QueryOptions options;
  options.graph_hops = 1;
  options.top_k = top_k;
  options.candidate_multiplier = 5;
  return options;
}

// Options that take the weighted path: a time range and graph expansion.
QueryOptions weighted_options(TimeRange range, ScoreWeights weights, std::uint64_t hops = 1) {
  // top_k is fixed at 10 here, and weights and depth come from the caller, so intent adjustment
  // and caller weights can be told apart.
  QueryOptions options;
  options.time_range = range;
  options.graph_hops = hops;
  options.top_k = 10;
  options.score_weights = weights;
  return options;
}

// Finds a hit by id, wherever it ranks.
const QueryHit& hit_of(const QueryExecution& execution, std::uint64_t id) {
  for (const QueryHit& hit : execution.hits) {
    if (hit.id == MemoryId{id}) return hit;
  }
  // A missing id records a non-fatal failure and returns a static default hit, so the caller's
  // field checks still have a valid reference to read.
  ADD_FAILURE() << "no hit for " << id;
  static const QueryHit none;
  return none;
}

// The ids of the hits, ascending (which memories came back, whatever their rank).
std::vector<std::uint64_t> sorted_ids(const QueryExecution& execution) {
  // hit_ids gives rank order; sorting drops it for tests that only care which memories came back.
  std::vector<std::uint64_t> ids = hit_ids(execution);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Each case breaks several checks at once, so the message shows which check runs first: top_k,
// then candidate_multiplier, then the time range, all before the embedder is ever called.
TEST(QueryExecutor, ValidationComesBeforeEmbedding) {
  QueryWorld world(kDim);
  world.add(1, vec({1}));
  auto plan_with = [&](std::size_t top_k, std::size_t multiplier, std::optional<TimeRange> range) {
    QueryOptions options = facade_options(top_k);
    options.time_range = range;
    QueryPlan plan = QueryPlanner::plan(options, world.index.len());
    // Written into the plan after planning, so the executor sees the 0 whatever the planner would
    // have made of it.
    plan.options.candidate_multiplier = multiplier;
    return plan;
  };
  struct Case {
    const char* name;
    QueryPlan plan;
    std::string message;
  };
  const Case cases[] = {
      {"top_k 0 first", plan_with(0, 0, TimeRange{5, 4}), "Invalid top_k: 0"},
      {"multiplier 0", plan_with(3, 0, TimeRange{5, 4}), "Invalid candidate_multiplier: 0"},
      {"end before start", plan_with(3, 5, TimeRange{5, 4}), "Invalid time range: start=5, end=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEmbedder embedder(vec({1}));
    auto result =
        QueryExecutor::execute_with_trace("q", c.plan, world.state, world.index, embedder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // Zero calls shows the query text was never embedded for a query that is refused.
    EXPECT_EQ(embedder.calls(), 0u);
  }

  // A hand-built plan whose own multiplier is 0 is refused the same way.
  QueryPlan plan = plan_with(3, 5, std::nullopt);
  // The plan has its own multiplier beside the one in plan.options, and the executor checks this
  // one too.
  plan.candidate_multiplier = 0;
  ScriptedEmbedder embedder(vec({1}));
  auto result = QueryExecutor::execute_with_trace("q", plan, world.state, world.index, embedder);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Invalid candidate_multiplier: 0");
}

// 50 + 30 + 30 = 110, which is not a valid weight set, yet the embedder is still called for the
// anchors, so weights are checked only after that step and before any vector search.
TEST(QueryExecutor, WeightsAreCheckedAfterTheAnchorsStep) {
  const std::size_t dim = fresh_query_dimension();
  QueryWorld empty(dim);                        // a vector search here would fail with NoEmbeddings
  ScriptedEmbedder embedder(vec({1, 2}, dim));  // one vector for every text, calls counted
  QueryOptions options = facade_options(5);
  // Only the weights are invalid; top_k and the multiplier come from facade_options and are fine.
  options.score_weights = ScoreWeights{50, 30, 30};
  auto result = empty.run(options, embedder);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Invalid score weights: similarity=50, importance=30, recency=30");
  EXPECT_EQ(embedder.calls(), 4u);  // the query, then the three anchor texts

  // The anchors are cached now: the next query of this length embeds only its own text.
  auto again = empty.run(facade_options(5), embedder);
  ASSERT_FALSE(again);
  // With valid weights the query now reaches the search and fails there, which the earlier run
  // never did.
  EXPECT_EQ(again.error().message(), "Vector error: No embeddings indexed");
  EXPECT_EQ(embedder.calls(), 5u);
}

TEST(QueryExecutor, EmbedderAndVectorErrorsEndTheQuery) {
  QueryWorld world(kDim);
  world.add(1, vec({1}));
  QueryWorld empty(kDim);
  ScriptedEmbedder failing(vec({1}));
  // Every embedder here skips the anchors, so each case turns only on embedding the query or
  // searching with it.
  failing.without_anchors().fail("query", "model offline");
  // A 3-element query against an index of length kDim = 4 gives the dimension mismatch.
  ScriptedEmbedder short_query(vec({1, 0, 0}, 3));
  short_query.without_anchors();
  ScriptedEmbedder zero_query(vec({}));
  zero_query.without_anchors();
  ScriptedEmbedder fine(vec({1}));
  fine.without_anchors();

  struct Case {
    const char* name;
    const QueryWorld& world;
    const QueryEmbedder& embedder;
    std::string message;
  };
  // Embedder failures carry the "Embedder error:" prefix and search failures "Vector error:", each
  // ending the query with no hits.
  const Case cases[] = {
      {"embedder", world, failing, "Embedder error: model offline"},
      {"length", world, short_query, "Vector error: Dimension mismatch: expected 4, got 3"},
      {"zero query", world, zero_query, "Vector error: Zero vector provided (magnitude is 0)"},
      {"empty index", empty, fine, "Vector error: No embeddings indexed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.world.run(facade_options(3), c.embedder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Without a time range the score is the similarity alone, so the importance-only and recency-only
// weight sets give the same ranking and scores.
TEST(QueryExecutor, FacadeQueryScoreIsTheMappedCosineWhateverTheWeights) {
  QueryWorld world(kDim);
  const std::vector<float> query = vec({1});
  // A unit vector at cosine 0.2 to the query (1, 0, 0, 0), because 0.2² + 0.96 = 1; mapped to [0,
  // 1] it scores (0.2 + 1) / 2 = 0.6.
  const std::vector<float> cos02 = vec({0.2f, std::sqrt(0.96f)});
  world.add(1, cos02, MemorySpec{}.weighing(0.9f));
  // Memory 2 points opposite the query: cosine -1 maps to 0. Memory 3 is orthogonal: cosine 0 maps
  // to 0.5.
  world.add(2, vec({-1}), MemorySpec{}.created(50));
  world.add(3, vec({0, 0, 1}), MemorySpec{}.created(400));
  ScriptedEmbedder embedder(query);
  embedder.without_anchors();

  for (const ScoreWeights weights : {ScoreWeights{}, ScoreWeights{0, 0, 100}}) {
    QueryOptions options = facade_options(3);
    options.score_weights = weights;
    auto result = world.run(options, embedder);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(hit_ids(*result), (std::vector<std::uint64_t>{1, 3, 2}));
    const QueryHit& hit = result->hits[0];
    EXPECT_NEAR(hit.score, 0.6f, 1e-6f);
    // Exact equality pins the mapping to (cos + 1) * 0.5 as the reference computes it, not merely
    // close to it.
    EXPECT_EQ(hit.score, (testing::reference_cosine(query, cos02) + 1.0f) * 0.5f);
    EXPECT_EQ(hit.similarity, hit.score);
    // Importance is reported on the hit even though the score ignores it here.
    EXPECT_EQ(hit.importance, 0.9f);
    EXPECT_EQ(result->hits[1].score, 0.5f);
    EXPECT_EQ(result->hits[2].score, 0.0f);
    // Recency still spans the candidates' creation times, with 50 as the oldest and 400 as the
    // newest.
    EXPECT_EQ(hit_of(*result, 2).recency, 0.0f);
    EXPECT_EQ(hit_of(*result, 3).recency, 1.0f);

    EXPECT_EQ(result->vector_candidates, 15u);  // top_k 3 times the planner's 5
    EXPECT_EQ(result->returned, 3u);
    EXPECT_EQ(result->filtered_candidates, 3u);
    EXPECT_EQ(result->path, QueryPath::VectorGraph);
    EXPECT_FALSE(result->use_parallel);
  }
}

// Graph hits carry the graph's own distances; the hop rescores them (and every neighbour) to the
// exact cosine, whether or not they have edges. Exact-scan hits keep theirs.
TEST(QueryExecutor, ExpandedHitsCarryTheExactCosineInBothIndexModes) {
  std::mt19937 rng{5};
  constexpr std::size_t kDimension = 24;
  // Runs once on the exact-scan index and once on an HNSW index that replaces it.
  for (const bool with_graph : {false, true}) {
    SCOPED_TRACE(with_graph);
    QueryWorld world(kDimension);
    if (with_graph)
      world.index = *VectorIndex::new_with_loaded_hnsw(kDimension, HnswConfig{}, nullptr);
    std::map<std::uint64_t, std::vector<float>> vectors;
    for (std::uint64_t id = 1; id <= 60; ++id) {
      vectors[id] = testing::random_vector(rng, kDimension);
      world.add(id, vectors[id]);
    }
    // Links 1->2, 5->6, ..., 57->58, so only some hits have edges and the check covers hits with
    // and without them.
    for (std::uint64_t id = 1; id <= 60; id += 4) world.connect(id, id % 60 + 1);
    const auto query = testing::random_vector(rng, kDimension);
    ScriptedEmbedder embedder(query);
    embedder.without_anchors();
    auto result = world.run(facade_options(10), embedder);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->hits.size(), 10u);
    for (const QueryHit& hit : result->hits) {
      const float want = (testing::reference_cosine(query, vectors[hit.id.value]) + 1.0f) * 0.5f;
      // Comparing bit patterns fails on any difference in rounding, so every returned similarity
      // must be the exact mapped cosine, not the graph's approximate distance.
      EXPECT_EQ(testing::float_bits(hit.similarity), testing::float_bits(want)) << hit.id.value;
    }
  }
}

// The graph walks max(ef_search, asked) candidates, so it is asked for top_k (an over-fetch
// would override a small ef_search), except on the weighted path, which re-ranks by importance
// and recency and keeps the planner's over-fetch. The exact scan over-fetches as planned.
TEST(QueryExecutor, GraphIsAskedForTopKUnlessScoresAreWeighted) {
  std::mt19937 rng{9};
  for (const bool with_graph : {false, true}) {
    SCOPED_TRACE(with_graph);
    QueryWorld world(kDim);
    if (with_graph) world.index = *VectorIndex::new_with_loaded_hnsw(kDim, HnswConfig{}, nullptr);
    for (std::uint64_t id = 1; id <= 40; ++id) world.add(id, testing::random_vector(rng, kDim));
    ScriptedEmbedder embedder(testing::random_vector(rng, kDim));
    embedder.without_anchors();
    auto plain = world.run(facade_options(4), embedder);
    ASSERT_TRUE(plain) << plain.error().message();
    // Exact mode asks for 4 * 5 = 20 candidates; the graph is asked for top_k 4 alone.
    EXPECT_EQ(plain->vector_candidates, with_graph ? 4u : 20u);
    // The range starts at 0 and ends at 2^30, so the time filter keeps every memory here and only
    // changes the path and the over-fetch.
    auto weighted = world.run(weighted_options(TimeRange{0, 1u << 30}, ScoreWeights{50, 25, 25}),
                              embedder);
    ASSERT_TRUE(weighted) << weighted.error().message();
    EXPECT_EQ(weighted->vector_candidates, 10u * 6u);  // the planner's 3, +1 time, +2 graph
  }
}

TEST(QueryExecutor, TimeRangeOfOneSecondKeepsExactlyThatSecond) {
  QueryWorld world(kDim);
  world.add(1, vec({1}), MemorySpec{}.created(99));
  world.add(2, vec({1, 1}), MemorySpec{}.created(100));
  world.add(3, vec({1, 2}), MemorySpec{}.created(100));
  world.add(4, vec({1, 3}), MemorySpec{}.created(101));
  ScriptedEmbedder embedder(vec({1}));
  embedder.without_anchors();
  QueryOptions options;
  // Both ends of the range are inclusive, so only the two memories created at 100 pass, and 99 and
  // 101 are dropped.
  options.time_range = TimeRange{100, 100};
  auto result = world.run(options, embedder);
  ASSERT_TRUE(result) << result.error().message();
  // Memory 2, at (1, 1), has cosine 0.707 to the query and outranks memory 3, at (1, 2), with
  // 0.447.
  EXPECT_EQ(hit_ids(*result), (std::vector<std::uint64_t>{2, 3}));
  // Default options set no graph depth, so a time range alone takes the temporal path.
  EXPECT_EQ(result->path, QueryPath::VectorTemporal);
}

TEST(QueryExecutor, MetadataFilterKeepsMemoriesHoldingEveryPair) {
  QueryWorld world(kDim);
  // Memory 3 holds an extra pair and still passes, because the filter asks only that its own pairs
  // be present; memory 4 has no metadata and fails.
  world.add(1, vec({1}), MemorySpec{}.with({{"k", "v"}}));
  world.add(2, vec({1, 1}), MemorySpec{}.with({{"k", "w"}}));
  world.add(3, vec({1, 2}), MemorySpec{}.with({{"k", "v"}, {"x", "y"}}));
  world.add(4, vec({1, 3}));
  ScriptedEmbedder embedder(vec({1}));
  embedder.without_anchors();
  QueryOptions options = facade_options(10);
  options.metadata_filter = Metadata{{"k", "v"}};
  auto result = world.run(options, embedder);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(hit_ids(*result), (std::vector<std::uint64_t>{1, 3}));
}

// The filters apply inside the search, whichever way the planner picks: the hits are the best
// matches that exist (exactly those of a full scan over them in exact mode, nearly in HNSW
// mode), never what is left of an unfiltered over-fetch; fewer only when fewer match. 2,000
// memories: 40 tagged "rare" (an unfiltered over-fetch of 50 finds one or two of them), half
// tagged "half", all tagged "all"; a namespace and a time range each split them again.
TEST(QueryExecutor, FiltersApplyInsideTheSearchInBothIndexModes) {
  std::mt19937 rng{41};
  constexpr std::size_t kDimension = 16;
  constexpr std::size_t kTopK = 10;
  for (const bool with_graph : {false, true}) {
    QueryWorld world(kDimension);
    if (with_graph)
      world.index = *VectorIndex::new_with_loaded_hnsw(kDimension, HnswConfig{}, nullptr);
    std::map<std::uint64_t, MemorySpec> specs;
    std::map<std::uint64_t, std::vector<float>> vectors;
    // Ids divisible by 3 go to namespace "x", and each memory is created at id % 7; the rare ids,
    // multiples of 50, are all even, so "rare and half" matches the same 40 memories as "rare".
    for (std::uint64_t id = 1; id <= 2000; ++id) {
      Metadata metadata{{"all", "yes"}};
      if (id % 50 == 0) metadata["tag"] = "rare";
      if (id % 2 == 0) metadata["half"] = "yes";
      MemorySpec spec = MemorySpec{}.in(id % 3 == 0 ? "x" : "y").created(id % 7).with(metadata);
      specs[id] = spec;
      vectors[id] = testing::random_vector(rng, kDimension);
      world.add(id, vectors[id], spec);
    }
    const auto query = testing::random_vector(rng, kDimension);
    ScriptedEmbedder embedder(query);
    embedder.without_anchors();
    struct Case {
      const char* name;
      Metadata filter;
      std::optional<std::string> ns;
      std::optional<TimeRange> time;
    };
    const Case cases[] = {
        {"rare", {{"tag", "rare"}}, std::nullopt, std::nullopt},
        {"rare in x", {{"tag", "rare"}}, "x", std::nullopt},
        {"rare and half", {{"tag", "rare"}, {"half", "yes"}}, std::nullopt, std::nullopt},
        {"half", {{"half", "yes"}}, std::nullopt, std::nullopt},
        {"half in y, created at 2..3", {{"half", "yes"}}, "y", TimeRange{2, 3}},
        {"all", {{"all", "yes"}}, std::nullopt, std::nullopt},
        {"created at 5", {}, std::nullopt, TimeRange{5, 5}},
        {"rare in x, created at 0..2: fewer than asked", {{"tag", "rare"}}, "x", TimeRange{0, 2}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_graph ? ", hnsw" : ", exact"));
      // A full scan over the memories that pass: best cosine first, ties by id.
      std::vector<std::pair<float, std::uint64_t>> scan;
      // Recomputes each filter by hand for every memory, as the reference the executor's results
      // are compared against.
      for (const auto& [id, spec] : specs) {
        const bool passes = holds_pairs(spec.metadata, c.filter) && (!c.ns || spec.ns == *c.ns) &&
                            (!c.time || (spec.created_at >= c.time->start &&
                                         spec.created_at <= c.time->end));
        // The cosine is negated so an ascending sort puts the best first, and ties fall to the
        // smaller id through the pair comparison.
        if (passes) scan.emplace_back(-testing::reference_cosine(query, vectors[id]), id);
      }
      std::sort(scan.begin(), scan.end());
      const std::size_t expected = std::min(kTopK, scan.size());
      QueryOptions options = facade_options(kTopK);
      options.metadata_filter = c.filter;
      options.namespace_ = c.ns;
      options.time_range = c.time;
      if (c.time) options.graph_hops.reset();  // ranked by similarity alone, as without a time
      auto result = world.run(options, embedder);
      ASSERT_TRUE(result) << result.error().message();
      ASSERT_EQ(result->hits.size(), expected);
      std::vector<std::uint64_t> want;
      for (std::size_t i = 0; i < expected; ++i) want.push_back(scan[i].second);
      if (with_graph) {
        std::size_t found = 0;
        for (const QueryHit& hit : result->hits) {
          found += std::count(want.begin(), want.end(), hit.id.value);
        }
        // HNSW is approximate, so at most one of the best filtered matches may be missing from its
        // hits.
        EXPECT_GE(found, expected - 1) << "recall@10 of the filtered HNSW ask";
      } else {
        EXPECT_EQ(hit_ids(*result), want);
      }
    }
  }
}

// Only memory 1 lies in the range. Memory 2 joins through its edge despite its time, memory 3
// matches but has no edge, memory 4 has an edge but the wrong metadata, and memory 5 is two hops
// away.
TEST(QueryExecutor, ExpansionAddsNeighboursOutsideTheTimeRangeButKeepsOtherFilters) {
  QueryWorld world(kDim);
  const Metadata kv = {{"k", "v"}};
  world.add(1, vec({1}), MemorySpec{}.created(100).with(kv));
  world.add(2, vec({0, 1}), MemorySpec{}.created(500).with(kv));                // linked
  world.add(3, vec({1, 0.1f}), MemorySpec{}.created(500).with(kv));             // not linked
  world.add(4, vec({1, 0.2f}), MemorySpec{}.created(500).with({{"k", "w"}}));  // linked
  world.add(5, vec({0, 0, 1}), MemorySpec{}.created(500).with(kv));             // two hops
  world.connect(1, 2);
  world.connect(1, 4);
  world.connect(2, 5);
  ScriptedEmbedder embedder(vec({1}));
  embedder.without_anchors();
  QueryOptions options = weighted_options(TimeRange{100, 100}, ScoreWeights{});
  options.metadata_filter = kv;

  std::vector<std::pair<QueryStage, std::size_t>> trace;
  auto result = world.run(options, embedder, [&](QueryStage stage, std::size_t count) {
    trace.emplace_back(stage, count);
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(hit_ids(*result), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(result->path, QueryPath::VectorGraphTemporal);
  // The vector search already returns just one hit, showing the time filter is applied inside the
  // search; expansion then raises the count from 1 to 2.
  const std::vector<std::pair<QueryStage, std::size_t>> expected = {
      {QueryStage::Embedded, kDim}, {QueryStage::VectorHits, 1}, {QueryStage::Filtered, 1},
      {QueryStage::Expanded, 2},    {QueryStage::Returned, 2},
  };
  EXPECT_EQ(trace, expected);

  // Two hops reach memory 5 through 2.
  options.graph_hops = 2;
  result = world.run(options, embedder);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(hit_ids(*result), (std::vector<std::uint64_t>{1, 2, 5}));
}

// Re-adding memory 2 moves it to another namespace, while the edge from 1 keeps pointing at it.
TEST(QueryExecutor, ExpansionStaysInTheQueriedNamespace) {
  QueryWorld world(kDim);
  world.add(1, vec({1}), MemorySpec{}.in("team"));
  world.add(2, vec({1, 1}), MemorySpec{}.in("team"));
  world.connect(1, 2);
  world.add(2, vec({1, 1}), MemorySpec{}.in("other"));  // moved: the edge 1 -> 2 stays
  ScriptedEmbedder embedder(vec({1}));
  embedder.without_anchors();
  QueryOptions options = facade_options(10);
  options.namespace_ = "team";
  auto result = world.run(options, embedder);
  ASSERT_TRUE(result) << result.error().message();
  // The neighbour is dropped because its namespace differs from the queried one, even though the
  // edge is still there.
  EXPECT_EQ(hit_ids(*result), (std::vector<std::uint64_t>{1}));
}

TEST(QueryExecutor, WeightedScoreOnlyWithTimeRangeAndGraph) {
  QueryWorld world(kDim);
  // Importance 0.4 is kept, 2.0 is clamped to 1 and -1.0 to 0. Recency is (t - 100) / (300 - 100)
  // over the candidates' span, giving 0, 1 and 0.5.
  world.add(1, vec({1}), MemorySpec{}.created(100).weighing(0.4f));
  world.add(2, vec({1, 1}), MemorySpec{}.created(300).weighing(2.0f));
  world.add(3, vec({0, 1}), MemorySpec{}.created(200).weighing(-1.0f));
  ScriptedEmbedder embedder(vec({1}));
  embedder.without_anchors();

  auto weighted = world.run(weighted_options(TimeRange{0, 1000}, ScoreWeights{50, 25, 25}),
                            embedder);
  ASSERT_TRUE(weighted) << weighted.error().message();
  struct Expect {
    std::uint64_t id;
    float importance;
    float recency;
  };
  for (const Expect& e : {Expect{1, 0.4f, 0.0f}, Expect{2, 1.0f, 1.0f}, Expect{3, 0.0f, 0.5f}}) {
    SCOPED_TRACE(e.id);
    const QueryHit& hit = hit_of(*weighted, e.id);
    EXPECT_EQ(hit.importance, e.importance);
    EXPECT_EQ(hit.recency, e.recency);
    // The order of the additions matters, because exact float equality holds only for this
    // association.
    EXPECT_EQ(hit.score,
              ((hit.importance * 0.25f) + (hit.similarity * 0.5f)) + (hit.recency * 0.25f));
  }
  // 2: 0.25 + 0.5 * 0.85355 + 0.25; 1: 0.1 + 0.5; 3: 0.25 + 0.125.
  EXPECT_EQ(hit_ids(*weighted), (std::vector<std::uint64_t>{2, 1, 3}));

  // The same candidates without graph expansion rank by similarity alone.
  QueryOptions temporal = weighted_options(TimeRange{0, 1000}, ScoreWeights{50, 25, 25});
  temporal.graph_hops.reset();
  auto plain = world.run(temporal, embedder);
  ASSERT_TRUE(plain) << plain.error().message();
  // Similarity alone ranks memory 1 (1.0), then 2 (0.854), then 3 (0.5).
  EXPECT_EQ(hit_ids(*plain), (std::vector<std::uint64_t>{1, 2, 3}));
  for (const QueryHit& hit : plain->hits) EXPECT_EQ(hit.score, hit.similarity);

  // A single creation time makes every recency 1.
  QueryWorld same_second(kDim);
  same_second.add(1, vec({1}), MemorySpec{}.created(7));
  same_second.add(2, vec({0, 1}), MemorySpec{}.created(7));
  auto flat = same_second.run(weighted_options(TimeRange{7, 7}, ScoreWeights{0, 0, 100}),
                              embedder);
  ASSERT_TRUE(flat) << flat.error().message();
  for (const QueryHit& hit : flat->hits) EXPECT_EQ(hit.score, 1.0f);
}

// Memories 9, 3 and 7 have the same direction, so equal scores, and rank by ascending id. Memory 5
// is orthogonal at 0.5. The NaN-scored memories 2 and 4 come last, also by id.
TEST(QueryExecutor, EqualScoresRankByIdAndNanRanksLast) {
  QueryWorld world(kDim);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  world.add(9, vec({1, 1}));
  world.add(4, vec({nan, 1}));
  world.add(3, vec({1, 1}));
  world.add(7, vec({2, 2}));
  world.add(5, vec({0, 1}));
  world.add(2, vec({nan}));
  ScriptedEmbedder embedder(vec({1}));
  embedder.without_anchors();
  auto result = world.run(facade_options(10), embedder);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(hit_ids(*result), (std::vector<std::uint64_t>{3, 7, 9, 5, 2, 4}));
  EXPECT_TRUE(std::isnan(result->hits.back().score));

  // Ties are settled before the cut, so top_k 2 keeps ids 3 and 7, not whichever equal hits came
  // first.
  auto cut = world.run(facade_options(2), embedder);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(hit_ids(*cut), (std::vector<std::uint64_t>{3, 7}));
}

TEST(QueryExecutor, EverythingFilteredOutIsAnEmptyList) {
  QueryWorld world(kDim);
  world.add(1, vec({1}), MemorySpec{}.created(10).with({{"k", "v"}}));
  world.add(2, vec({0, 1}), MemorySpec{}.created(20));
  ScriptedEmbedder embedder(vec({1}));
  embedder.without_anchors();

  QueryOptions by_metadata = facade_options(5);
  by_metadata.metadata_filter = Metadata{{"k", "nothing"}};
  QueryOptions by_time;
  by_time.time_range = TimeRange{30, 40};
  QueryOptions in_namespace = facade_options(5);
  in_namespace.namespace_ = "nobody";
  // Each query fails a different filter: metadata, time (a temporal path with no depth), and
  // namespace. None is an error, and each trace still ends with the Returned stage.
  for (const QueryOptions& options : {by_metadata, by_time, in_namespace}) {
    std::vector<QueryStage> stages;
    auto result = world.run(options, embedder,
                            [&](QueryStage stage, std::size_t) { stages.push_back(stage); });
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->hits.empty());
    EXPECT_EQ(result->returned, 0u);
    EXPECT_EQ(stages.back(), QueryStage::Returned);
  }
}

TEST(QueryExecutor, HugeTopKReturnsWhatExists) {
  QueryWorld world(kDim);
  // Cosine to (1, 0, 0, 0) falls as the second coordinate grows, so ids rank 1 to 5.
  for (std::uint64_t id = 1; id <= 5; ++id) world.add(id, vec({1, static_cast<float>(id)}));
  ScriptedEmbedder embedder(vec({1}));
  embedder.without_anchors();
  for (const std::size_t top_k :
       {std::size_t{1} << 63, std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(top_k);
    auto result = world.run(facade_options(top_k), embedder);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(hit_ids(*result), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    // Both top_k values make top_k times 5 overflow; the candidate count stops at the largest
    // size_t instead of wrapping to a small number.
    EXPECT_EQ(result->vector_candidates, std::numeric_limits<std::size_t>::max());
    EXPECT_TRUE(result->use_parallel);
  }
}

// Memory 1 lies in the time range; 2 -> 3 -> 4 -> 5 hang off it outside the range, so how far
// the results reach shows the depth the query ran with.
QueryWorld chain_world(std::size_t dim) {
  // Only memory 1, created at 100, is in the range used with this world; 2..5 are created at
  // 202..205 and chained 1->2->3->4->5, so the number of hits is one more than the hops walked.
  QueryWorld world(dim);
  world.add(1, vec({1}, dim), MemorySpec{}.created(100).weighing(0.5f));
  for (std::uint64_t id = 2; id <= 5; ++id) {
    world.add(id, vec({1, static_cast<float>(id)}, dim), MemorySpec{}.created(200 + id));
    world.connect(id - 1, id);
  }
  return world;
}

TEST(QueryExecutor, IntentReplacesDefaultWeightsAndAnyPresentDepth) {
  const std::size_t dim = fresh_query_dimension();
  QueryWorld world = chain_world(dim);
  // Anchors equal to the query: s = 1 for each, so 3 hops and weights 40/20/40.
  FixedEmbedder embedder(vec({1}, dim));

  // 100/0/0 becomes 70/20/10 in the planner, and the executor treats that as the default.
  auto adjusted = world.run(weighted_options(TimeRange{100, 100}, ScoreWeights{100, 0, 0}),
                            embedder);
  ASSERT_TRUE(adjusted) << adjusted.error().message();
  // Hits 1..4 mean three hops were walked, not the one asked for.
  EXPECT_EQ(sorted_ids(*adjusted), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  const QueryHit& first = hit_of(*adjusted, 1);
  EXPECT_EQ(first.score,
            ((first.importance * 0.2f) + (first.similarity * 0.4f)) + (first.recency * 0.4f));

  // Weights the caller chose are kept; the depth is still adjusted.
  auto chosen = world.run(weighted_options(TimeRange{100, 100}, ScoreWeights{60, 20, 20}),
                          embedder);
  ASSERT_TRUE(chosen) << chosen.error().message();
  // The caller's 60/20/20 is checked in the score just below, while the four hits show the depth
  // was still raised to 3.
  EXPECT_EQ(hit_ids(*chosen).size(), 4u);
  const QueryHit& kept = hit_of(*chosen, 1);
  EXPECT_EQ(kept.score,
            ((kept.importance * 0.2f) + (kept.similarity * 0.6f)) + (kept.recency * 0.2f));

  // The cached anchors apply whatever embedder a later query of this length uses.
  ScriptedEmbedder other(vec({1}, dim));
  other.without_anchors();
  auto cached = world.run(weighted_options(TimeRange{100, 100}, ScoreWeights{}), other);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(hit_ids(*cached).size(), 4u);
  // One call means the embedder was asked only for the query; the anchors cached by the runs above
  // set the depth to 3 and four hits come back.
  EXPECT_EQ(other.calls(), 1u);
}

// A caller holding the vector gets the options it gave, whatever the anchor cache holds: here
// anchors that would make the same query walk 3 hops with weights 40/20/40.
TEST(QueryExecutor, EmbeddingQueriesNeverUseTheIntentAnchors) {
  const std::size_t dim = fresh_query_dimension();
  QueryWorld world = chain_world(dim);
  const std::vector<float> query = vec({1}, dim);
  const QueryPlan plan = QueryPlanner::plan(
      weighted_options(TimeRange{100, 100}, ScoreWeights{}), world.index.len());
  // Runs before any anchors exist for this fresh length, so it is the baseline for the run after
  // the cache is filled.
  auto before = QueryExecutor::execute_embedding(query, plan, world.state, world.index);
  ASSERT_TRUE(before) << before.error().message();
  auto texts = world.run(weighted_options(TimeRange{100, 100}, ScoreWeights{}),
                         FixedEmbedder(query));  // fills the anchors of this length
  ASSERT_TRUE(texts) << texts.error().message();
  ASSERT_EQ(hit_ids(*texts).size(), 4u);
  auto after = QueryExecutor::execute_embedding(query, plan, world.state, world.index);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(sorted_ids(*after), (std::vector<std::uint64_t>{1, 2}));  // one hop from 1
  EXPECT_EQ(hit_ids(*after), hit_ids(*before));
  const QueryHit& first = hit_of(*after, 1);
  // The planner turns the default weights into 70/20/10, and the vector entry point keeps them
  // even though the cached anchors would give 40/20/40.
  EXPECT_EQ(first.score,
            ((first.importance * 0.2f) + (first.similarity * 0.7f)) + (first.recency * 0.1f));
}

TEST(QueryExecutor, WithoutAnchorsTheOptionsStand) {
  const std::size_t dim = fresh_query_dimension();
  QueryWorld world = chain_world(dim);
  ScriptedEmbedder wrong_length(vec({1}, dim));
  // The second anchor is one element too long, so the set is refused and nothing is cached.
  wrong_length.with_anchors(vec({1}, dim), vec({1}, dim + 1), vec({1}, dim));
  ScriptedEmbedder failing(vec({1}, dim));
  failing.without_anchors();

  // wrong_length runs twice to show that its first refused attempt left nothing in the cache.
  for (const ScriptedEmbedder* embedder : {&wrong_length, &failing, &wrong_length}) {
    const std::size_t calls_before = embedder->calls();
    auto result = world.run(weighted_options(TimeRange{100, 100}, ScoreWeights{}), *embedder);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(sorted_ids(*result), (std::vector<std::uint64_t>{1, 2}));  // one hop
    const QueryHit& first = hit_of(*result, 1);
    EXPECT_EQ(first.score,
              ((first.importance * 0.2f) + (first.similarity * 0.7f)) + (first.recency * 0.1f));
    // Nothing was cached: every query asks for the anchors again.
    EXPECT_GT(embedder->calls() - calls_before, 1u);
  }
}

TEST(QueryExecutor, AbsentDepthStaysAbsent) {
  const std::size_t dim = fresh_query_dimension();
  QueryWorld world = chain_world(dim);
  FixedEmbedder embedder(vec({1}, dim));
  QueryOptions options = weighted_options(TimeRange{100, 100}, ScoreWeights{});
  // Without a depth the anchors add no hops, so only the in-range memory 1 is returned.
  options.graph_hops.reset();
  auto result = world.run(options, embedder);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(hit_ids(*result), (std::vector<std::uint64_t>{1}));
}

// A query that comes as a vector runs exactly as a text query without intent adjustment (an
// embedder that cannot embed the anchor texts), bit for bit, with the same trace and checks.
TEST(QueryExecutor, EmbeddingEntryPointMatchesAQueryWithoutIntent) {
  const std::size_t dim = fresh_query_dimension();
  QueryWorld world = chain_world(dim);
  std::mt19937 rng{7};
  for (std::uint64_t id = 10; id < 60; ++id) {
    world.add(id, testing::random_vector(rng, dim), MemorySpec{}.created(id));
    // Memory 10 hangs off memory 5 and each later id off the one before it, all created at their
    // own id, inside the range 0..150.
    world.connect(id - 1 < 10 ? 5 : id - 1, id);
  }
  const std::vector<float> query = vec({1}, dim);
  const QueryOptions options = weighted_options(TimeRange{0, 150}, ScoreWeights{});
  const QueryPlan plan = QueryPlanner::plan(options, world.index.len());
  std::vector<QueryStage> stages;
  auto first = QueryExecutor::execute_embedding(
      query, plan, world.state, world.index,
      [&](QueryStage stage, std::size_t) { stages.push_back(stage); });
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(stages.front(), QueryStage::Embedded);
  EXPECT_EQ(stages.back(), QueryStage::Returned);

  for (const std::vector<float>& q : {query, testing::random_vector(rng, dim)}) {
    auto by_vector = QueryExecutor::execute_embedding(q, plan, world.state, world.index);
    ScriptedEmbedder no_anchors(q);
    no_anchors.without_anchors();
    auto by_text = world.run(options, no_anchors);
    // Both entry points must agree for the chain's own query vector and for a random one.
    ASSERT_TRUE(by_vector && by_text);
    ASSERT_EQ(hit_ids(*by_vector), hit_ids(*by_text));
    for (std::size_t i = 0; i < by_text->hits.size(); ++i) {
      // Scores are compared exactly, not within a tolerance.
      EXPECT_EQ(by_vector->hits[i].score, by_text->hits[i].score) << i;
    }
  }
  QueryPlan invalid = plan;
  invalid.options.top_k = 0;
  // The vector entry point applies the same validation as text queries.
  auto refused = QueryExecutor::execute_embedding(query, invalid, world.state, world.index);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid top_k: 0");
}

TEST(QueryExecutor, ConcurrentQueriesAgree) {
  // A fresh length means the first queries of all threads find the anchor cache empty and each
  // fills it.
  const std::size_t dim = fresh_query_dimension();
  QueryWorld world = chain_world(dim);
  std::mt19937 rng{12345};
  for (std::uint64_t id = 10; id < 200; ++id) {
    world.add(id, testing::random_vector(rng, dim), MemorySpec{}.created(id));
    world.connect(id - 1 < 10 ? 5 : id - 1, id);
  }
  const FixedEmbedder embedder(testing::random_vector(rng, dim));
  const QueryOptions options = weighted_options(TimeRange{0, 150}, ScoreWeights{});

  std::vector<std::vector<std::uint64_t>> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // A thread that fails leaves its list empty and one that sees a different answer clears it, so
    // either shows up as a mismatch against the reference after the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto result = world.run(options, embedder);
        if (!result) return;
        if (i == 0) seen[t] = hit_ids(*result);
        if (hit_ids(*result) != seen[t]) return seen[t].clear();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  auto reference = world.run(options, embedder);
  ASSERT_TRUE(reference) << reference.error().message();
  ASSERT_FALSE(hit_ids(*reference).empty());
  for (const auto& ids : seen) EXPECT_EQ(ids, hit_ids(*reference));
}

// ---- the caller's ranking, keyword queries -----------------------------------------------------

TEST(QueryExecutor, ChosenRankingHoldsOnEveryPath) {
  QueryWorld world(kDim);
  // Memory 1 matches the query exactly but has importance 0 and the older time; memory 2 has
  // similarity 0.5, importance 1 and the newer time.
  world.add(1, vec({1}), MemorySpec{}.created(100).weighing(0.0f));
  world.add(2, vec({0, 1}), MemorySpec{}.created(300).weighing(1.0f));
  ScriptedEmbedder embedder(vec({1}));
  embedder.without_anchors();
  struct Case {
    const char* name;
    std::optional<TimeRange> range;
    std::optional<std::uint64_t> hops;
    Ranking ranking;
    ScoreWeights weights;
    std::vector<std::uint64_t> expected;
    bool weighted;
  };
  // Ranking::Weighted forces weighted scores on paths that would otherwise rank by similarity, and
  // Ranking::Similarity forces similarity on the weighted path; a chosen 100/0/0 is used as given.
  const Case cases[] = {
      {"weights without time or graph", std::nullopt, std::nullopt, Ranking::Weighted,
       {0, 100, 0}, {2, 1}, true},
      {"weights with one hop", std::nullopt, 1, Ranking::Weighted, {0, 0, 100}, {2, 1}, true},
      {"chosen 100/0/0 is not rewritten", TimeRange{0, 1000}, 1, Ranking::Weighted,
       {100, 0, 0}, {1, 2}, true},
      {"similarity despite time and graph", TimeRange{0, 1000}, 1, Ranking::Similarity,
       {0, 100, 0}, {1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryOptions options = facade_options(10);
    options.time_range = c.range;
    options.graph_hops = c.hops;
    options.ranking = c.ranking;
    options.score_weights = c.weights;
    auto result = world.run(options, embedder);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(hit_ids(*result), c.expected);
    for (const QueryHit& hit : result->hits) {
      // Weights are percentages, divided by 100 to match the executor's float arithmetic exactly.
      const float w_s = c.weights.similarity / 100.0f, w_i = c.weights.importance / 100.0f,
                  w_r = c.weights.recency / 100.0f;
      const float weighted =
          ((hit.importance * w_i) + (hit.similarity * w_s)) + (hit.recency * w_r);
      EXPECT_EQ(hit.score, c.weighted ? weighted : hit.similarity);
    }
  }
  // Chosen weights are checked like any others.
  QueryOptions bad = facade_options(10);
  bad.ranking = Ranking::Weighted;
  bad.score_weights = ScoreWeights{50, 30, 30};
  auto refused = world.run(bad, embedder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Invalid score weights: similarity=50, importance=30, recency=30");
}

TEST(QueryExecutor, TimeRangeBoundsExpansionWhenAsked) {
  QueryWorld world(kDim);
  // Only memory 1 holds "alpha" and only it lies in the range, so memory 2 can come back only
  // through its edge.
  world.add(1, vec({1}), MemorySpec{}.created(100).saying("alpha"));
  world.add(2, vec({0, 1}), MemorySpec{}.created(500).saying("beta"));
  world.connect(1, 2);
  ScriptedEmbedder embedder(vec({1}));
  embedder.without_anchors();
  QueryOptions options = facade_options(10);
  options.time_range = TimeRange{0, 200};
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded);
    // When set, the range also limits the neighbours that expansion adds, both for the vector
    // query and for the keyword query.
    options.time_range_bounds_expansion = bounded;
    const std::vector<std::uint64_t> expected =
        bounded ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{1, 2};
    auto by_vector = world.run(options, embedder);
    ASSERT_TRUE(by_vector) << by_vector.error().message();
    EXPECT_EQ(sorted_ids(*by_vector), expected);
    auto by_text = world.run_text(options, "alpha");
    ASSERT_TRUE(by_text) << by_text.error().message();
    EXPECT_EQ(sorted_ids(*by_text), expected);
  }
}

// A filter whose index names few memories scores just those; one the index cannot narrow is
// asked during the walk of the postings. Both give the same hits, bit for bit.
TEST(QueryExecutor, KeywordQueryGivesTheSameHitsWhicheverWayTheFilterIsApplied) {
  QueryWorld world(kDim);
  const char* words[] = {"red", "green", "blue", "fox", "dog"};
  for (std::uint64_t id = 1; id <= 200; ++id) {
    // Each content is two words picked from the id, then "fox"; id 1 gives "green red fox", so
    // every memory matches "fox".
    std::string content = std::string(words[id % 5]) + " " + words[(id / 5) % 5] + " fox";
    // Every fortieth id is tagged "rare". All such ids are even, so all of them lie in the "even"
    // namespace that the queries use.
    Metadata metadata = {{"tag", id % 40 == 0 ? "rare" : "common"}};
    world.add(id, vec({1, static_cast<float>(id)}),
              MemorySpec{}.saying(std::move(content)).with(std::move(metadata)).in(
                  id % 2 == 0 ? "even" : "odd"));
  }
  auto compiled = [](FilterDocument document) {
    auto filter = compile_filter(document);
    EXPECT_TRUE(filter) << filter.error().message();
    return *filter;
  };
  using Object = FilterDocument::Object;
  const FilterPtr indexed = compiled(FilterDocument{Object{{"tag", FilterDocument{std::string("rare")}}}});
  // Logically the same as tag = "rare", written through $not and $ne so that the index cannot
  // narrow it.
  const FilterPtr walked = compiled(FilterDocument{Object{{"$not", FilterDocument{Object{
      {"tag", FilterDocument{Object{{"$ne", FilterDocument{std::string("rare")}}}}}}}}}});
  for (const char* query : {"fox", "red dog", "blue"}) {
    SCOPED_TRACE(query);
    QueryOptions options = facade_options(3);
    // No depth, so expansion cannot add memories that the keyword search did not find.
    options.graph_hops.reset();
    options.namespace_ = "even";
    options.filter = indexed;
    auto named = world.run_text(options, query);
    options.filter = walked;
    auto asked = world.run_text(options, query);
    ASSERT_TRUE(named && asked);
    ASSERT_FALSE(named->hits.empty());
    ASSERT_EQ(asked->hits.size(), named->hits.size());
    for (std::size_t i = 0; i < named->hits.size(); ++i) {
      EXPECT_EQ(named->hits[i].id, asked->hits[i].id);
      EXPECT_EQ(named->hits[i].score, asked->hits[i].score);
      // The score is the text index's own score for that memory, unchanged by how the filter was
      // applied.
      EXPECT_EQ(named->hits[i].score, world.text.score(query, named->hits[i].id));
      EXPECT_EQ(named->hits[i].id.value % 40, 0u);
    }
  }
}

}  // namespace
}  // namespace tessaradb
