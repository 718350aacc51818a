// HNSW backend: build (one insert at a time, and the batch insertion on every core) and search
// throughput and recall@10 against the exact scan, on the same data; and, when a Python with the
// libraries' own packages is given, USearch's and hnswlib's insert (one at a time and batch) and
// search throughput at the same parameters (m 16, ef_construction 200, ef_search 50, cosine, f32;
// searches on one thread) on the same vectors.
//
// Data: real sentence embeddings when a vector file is given (raw little-endian float32 rows of
// 384), otherwise clustered synthetic vectors (normalised Gaussian clusters). Uniform random
// vectors are avoided: they make every neighbour almost equally far and recall meaningless.
//
//   index_hnsw_bench [vectors.f32 | -] [count] [python, e.g. bench/.venv-peers/bin/python]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "index/vector.hpp"

namespace {

using tessaradb::HnswBackend;
using tessaradb::HnswConfig;
using tessaradb::MemoryId;
using tessaradb::VectorIndex;
using tessaradb::bench::now_seconds;

constexpr std::size_t kDimension = 384;
constexpr std::size_t kQueries = 500;
constexpr std::size_t kTopK = 10;

// The peers' figures, one "name value" line each; empty when the Python cannot run the script.
std::vector<std::pair<std::string, double>> python_figures(const std::string& python,
                                                           const std::string& file,
                                                           std::size_t rows) {
  const std::string script =
      "import os\n"
      "os.environ['OPENBLAS_NUM_THREADS']='1'\n"
      "import time,numpy as np\n"
      "d=np.fromfile('" + file + "',dtype=np.float32).reshape(-1," + std::to_string(kDimension) +
      ")\n"
      "n=" + std::to_string(rows) + "; q=d[n:n+" + std::to_string(kQueries) + "]; d=d[:n]\n"
      "def timed(f):\n"
      "  t=time.perf_counter(); f(); return time.perf_counter()-t\n"
      "try:\n"
      "  import usearch; from usearch.index import Index\n"
      "  def us(): return Index(ndim=" + std::to_string(kDimension) +
      ",metric='cos',dtype='f32',connectivity=16,expansion_add=200,expansion_search=50)\n"
      "  ix=us(); a=timed(lambda: [ix.add(i,d[i],threads=1) for i in range(n)])\n"
      "  s=timed(lambda: [ix.search(v," + std::to_string(kTopK) + ",threads=1) for v in q])\n"
      "  ib=us(); b=timed(lambda: ib.add(np.arange(n),d,threads=0))\n"
      "  print('usearch-'+usearch.__version__+'_one', n/a); print('usearch_batch', n/b)\n"
      "  print('usearch_search', len(q)/s)\n"
      "except ImportError: pass\n"
      "try:\n"
      "  import hnswlib\n"
      "  def hl():\n"
      "    ix=hnswlib.Index(space='cosine',dim=" + std::to_string(kDimension) +
      "); ix.init_index(max_elements=n,M=16,ef_construction=200); ix.set_ef(50); return ix\n"
      "  ix=hl(); a=timed(lambda: [ix.add_items(d[i:i+1],[i],num_threads=1) for i in range(n)])\n"
      "  s=timed(lambda: [ix.knn_query(v," + std::to_string(kTopK) + ",num_threads=1) for v in q])\n"
      "  ib=hl(); b=timed(lambda: ib.add_items(d,np.arange(n)))\n"
      "  print('hnswlib_one', n/a); print('hnswlib_batch', n/b); print('hnswlib_search', len(q)/s)\n"
      "except ImportError: pass\n";
  const std::string command = python + " -c \"" + script + "\" 2>/dev/null";
  std::vector<std::pair<std::string, double>> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[256] = {};
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    char name[128] = {};
    double value = 0;
    if (std::sscanf(line, "%127s %lf", name, &value) == 2) out.emplace_back(name, value);
  }
  ::pclose(pipe);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = argc > 1 ? argv[1] : "-";
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  const std::string python = argc > 3 ? argv[3] : "bench/.venv-peers/bin/python";

  tessaradb::bench::VectorSource vectors(file, kDimension, count + kQueries);
  const std::string source = vectors.description();
  std::vector<std::vector<float>> data;
  for (std::size_t i = 0; i < count + kQueries; ++i) data.push_back(vectors.next());
  const std::vector<std::vector<float>> queries(data.begin() + static_cast<long>(count),
                                                data.end());
  data.resize(count);

