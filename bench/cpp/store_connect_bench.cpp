// Cost of connecting one pair of memories with many labels: the per-connect time once the source
// already holds `small` and `large` edges (the store's add_edge, async policy, so that the
// figures show the graph rather than fsync), the ratio of the two, and the open that replays
// all of them from the log (no checkpoint), per edge. Adding an edge copies only the path to it
// in the source's edge list, so neither figure grows with the edges the source holds.
//
// Usage: store_connect_bench [small, default 1000] [large, default 100000]

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "store/store.hpp"

namespace {

using namespace tessaradb;

constexpr std::size_t kDimension = 4;
constexpr int kMeasuredConnects = 200;
constexpr int kRepetitions = 25;

using bench::fail;

// A store over `dir` whose background thread syncs, so connects are timed without fsync.
std::unique_ptr<TessaraDBStore> open(const std::filesystem::path& dir) {
  StoreOptions options;
  options.layout = DatabaseLayout(dir);
  options.dimension = kDimension;
  options.sync = SyncPolicy{SyncPolicy::Async{10}};
  auto opened = TessaraDBStore::open(options);
  if (!opened) fail("open", opened.error().message());
  return std::move(*opened);
}

void connect(TessaraDBStore& store, std::uint64_t label) {
  if (auto added = store.add_edge(MemoryId{1}, MemoryId{2}, "label-" + std::to_string(label));
      !added) {
    fail("connect", added.error().message());
  }
}

// CPU time of the calling thread: what a connect costs the writer, without the time the thread
// waited for a core on a shared machine.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Figures {
  double connect_us = 0;        // median per connect, with `edges` already on the source
  double connect_cpu_us = 0;    // the same in the writer thread's CPU time
  double reopen_seconds = 0;    // open replaying every edge from the log
  std::uint64_t replayed = 0;   // edges the open replayed
};

Figures measure(std::uint64_t edges) {
  const std::filesystem::path dir = bench::make_temp_dir();
  Figures f;
  std::uint64_t next = 0;
  {
    auto store = open(dir);
    for (std::uint64_t id : {1, 2}) {
      auto memory = bench::plain_memory(id, std::vector<float>(kDimension, 0.5f));
      if (auto inserted = store->insert_memory(std::move(memory)); !inserted) {
        fail("insert", inserted.error().message());
      }
    }
    while (next < edges) connect(*store, next++);
    // Each repetition adds kMeasuredConnects edges: the source holds `edges` to within a few
    // thousand while it is measured.
    std::vector<double> wall, cpu;
    for (int r = 0; r < kRepetitions; ++r) {
      const double wall_start = bench::now_seconds();
      const double cpu_start = thread_cpu_seconds();
      for (int i = 0; i < kMeasuredConnects; ++i) connect(*store, next++);
      cpu.push_back(thread_cpu_seconds() - cpu_start);
      wall.push_back(bench::now_seconds() - wall_start);
    }
    f.connect_us = 1e6 / kMeasuredConnects * bench::median(std::move(wall));
    f.connect_cpu_us = 1e6 / kMeasuredConnects * bench::median(std::move(cpu));
    if (auto flushed = store->flush(); !flushed) fail("flush", flushed.error().message());
  }
  f.replayed = next;
  f.reopen_seconds = bench::median_seconds(1, [&] {
    auto store = open(dir);
    if (store->state_machine().edge_count(MemoryId{1}, MemoryId{2}, nullptr) != next) {
      fail("reopen", "edges lost");
    }
  });
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t small = argc > 1 ? std::stoull(argv[1]) : 1000;
  const std::uint64_t large = argc > 2 ? std::stoull(argv[2]) : 100000;
  (void)measure(small);  // warms the allocator and the page cache up, so both runs start alike
  const Figures a = measure(small);
  const Figures b = measure(large);
  std::printf("store connect: one pair of memories, one new label per connect (async policy)\n");
  std::printf("%-12s %20s %16s %12s %18s\n", "edges held", "connect us (median)", "cpu us (median)",
              "reopen ms", "replay us / edge");
  for (const auto& [n, f] : {std::pair{small, a}, std::pair{large, b}}) {
    std::printf("%-12llu %20.2f %16.2f %12.1f %18.2f\n", static_cast<unsigned long long>(n),
                f.connect_us, f.connect_cpu_us, f.reopen_seconds * 1e3,
                f.reopen_seconds * 1e6 / static_cast<double>(f.replayed));
  }
  std::printf("ratio connect(%llu)/connect(%llu): %.2f (cpu %.2f)\n",
              static_cast<unsigned long long>(large), static_cast<unsigned long long>(small),
              b.connect_us / a.connect_us, b.connect_cpu_us / a.connect_cpu_us);
  std::printf("ratio replay per edge (%llu)/(%llu): %.2f\n",
              static_cast<unsigned long long>(large), static_cast<unsigned long long>(small),
              (b.reopen_seconds / static_cast<double>(b.replayed)) /
                  (a.reopen_seconds / static_cast<double>(a.replayed)));
  return 0;
}
