// Filtered asks against the unfiltered ask, in both index modes.
//
// Builds a state machine and its vector index directly (no log, no files), `count` memories of
// `dimension` floats (384 by default) in one namespace, the graph's rows inserted in batches on
// every core, and tags each with metadata pairs that hold for 0.01 %, 1 %, 10 %
// and 100 % of the memories (chosen by a hash of the id, independent of the vectors), and a
// creation time spread evenly over `count` seconds by the same hash. Then runs the facade's ask
// (top_k 10, one hop of graph expansion, the vector through execute_embedding) for the same
// queries unfiltered, with each equality filter, and with two filters of the filter language: a
// range on $created_at selecting 1 % and an $or of two equalities (0.01 % and 1 %). It prints
// the median latency of each and its ratio to the unfiltered ask. For every filter it also prints recall@10 against the
// exact answer over the memories that pass (scored directly, VectorIndex::search_among), the
// unfiltered ask's included; exact mode must show 1.000. In HNSW mode it then times the graph
// walk alone for every filter at candidate lists of 10 to 400 (recall and cost of each width).
//
// Data: real sentence embeddings when a vector file is given (raw little-endian float32 rows of
// `dimension`; queries are the rows after the first `count`), otherwise clustered synthetic
// vectors.
// Variants run in rounds, each round timing every variant over all queries, so a slow spell of
// the shared machine spreads over all of them.
//
//   query_filtered_ask_bench exact|hnsw [count, default 100000] [vectors.f32 | -] [queries]
//                            [dimension, default 384]

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/state_machine.hpp"
#include "index/vector.hpp"
#include "query/executor.hpp"
#include "query/filter_expression.hpp"
#include "query/planner.hpp"