  // Build: the graph through its own API, and the vector index with the graph attached.
  const HnswConfig config{16, 200, 50};
  auto graph = *HnswBackend::create(kDimension, config);
  double start = now_seconds();
  for (std::size_t i = 0; i < data.size(); ++i) (void)graph->add(MemoryId{i}, data[i]);
  const double build_s = now_seconds() - start;

  // The same rows in one batch, on a fresh graph: the insertion on every core.
  std::vector<MemoryId> ids;
  std::vector<float> rows;
  for (std::size_t i = 0; i < data.size(); ++i) {
    ids.push_back(MemoryId{i});
    rows.insert(rows.end(), data[i].begin(), data[i].end());
  }
  auto batch_graph = *HnswBackend::create(kDimension, config);
  start = now_seconds();
  if (!batch_graph->add_many(ids, rows)) std::abort();
  const double batch_s = now_seconds() - start;
  batch_graph.reset();

  VectorIndex exact(kDimension);
  for (std::size_t i = 0; i < data.size(); ++i) {
    (void)exact.index_in_namespace("bench", MemoryId{i}, data[i]);
  }
  auto with_graph = *VectorIndex::new_with_loaded_hnsw(kDimension, config, graph);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The graph already holds these vectors, so this only fills the exact rows.
    (void)with_graph.index_in_namespace("bench", MemoryId{i}, data[i]);
  }

  // Each path is timed in its own loop, so no path runs on caches another one warmed.
  std::vector<double> graph_s, index_s, exact_s;
  std::vector<tessaradb::SearchHits> approx_hits, truth_hits;
  for (const auto& q : queries) {
    start = now_seconds();
    auto approx = graph->search(q, kTopK);
    graph_s.push_back(now_seconds() - start);
    if (!approx) std::abort();
    approx_hits.push_back(std::move(*approx));
  }
  for (const auto& q : queries) {
    start = now_seconds();
    auto through_index = with_graph.search_scoped(q, kTopK, std::nullopt, false);
    index_s.push_back(now_seconds() - start);
    if (!through_index) std::abort();
  }
  for (const auto& q : queries) {
    start = now_seconds();
    auto truth = exact.search_scoped(q, kTopK, std::nullopt, false);
    exact_s.push_back(now_seconds() - start);
    if (!truth) std::abort();
    truth_hits.push_back(std::move(*truth));
  }
  double recall_sum = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    std::set<std::uint64_t> want;
    for (const auto& [id, score] : truth_hits[i]) want.insert(id.value);
    std::size_t found = 0;
    for (const auto& [id, score] : approx_hits[i]) found += want.count(id.value);
    recall_sum += static_cast<double>(found) / static_cast<double>(kTopK);
  }
  auto per_second = [](const std::vector<double>& samples) {
    double total = 0;
    for (double s : samples) total += s;
    return static_cast<double>(samples.size()) / total;
  };

  std::printf("HNSW, %zu vectors of %zu (%s), m 16, ef_construction 200, ef_search 50\n",
              data.size(), kDimension, source.c_str());
  std::printf("%-34s %14s\n", "measure", "value");
  std::printf("%-34s %14.0f\n", "build: inserts/s", static_cast<double>(data.size()) / build_s);
  std::printf("%-34s %14.0f\n", "batch build (add_many): inserts/s",
              static_cast<double>(data.size()) / batch_s);
  std::printf("%-34s %14.0f\n", "graph search: queries/s", per_second(graph_s));
  std::printf("%-34s %14.0f\n", "VectorIndex search (HNSW): q/s", per_second(index_s));
  std::printf("%-34s %14.0f\n", "exact scan (sequential): q/s", per_second(exact_s));
  std::printf("%-34s %14.4f\n", "recall@10 vs exact",
              recall_sum / static_cast<double>(queries.size()));

  // The libraries' Python packages on the same vectors, same parameters.
  const std::string dump = "/tmp/tessaradb_hnsw_bench.f32";
  {
    std::ofstream out(dump, std::ios::binary | std::ios::trunc);
    for (const auto& v : data) out.write(reinterpret_cast<const char*>(v.data()), kDimension * 4);
    for (const auto& v : queries)
      out.write(reinterpret_cast<const char*>(v.data()), kDimension * 4);
  }
  const auto figures = python_figures(python, dump, data.size());
  std::remove(dump.c_str());
  if (figures.empty()) std::printf("peers' Python packages: not available (%s)\n", python.c_str());
  for (const auto& [name, value] : figures) std::printf("%-34s %14.0f\n", name.c_str(), value);
  return 0;
}
