// Graph library comparison: the HNSW graph TessaraDB keeps (HnswBackend, on USearch) against
// hnswlib's HierarchicalNSW, both built at M 16 and ef_construction 200 and walked by inner
// product on unit vectors, over the same rows in one process, with nothing of the store around
// either of them.
//
// Build: HnswBackend::add_many of every row (the batch insertion, on both cores) against hnswlib
// fed by two threads that each take the next row from a shared counter. Each build is timed
// (median of the rounds, the two libraries taking turns within each round) and the resident
// memory it adds is read from /proc/self/statm, before and after, with freed heap memory handed
// back to the system (malloc_trim) before the first reading.
//
// Search: one thread, one query at a time, each timed on its own (the query's scaling to unit
// length and the mapping of the hits back to row numbers included), over a sweep of search
// widths; recall@10 against the exact top 10 of the data set, and the median query time at
// recall@10 0.95 and 0.99 interpolated linearly between the two widths around it.
//
//   index_graph_library_compare [data_dir] [build_rounds] [batch | one]
//
// data_dir holds the files index_graph_library_export.py writes (default /tmp/tessaradb-graphcmp);
// build_rounds defaults to 3. `one` builds HnswBackend by add, one row at a time on one thread,
// instead of add_many: it tells the graph a concurrent insertion makes from the one a sequential
// insertion makes (hnswlib is always built on two threads, so its build time is then no peer).

#include <hnswlib/hnswlib.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "index/hnsw.hpp"

namespace {

using tessaradb::HnswBackend;
using tessaradb::HnswConfig;
using tessaradb::MemoryId;
using tessaradb::bench::fail;
using tessaradb::bench::median;
using tessaradb::bench::now_seconds;
using Hnswlib = hnswlib::HierarchicalNSW<float>;

constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 200;
constexpr std::size_t kTopK = 10;
constexpr std::size_t kWidths[] = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512};

struct DataSet {
  std::size_t rows = 0, queries = 0, dimension = 0, k = 0;
  std::vector<float> base;            // rows x dimension, as stored
  std::vector<float> query;           // queries x dimension
  std::vector<std::uint32_t> truth;   // queries x k row numbers, nearest first
};

template <typename T>
std::vector<T> read_raw(const std::filesystem::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::vector<T> out(count);
  const auto bytes = static_cast<std::streamsize>(count * sizeof(T));
  if (!in.read(reinterpret_cast<char*>(out.data()), bytes) || in.peek() != EOF) {
    fail("reading the data set", path.string() + " is missing or not " +
                                     std::to_string(bytes) + " bytes long");
  }
  return out;
}

DataSet load(const std::filesystem::path& dir) {
  DataSet d;
  std::ifstream shape(dir / "shape.txt");
  if (!(shape >> d.rows >> d.queries >> d.dimension >> d.k) || d.k < kTopK) {
    fail("reading the data set", (dir / "shape.txt").string() + " is missing or malformed");
  }
  d.base = read_raw<float>(dir / "base.f32", d.rows * d.dimension);
  d.query = read_raw<float>(dir / "queries.f32", d.queries * d.dimension);
  d.truth = read_raw<std::uint32_t>(dir / "truth.u32", d.queries * d.k);
  return d;
}