namespace {

using namespace tessaradb;
using tessaradb::bench::median;
using tessaradb::bench::now_seconds;

constexpr std::size_t kTopK = 10;
constexpr int kRounds = 3;

struct Selectivity {
  const char* name;   // the metadata key, holding "yes"
  std::uint64_t one_in;
};
constexpr Selectivity kSelectivities[] = {
    {"0.01%", 10'000}, {"1%", 100}, {"10%", 10}, {"100%", 1}};

// A well-mixed hash of the id, so membership does not follow insertion order or the data.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

constexpr std::uint64_t kEpoch = 1'700'000'000;

// One filtered variant: an equality dict, or a filter of the filter language.
struct Variant {
  std::string name;
  std::optional<Metadata> metadata;
  FilterPtr filter;
};

QueryOptions ask_options(const Variant& variant) {
  QueryOptions options;  // what the facade sends
  options.top_k = kTopK;
  options.graph_hops = 1;
  options.metadata_filter = variant.metadata;
  options.filter = variant.filter;
  return options;
}

FilterPtr compiled(const FilterDocument& document) {
  auto filter = compile_filter(document);
  if (!filter) {
    std::fprintf(stderr, "bad filter: %s\n", filter.error().message().c_str());
    std::abort();
  }
  return *filter;
}

double recall_of(const std::vector<MemoryId>& answer, const std::set<std::uint64_t>& want) {
  if (want.empty()) return 1.0;
  std::size_t found = 0;
  for (const MemoryId id : answer) found += want.count(id.value);
  return static_cast<double>(found) / static_cast<double>(want.size());
}

// The graph walk alone (VectorIndex::search_filtered, no planner) for every variant at several
// widths of its candidate list: the recall and the cost that each width buys, unfiltered (a
// predicate that keeps everything) included. Shows where the planner's widths sit. Widths
// above a quarter of the matches are left out (shown as -).
void graph_sweep(const VectorIndex& index, const std::vector<std::vector<float>>& queries,
                 const std::vector<Variant>& filters,
                 std::map<std::string, std::vector<MemoryId>>& members,
                 const std::vector<MemoryId>& everyone,
                 const std::vector<std::vector<std::set<std::uint64_t>>>& truths,
                 double unfiltered_ask) {
  constexpr std::size_t kWidths[] = {10, 20, 50, 100, 200, 400};
  std::fflush(stdout);
  std::printf("\ngraph walk alone, p50 ms (ratio to the unfiltered ask) / recall@10, by list width\n");
  std::printf("%-12s", "filter");
  for (const std::size_t width : kWidths) std::printf(" %21zu", width);
  std::printf("\n");
  for (std::size_t v = 0; v < filters.size(); ++v) {
    const std::vector<MemoryId>& passing = v == 0 ? everyone : members[filters[v].name];
    std::vector<bool> bits;
    for (const MemoryId id : passing) {
      if (id.value >= bits.size()) bits.resize(id.value + 1);
      bits[id.value] = true;
    }
    const IdFilter keep = [&](MemoryId id) { return id.value < bits.size() && bits[id.value]; };
    std::printf("%-12s", filters[v].name.c_str());
    for (const std::size_t width : kWidths) {
      // A list longer than a few times the matches never fills: the walk crosses the whole
      // graph, which no planner would choose.
      if (passing.size() < 4 * width) {
        std::printf(" %21s", "-");
        continue;
      }
      std::vector<double> samples;
      double recall = 0;
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t q = 0; q < queries.size(); ++q) {
          const double start = now_seconds();
          auto hits = index.search_filtered(queries[q], kTopK, std::nullopt, false, true, keep,
                                            width);
          samples.push_back(now_seconds() - start);
          if (!hits) std::abort();
          if (round != 0) continue;
          std::vector<MemoryId> ids;
          for (const auto& [id, score] : *hits) ids.push_back(id);
          recall += recall_of(ids, truths[v][q]);
        }
      }
      const double p50 = median(samples);
      std::printf(" %7.3f (%5.2f) / %.3f", p50 * 1e3, p50 / unfiltered_ask,
                  recall / static_cast<double>(queries.size()));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "exact";
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  const std::string file = argc > 3 ? argv[3] : "-";
  const std::size_t query_count = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 200;
  const std::size_t dimension = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 384;
  if ((mode != "exact" && mode != "hnsw") || dimension == 0) {
    std::fprintf(stderr,
                 "usage: query_filtered_ask_bench exact|hnsw [count] [file|-] [queries] "
                 "[dimension]\n");
    return 2;
  }

  bench::VectorSource source(file, dimension, count + query_count);
  StateMachine state;
  VectorIndex index(dimension);
  if (mode == "hnsw") index = *VectorIndex::new_with_loaded_hnsw(dimension, HnswConfig{}, nullptr);
  std::map<std::string, std::vector<MemoryId>> members;
  const double build_start = now_seconds();
  // Rows go into the index a batch at a time (the graph inserts each batch on every core), and
  // the state then shares the index's rows, as the store does.
  constexpr std::size_t kBatch = 10'000;
  std::vector<MemoryEntry> pending;
  std::vector<Embedding> vectors;
  const auto flush = [&] {
    std::vector<VectorIndex::NamespacedVector> rows;
    for (std::size_t n = 0; n < pending.size(); ++n) {
      rows.push_back({"default", pending[n].id, &vectors[n]});
    }
    if (!index.index_many(rows)) std::abort();
    for (MemoryEntry& entry : pending) {
      entry.embedding = index.row_view(entry.id);
      state.insert_memory(std::move(entry));
    }
    pending.clear();
    vectors.clear();
  };
  for (std::size_t i = 0; i < count; ++i) {
    MemoryEntry entry;
    entry.id = MemoryId{i + 1};
    entry.namespace_ = "default";
    const std::uint64_t h = mix(i + 1);
    entry.created_at = kEpoch + (h >> 20) % count;
    for (const Selectivity& s : kSelectivities) {
      if (h % s.one_in == 0) {
        entry.metadata[s.name] = "yes";
        members[s.name].push_back(entry.id);
      }
    }
    vectors.emplace_back(source.next());
    pending.push_back(std::move(entry));
    if (pending.size() == kBatch || i + 1 == count) flush();
    if ((i + 1) % 100'000 == 0) {
      std::fprintf(stderr, "%zu memories indexed (%.0f s)\n", i + 1, now_seconds() - build_start);
    }
  }
  std::vector<std::vector<float>> queries;
  for (std::size_t q = 0; q < query_count; ++q) queries.push_back(source.next());

  // Variant 0 is the unfiltered ask; then one per selectivity, then the filter language.
  using Object = FilterDocument::Object;
  using Array = FilterDocument::Array;
  std::vector<Variant> filters{{"none", std::nullopt, nullptr}};
  for (const Selectivity& s : kSelectivities) {
    filters.push_back({s.name, Metadata{{s.name, "yes"}}, nullptr});
  }
  const auto obj = [](Object fields) { return FilterDocument{std::move(fields)}; };
  const auto yes = [&](const char* key) { return obj({{key, FilterDocument{std::string("yes")}}}); };
  const auto time_from = static_cast<std::int64_t>(kEpoch + count / 2);
  const auto time_to = time_from + static_cast<std::int64_t>(count / 100);
  filters.push_back({"time 1%", std::nullopt,
                     compiled(obj({{"$created_at", obj({{"$gte", FilterDocument{time_from}},
                                                         {"$lt", FilterDocument{time_to}}})}}))});
  filters.push_back({"or 2 eq", std::nullopt,
                     compiled(obj({{"$or", FilterDocument{Array{yes("0.01%"), yes("1%")}}}}))});
  for (std::size_t v = 1 + std::size(kSelectivities); v < filters.size(); ++v) {
    for (const MemoryEntry* entry : state.all_memories()) {
      if (filters[v].filter->matches(*entry)) members[filters[v].name].push_back(entry->id);
    }
  }
  std::vector<std::vector<double>> samples(filters.size());
  std::vector<std::vector<std::vector<MemoryId>>> answers(filters.size());
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t v = 0; v < filters.size(); ++v) {
      const QueryPlan plan = QueryPlanner::plan(ask_options(filters[v]), index.len());
      for (const auto& q : queries) {
        const double start = now_seconds();
        auto result = QueryExecutor::execute_embedding(q, plan, state, index);
        samples[v].push_back(now_seconds() - start);
        if (!result) {
          std::fprintf(stderr, "ask failed: %s\n", result.error().message().c_str());
          return 1;
        }
        if (round == 0) {
          std::vector<MemoryId> ids;
          for (const QueryHit& hit : result->hits) ids.push_back(hit.id);
          answers[v].push_back(std::move(ids));
        }
      }
    }
  }

  std::printf("filtered ask, %s mode, %zu memories of %zu floats (%s), %zu queries x %d rounds\n",
              mode.c_str(), count, dimension, source.description().c_str(), queries.size(),
              kRounds);
  std::printf("%-12s %10s %12s %10s %10s\n", "filter", "matches", "p50 (ms)", "ratio", "recall@10");
  const double unfiltered = median(samples[0]);
  std::vector<MemoryId> everyone;
  std::vector<std::vector<std::set<std::uint64_t>>> truths;  // per variant, per query
  index.for_each_id([&](MemoryId id) { everyone.push_back(id); });
  for (std::size_t v = 0; v < filters.size(); ++v) {
    const char* name = filters[v].name.c_str();
    const std::vector<MemoryId>& passing = v == 0 ? everyone : members[filters[v].name];
    double recall = 0;
    std::vector<std::set<std::uint64_t>> exact;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      auto truth = index.search_among(queries[q], passing, kTopK, std::nullopt);
      if (!truth) std::abort();
      std::set<std::uint64_t> want;
      for (const auto& [id, score] : *truth) want.insert(id.value);
      recall += recall_of(answers[v][q], want);
      exact.push_back(std::move(want));
    }
    const double p50 = median(samples[v]);
    std::printf("%-12s %10zu %12.3f %10.2f %10.3f\n", name, passing.size(), p50 * 1e3,
                p50 / unfiltered, recall / static_cast<double>(queries.size()));
    truths.push_back(std::move(exact));
  }
  if (mode == "hnsw") {
    graph_sweep(index, queries, filters, members, everyone, truths, unfiltered);
  }
  return 0;
}
