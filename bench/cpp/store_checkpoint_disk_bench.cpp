// What a checkpoint costs on disk and in time: a store filled with 384-float memories in batches
// of 1000 (async policy), then one checkpoint. Prints, per index mode, the directory's size right
// after the checkpoint divided by the vector bytes (and the size of each kind of file), the
// checkpoint's time, and the reopen's time and peak resident size (median of a few opens, each
// in a fresh child process so ru_maxrss is the open's alone).
//
//   store_checkpoint_disk_bench [memories, default 1000000] [modes: exact, hnsw or both (default)]
//                               [opens, default 3]
//
// The databases live in the temporary directory and are removed at the end. With
// TESSARADB_BENCH_KEEP set to a directory, each mode's database is kept there (`exact`, `hnsw`)
// and reused by the next run, which then measures only the opens: a fixed database to profile.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "store/store.hpp"

namespace {

using namespace tessaradb;

constexpr std::size_t kDimension = 384;
constexpr std::uint64_t kBatch = 1000;

StoreOptions options_for(const std::filesystem::path& dir, bool hnsw) {
  StoreOptions options;
  options.layout = DatabaseLayout(dir);
  options.dimension = kDimension;
  options.sync = SyncPolicy{SyncPolicy::Async{10}};
  if (hnsw) options.index_mode = IndexMode{IndexMode::Hnsw{HnswConfig{}}};
  return options;
}

[[noreturn]] void fail(const char* what, const std::string& message) {
  std::fprintf(stderr, "%s failed: %s\n", what, message.c_str());
  std::exit(1);
}

std::uint64_t bytes_under(const std::filesystem::path& path) {
  if (std::filesystem::is_regular_file(path)) return std::filesystem::file_size(path);
  std::uint64_t total = 0;
  if (!std::filesystem::exists(path)) return 0;
  for (const auto& file : std::filesystem::recursive_directory_iterator(path)) {
    if (file.is_regular_file()) total += file.file_size();
  }
  return total;
}

// Fills the store and returns the checkpoint's time in seconds.
double build_and_checkpoint(const std::filesystem::path& dir, bool hnsw, std::uint64_t memories) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = TessaraDBStore::open(options_for(dir, hnsw));
  if (!opened) fail("create", opened.error().message());
  std::unique_ptr<TessaraDBStore> store = std::move(*opened);
  bench::Xorshift rng(0x9e3779b97f4a7c15ull);
  for (std::uint64_t first = 1; first <= memories; first += kBatch) {
    std::vector<Command> batch;
    for (std::uint64_t id = first; id < first + kBatch && id <= memories; ++id) {
      MemoryEntry entry;
      entry.id = MemoryId{id};
      entry.namespace_ = "default";
      entry.content = "memory " + std::to_string(id);
      entry.embedding = rng.vector(kDimension);
      entry.created_at = 1700000000 + id;
      batch.push_back(InsertMemory{std::move(entry)});
    }
    if (auto done = store->execute_batch(std::move(batch)); !done) {
      fail("insert", done.error().message());
    }
  }
  if (auto done = store->flush(); !done) fail("flush", done.error().message());
  const double start = bench::now_seconds();
  if (auto done = store->checkpoint_now(); !done) fail("checkpoint", done.error().message());
  const double seconds = bench::now_seconds() - start;
  // The directory is measured after the close, which writes nothing new after a checkpoint but
  // the HNSW file (saved again) and the log's empty tail.
  store.reset();
  return seconds;
}

struct OpenFigures {
  double seconds = 0;
  long max_rss_kib = 0;
};

OpenFigures open_in_child(const std::filesystem::path& dir, bool hnsw, std::uint64_t memories) {
  return bench::measure_in_child<OpenFigures>([&](OpenFigures& figures) {
    const double start = bench::now_seconds();
    auto opened = TessaraDBStore::open(options_for(dir, hnsw));
    if (!opened) fail("open", opened.error().message());
    figures.seconds = bench::now_seconds() - start;
    if ((*opened)->state_machine().memory_count() != memories) fail("open", "wrong count");
    figures.max_rss_kib = bench::max_rss_kib();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t memories = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string modes = argc > 2 ? argv[2] : "both";
  const int opens = argc > 3 ? std::atoi(argv[3]) : 3;
  const double vector_bytes = static_cast<double>(memories) * kDimension * sizeof(float);

  std::printf("%llu memories x %zu floats (%.0f MiB of vectors); median of %d opens\n",
              static_cast<unsigned long long>(memories), kDimension, vector_bytes / 1048576.0,
              opens);
  std::printf("%-6s %9s %9s %9s %9s %9s %10s %9s %10s\n", "mode", "dir/vec", "ckpt MiB",
              "seg MiB", "log MiB", "hnsw MiB", "ckpt (s)", "open (s)", "open RSS");
  for (const bool hnsw : {false, true}) {
    if ((hnsw && modes == "exact") || (!hnsw && modes == "hnsw")) continue;
    const char* keep = std::getenv("TESSARADB_BENCH_KEEP");
    const auto dir = keep != nullptr && *keep != '\0'
                         ? std::filesystem::path(keep) / (hnsw ? "hnsw" : "exact")
                         : std::filesystem::temp_directory_path() /
                               ("store_checkpoint_disk_bench_" + std::to_string(getpid()));
    const bool reuse = keep != nullptr && *keep != '\0' &&
                       std::filesystem::exists(DatabaseLayout(dir).checkpoint());
    const double checkpoint_seconds = reuse ? 0.0 : build_and_checkpoint(dir, hnsw, memories);
    const DatabaseLayout layout(dir);
    const std::uint64_t total = bytes_under(dir);
    std::vector<double> seconds, rss;
    for (int i = 0; i < opens; ++i) {
      const OpenFigures f = open_in_child(dir, hnsw, memories);
      seconds.push_back(f.seconds);
      rss.push_back(static_cast<double>(f.max_rss_kib) * 1024.0);
    }
    constexpr double kMiB = 1048576.0;
    std::printf("%-6s %9.3f %9.1f %9.1f %9.1f %9.1f %10.3f %9.3f %6.0f MiB\n",
                hnsw ? "hnsw" : "exact", static_cast<double>(total) / vector_bytes,
                static_cast<double>(bytes_under(layout.checkpoint())) / kMiB,
                static_cast<double>(bytes_under(layout.segments())) / kMiB,
                static_cast<double>(bytes_under(layout.log())) / kMiB,
                static_cast<double>(bytes_under(layout.hnsw())) / kMiB, checkpoint_seconds,
                bench::median(seconds), bench::median(rss) / kMiB);
    std::fflush(stdout);
    if (keep == nullptr || *keep == '\0') std::filesystem::remove_all(dir);
  }
  return 0;
}