// Scales `row` to unit length into `out`, as HnswBackend::unit does (norm in double precision).
void to_unit(const float* row, std::size_t dimension, float* out) {
  double sum = 0;
  for (std::size_t i = 0; i < dimension; ++i) sum += static_cast<double>(row[i]) * row[i];
  const double scale = sum > 0 ? 1.0 / std::sqrt(sum) : 0.0;
  for (std::size_t i = 0; i < dimension; ++i) out[i] = static_cast<float>(row[i] * scale);
}

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Resident size once the heap's free memory is given back, so a graph freed before a build does
// not lend its pages to the next one unseen.
double settled_rss_mib() {
  malloc_trim(0);
  return rss_mib();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

struct Build {
  double seconds = 0;
  double added_mib = 0;
};

Build build_ours(const DataSet& d, std::span<const MemoryId> ids, bool one_at_a_time,
                 std::shared_ptr<HnswBackend>& graph) {
  graph.reset();
  Build b;
  const double before = settled_rss_mib();
  const double start = now_seconds();
  auto created = HnswBackend::create(d.dimension, HnswConfig{kM, kEfConstruction, 50});
  if (!created) fail("HnswBackend::create", created.error().message());
  graph = std::move(*created);
  if (one_at_a_time) {
    for (std::size_t i = 0; i < d.rows; ++i) {
      const std::span row(d.base.data() + i * d.dimension, d.dimension);
      if (auto added = graph->add(ids[i], row); !added) {
        fail("HnswBackend::add", added.error().message());
      }
    }
  } else if (auto added = graph->add_many(ids, d.base); !added) {
    fail("HnswBackend::add_many", added.error().message());
  }
  b.seconds = now_seconds() - start;
  b.added_mib = rss_mib() - before;
  return b;
}

Build build_hnswlib(const DataSet& d, const std::vector<float>& unit_rows,
                    hnswlib::SpaceInterface<float>& space, std::unique_ptr<Hnswlib>& graph) {
  graph.reset();
  Build b;
  const double before = settled_rss_mib();
  const double start = now_seconds();
  graph = std::make_unique<Hnswlib>(&space, d.rows, kM, kEfConstruction);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto insert = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < d.rows;) {
        graph->addPoint(unit_rows.data() + i * d.dimension, i);
      }
    } catch (const std::exception&) {
      failed = true;
    }
  };
  std::thread first(insert), second(insert);
  first.join();
  second.join();
  if (failed) fail("hnswlib addPoint", "a row was refused");
  b.seconds = now_seconds() - start;
  b.added_mib = rss_mib() - before;
  return b;
}

struct Point {
  double recall = 0;
  double p50_us = 0;
};

// Runs every query through `search(query, width, out)`, which writes the row numbers of its top
// kTopK (nearest first) to `out`, each query timed on its own.
Point measure(const DataSet& d, std::size_t width,
              const std::function<void(const float*, std::size_t, std::uint64_t*)>& search) {
  std::vector<double> times(d.queries);
  std::size_t found = 0;
  for (std::size_t q = 0; q < d.queries; ++q) {
    std::uint64_t out[kTopK];
    std::fill(std::begin(out), std::end(out), ~std::uint64_t{0});
    const double start = now_seconds();
    search(d.query.data() + q * d.dimension, width, out);
    times[q] = now_seconds() - start;
    const std::uint32_t* truth = d.truth.data() + q * d.k;
    for (std::uint64_t id : out) {
      found += std::count(truth, truth + kTopK, id) > 0 ? 1 : 0;
    }
  }
  return {static_cast<double>(found) / static_cast<double>(d.queries * kTopK),
          median(std::move(times)) * 1e6};
}

// The median query time at `recall`, interpolated between the two widths swept around it; the
// narrowest width's time when even that reaches it; nothing when no width does.
std::optional<double> p50_at(const std::vector<Point>& sweep, double recall) {
  for (std::size_t i = 0; i < sweep.size(); ++i) {
    if (sweep[i].recall < recall) continue;
    if (i == 0) return sweep[0].p50_us;
    const Point& below = sweep[i - 1];
    const double along = (recall - below.recall) / (sweep[i].recall - below.recall);
    return below.p50_us + along * (sweep[i].p50_us - below.p50_us);
  }
  return std::nullopt;
}

