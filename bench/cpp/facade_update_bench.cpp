// Updates in place against the size of the database: the per-call time of update (metadata
// merged, and a new embedding) and upsert (an existing key, replaced), next to remember, at each
// size the command line names. An update costs what it changes, so the time per call at 1M
// memories should stay within 1.5x of the time at 10k.
//
// Each size is a database filled with keyed memories (384 floats, content, typed metadata); all
// of them are filled first and stay open, then `rounds` rounds each make one call of every kind
// on every database in turn, so that the drift of a shared machine touches every size and kind
// alike. Medians of the rounds.
//
//   facade_update_bench [rounds, default 3000] [sizes..., default 10000 1000000]
//   TESSARADB_BENCH_INDEX=hnsw facade_update_bench ...   (HNSW instead of exact search)

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "facade/tessaradb.hpp"

namespace {

using namespace tessaradb;

constexpr std::size_t kDimension = 384;

struct Medians {
  double remember = 0, update_metadata = 0, update_embedding = 0, upsert = 0;
};

template <typename R>
void check(const R& result, const char* what) {
  if (result) return;
  std::fprintf(stderr, "%s failed: %s\n", what, result.error().message().c_str());
  std::exit(1);
}

std::string key_of(std::uint64_t n) { return "doc-" + std::to_string(n); }

Metadata metadata_of(std::uint64_t n) {
  return {{"source", "bench"}, {"turn", static_cast<std::int64_t>(n % 100)}, {"score", 0.5}};
}

// One database of `memories` keyed memories, and the per-call samples taken on it.
struct Subject {
  std::size_t memories = 0;
  std::filesystem::path dir;
  std::unique_ptr<TessaraDB> db;
  std::vector<MemoryId> ids;
  bench::Xorshift rng{0x9e3779b97f4a7c15ull};
  std::vector<double> remember, update_metadata, update_embedding, upsert;
};

void fill(Subject& s, IndexMode mode, std::size_t rounds) {
  s.dir = std::filesystem::temp_directory_path() /
          ("facade_update_bench_" + std::to_string(s.memories));
  std::filesystem::remove_all(s.dir);
  TessaraDBConfig config;
  config.checkpoint = CheckpointPolicy{CheckpointPolicy::Disabled{}};
  config.index_mode = mode;
  config.sync = SyncPolicy{SyncPolicy::Batch{64, 50}};
  config.dimension = kDimension;
  auto opened = TessaraDB::open_with_config(s.dir, config);
  check(opened, "open");
  s.db = std::move(*opened);
  s.ids.reserve(s.memories + rounds);
  for (std::size_t i = 0; i < s.memories; ++i) {
    RememberOptions options;
    options.key = key_of(i);
    auto id = s.db->remember("default", "chunk " + std::to_string(i), s.rng.vector(kDimension),
                             metadata_of(i), std::move(options));
    check(id, "remember");
    s.ids.push_back(*id);
  }
}

// One call of each kind on `s`, each timed on its own.
void round_of_calls(Subject& s, std::size_t round) {
  const std::size_t memories = s.memories;
  const std::uint64_t n = memories + round;
  // Targets spread over the whole database, not only its newest part.
  const std::size_t a = static_cast<std::size_t>((round * 7919) % memories);
  const std::size_t b = static_cast<std::size_t>((round * 104729 + 17) % memories);
  const std::size_t c = static_cast<std::size_t>((round * 1299709 + 31) % memories);
  auto vector = s.rng.vector(kDimension);
  auto fresh = s.rng.vector(kDimension);
  auto replacement = s.rng.vector(kDimension);

  double start = bench::now_seconds();
  RememberOptions options;
  options.key = key_of(n);
  auto id = s.db->remember("default", "chunk " + std::to_string(n), std::move(vector),
                           metadata_of(n), std::move(options));
  s.remember.push_back(bench::now_seconds() - start);
  check(id, "remember");

  MemoryUpdate merge;
  merge.metadata = Metadata{{"turn", static_cast<std::int64_t>(round)}, {"seen", true}};
  merge.merge_metadata = true;
  start = bench::now_seconds();
  auto merged = s.db->update(s.ids[a], std::move(merge));
  s.update_metadata.push_back(bench::now_seconds() - start);
  check(merged, "update (metadata)");

  MemoryUpdate move;
  move.embedding = std::move(fresh);
  start = bench::now_seconds();
  auto moved = s.db->update(s.ids[b], std::move(move));
  s.update_embedding.push_back(bench::now_seconds() - start);
  check(moved, "update (embedding)");

  start = bench::now_seconds();
  auto replaced = s.db->upsert(key_of(c), "default", std::move(replacement), metadata_of(c),
                               "rewritten " + std::to_string(round), 0.5f);
  s.upsert.push_back(bench::now_seconds() - start);
  check(replaced, "upsert");
  if (*replaced != s.ids[c]) {
    std::fprintf(stderr, "upsert of an existing key made a new memory\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rounds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3000;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 1000000};
  const char* index = std::getenv("TESSARADB_BENCH_INDEX");
  const bool hnsw = index != nullptr && std::strcmp(index, "hnsw") == 0;
  const IndexMode mode = hnsw ? IndexMode{IndexMode::Hnsw{}} : IndexMode{IndexMode::Exact{}};

  std::printf("index %s, %zu rounds, per-call medians in microseconds; the databases are "
              "filled first, then their rounds interleave\n",
              hnsw ? "hnsw" : "exact", rounds);
  std::vector<Subject> subjects(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    subjects[i].memories = sizes[i];
    fill(subjects[i], mode, rounds);
  }
  // With BENCH_PAUSE set, the process stops itself around the timed rounds, so that a profiler
  // can attach to them alone.
  const bool pause = std::getenv("BENCH_PAUSE") != nullptr;
  if (pause) std::raise(SIGSTOP);
  for (std::size_t round = 0; round < rounds; ++round) {
    for (Subject& s : subjects) round_of_calls(s, round);
  }
  if (pause) std::raise(SIGSTOP);

  std::printf("%10s %12s %16s %17s %12s\n", "memories", "remember", "update metadata",
              "update embedding", "upsert");
  std::vector<Medians> results;
  for (Subject& s : subjects) {
    results.push_back({bench::median(s.remember), bench::median(s.update_metadata),
                       bench::median(s.update_embedding), bench::median(s.upsert)});
    const Medians& m = results.back();
    std::printf("%10zu %12.2f %16.2f %17.2f %12.2f\n", s.memories, m.remember * 1e6,
                m.update_metadata * 1e6, m.update_embedding * 1e6, m.upsert * 1e6);
  }
  if (results.size() >= 2) {
    const Medians& first = results.front();
    const Medians& last = results.back();
    std::printf("%10s %12.2f %16.2f %17.2f %12.2f   (%zu / %zu)\n", "ratio",
                last.remember / first.remember, last.update_metadata / first.update_metadata,
                last.update_embedding / first.update_embedding, last.upsert / first.upsert,
                sizes.back(), sizes.front());
  }
  for (Subject& s : subjects) {
    s.db.reset();
    std::filesystem::remove_all(s.dir);
  }
  return 0;
}