std::string figure(std::optional<double> value, const char* format) {
  if (!value) return "not reached";
  char text[32];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

void row(const char* what, std::optional<double> ours, std::optional<double> theirs,
         const char* format) {
  const std::optional<double> ratio =
      ours && theirs && *theirs > 0 ? std::optional(*ours / *theirs) : std::nullopt;
  std::printf("| %-30s | %14s | %14s | %10s |\n", what, figure(ours, format).c_str(),
              figure(theirs, format).c_str(), ratio ? figure(ratio, "%.2f").c_str() : "-");
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : "/tmp/tessaradb-graphcmp";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string insertion = argc > 3 ? argv[3] : "batch";
  if (rounds < 1) fail("reading the arguments", "build_rounds must be at least 1");
  if (insertion != "batch" && insertion != "one") {
    fail("reading the arguments", "the insertion is `batch` or `one`, not `" + insertion + "`");
  }
  const DataSet d = load(dir);
  std::printf("data: %zu rows, %zu queries, %zu floats; HnswBackend built by %s; "
              "load average at start %s\n", d.rows, d.queries, d.dimension,
              insertion == "one" ? "add, one row at a time" : "add_many", load_average().c_str());

  std::vector<MemoryId> ids;
  ids.reserve(d.rows);
  for (std::size_t i = 0; i < d.rows; ++i) ids.emplace_back(i);
  std::vector<float> unit_rows(d.base.size());
  for (std::size_t i = 0; i < d.rows; ++i) {
    to_unit(d.base.data() + i * d.dimension, d.dimension, unit_rows.data() + i * d.dimension);
  }
  hnswlib::InnerProductSpace space(d.dimension);

  // The graphs of the last round are kept for the searches.
  std::shared_ptr<HnswBackend> ours;
  std::unique_ptr<Hnswlib> theirs;
  std::vector<double> ours_s, theirs_s, ours_mib, theirs_mib;
  for (int r = 0; r < rounds; ++r) {
    const Build a = build_ours(d, ids, insertion == "one", ours);
    const Build b = build_hnswlib(d, unit_rows, space, theirs);
    std::printf("build round %d: HnswBackend %.2f s (+%.1f MiB), hnswlib %.2f s (+%.1f MiB)\n",
                r + 1, a.seconds, a.added_mib, b.seconds, b.added_mib);
    ours_s.push_back(a.seconds);
    ours_mib.push_back(a.added_mib);
    theirs_s.push_back(b.seconds);
    theirs_mib.push_back(b.added_mib);
  }

  // An empty filter takes the graph's unfiltered walk, the one HnswBackend::search takes, at
  // the given width instead of the configured ef_search.
  const std::function<bool(MemoryId)> no_filter;
  auto search_ours = [&](const float* query, std::size_t width, std::uint64_t* out) {
    auto hits = ours->search_filtered(std::span(query, d.dimension), kTopK, no_filter,
                                      std::nullopt, nullptr, width);
    if (!hits) fail("HnswBackend::search_filtered", hits.error().message());
    for (std::size_t i = 0; i < hits->size() && i < kTopK; ++i) out[i] = (*hits)[i].first.value;
  };
  std::vector<float> unit_query(d.dimension);
  auto search_theirs = [&](const float* query, std::size_t, std::uint64_t* out) {
    to_unit(query, d.dimension, unit_query.data());
    auto top = theirs->searchKnn(unit_query.data(), kTopK);  // farthest on top
    for (std::size_t i = top.size(); i > 0; --i) {
      if (i <= kTopK) out[i - 1] = top.top().second;
      top.pop();
    }
  };

  // One untimed pass each first, so neither sweep starts on cold caches.
  (void)measure(d, 64, search_ours);
  theirs->setEf(64);
  (void)measure(d, 64, search_theirs);
  std::vector<Point> ours_sweep, theirs_sweep;
  std::printf("\n| ef  | recall@10 ours | p50 us ours | recall@10 hnswlib | p50 us hnswlib |\n"
              "|---:|---:|---:|---:|---:|\n");
  for (std::size_t width : kWidths) {
    ours_sweep.push_back(measure(d, width, search_ours));
    theirs->setEf(width);
    theirs_sweep.push_back(measure(d, width, search_theirs));
    std::printf("| %3zu | %.4f | %.1f | %.4f | %.1f |\n", width, ours_sweep.back().recall,
                ours_sweep.back().p50_us, theirs_sweep.back().recall,
                theirs_sweep.back().p50_us);
  }

  auto lowest = [](const std::vector<Point>& sweep) {
    double low = 1.0;
    for (const Point& p : sweep) low = std::min(low, p.recall);
    return low;
  };
  std::printf("\n| %-30s | %14s | %14s | %10s |\n|---|---:|---:|---:|\n", "",
              "HnswBackend", "hnswlib", "ours/theirs");
  const std::string build_label = "build s (median of " + std::to_string(rounds) + ")";
  row(build_label.c_str(), median(ours_s), median(theirs_s), "%.2f");
  row("memory added MiB (RSS, median)", median(ours_mib), median(theirs_mib), "%.1f");
  row("p50 us at recall@10 0.95", p50_at(ours_sweep, 0.95), p50_at(theirs_sweep, 0.95), "%.1f");
  row("p50 us at recall@10 0.99", p50_at(ours_sweep, 0.99), p50_at(theirs_sweep, 0.99), "%.1f");
  row("lowest recall@10 swept", lowest(ours_sweep), lowest(theirs_sweep), "%.4f");
  std::printf("\nload average at end %s\n", load_average().c_str());
  return 0;
}
