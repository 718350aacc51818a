// Open time of a database of 100k memories (384 floats each): from the log alone, and from a
// checkpoint plus a short log. Prints medians of a few opens, measured in one run.
//
// Usage: engine_open_bench [memories] [repetitions]

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "engine/engine.hpp"
#include "storage/checkpoint.hpp"
#include "storage/wal.hpp"

using namespace tessaradb;

namespace {

// Each float is ((id * 31 + i) % 97) / 97, so it lies in [0, 1); for id 1 the first is 31/97.
// Creation time moves one second every 100 ids: id 250 gets 1700000002.
MemoryEntry make_memory(std::uint64_t id, std::size_t dimension) {
  std::vector<float> v(dimension);
  for (std::size_t i = 0; i < dimension; ++i) v[i] = static_cast<float>((id * 31 + i) % 97) / 97.0f;
  MemoryEntry e = bench::plain_memory(id, std::move(v));
  e.content = "memory number " + std::to_string(id);
  e.metadata = {{"source", "bench"}};
  e.created_at = 1700000000 + id / 100;
  return e;
}

// The first failed step ends the run with exit status 1, printing `what` to stderr.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t memories = argc > 1 ? std::stoull(argv[1]) : 100000;
  const int repetitions = argc > 2 ? std::stoi(argv[2]) : 3;
  constexpr std::size_t kDimension = 384;
  const std::filesystem::path root = bench::make_temp_dir();
  const DatabaseLayout layout(root);
  const std::filesystem::path wal = layout.log();

  // A single timed run, so its median is that run. The engine is closed when the lambda returns,
  // and sync_all has already put every insert on disk for the opens below.
  const double fill_seconds = bench::median_seconds(1, [&] {
    auto engine = Engine::open(layout);
    check(static_cast<bool>(engine), "create");
    for (std::uint64_t id = 1; id <= memories; ++id) {
      check(static_cast<bool>(
                engine->execute_command_unsynced(InsertMemory{make_memory(id, kDimension)})),
            "insert");
    }
    check(static_cast<bool>(engine->sync_all()), "sync");
  });

  // Read before the checkpoint step rewrites the log, so this is the size of the full log.
  std::uint64_t log_bytes = std::filesystem::file_size(wal);
  // Each open rebuilds the state from the log. The count check makes sure every insert was
  // replayed before the time is kept.
  const double from_log = bench::median_seconds(repetitions, [&] {
    auto engine = Engine::open(layout);
    check(engine && engine->state_machine().memory_count() == memories, "open from log");
  });

  // Checkpoint the state, rewrite the log, then add 1000 more commands to replay.
  {
    auto engine = Engine::open(layout);
    check(static_cast<bool>(engine), "open");
    // The checkpoint stores the state together with record_refs() and last_applied_id(). The log
    // is then cut through entry_count() - 1, its last entry when entries are counted from zero.
    check(static_cast<bool>(
              engine->save_checkpoint(engine->state_machine(), engine->record_refs(),
                                      engine->last_applied_id())),
          "checkpoint");
    check(static_cast<bool>(engine->cut_log_through(engine->wal().entry_count() - 1)),
          "truncate and reopen log");
    // These ids go on from memories + 1, so they add 1000 new memories rather than replacing old
    // ones.
    for (std::uint64_t id = memories + 1; id <= memories + 1000; ++id) {
      check(static_cast<bool>(
                engine->execute_command_unsynced(InsertMemory{make_memory(id, kDimension)})),
            "insert");
    }
    check(static_cast<bool>(engine->sync_all()), "sync");
  }
  // This open loads the checkpoint and replays the 1000 later inserts. The count check covers both
  // parts.
  const double from_checkpoint = bench::median_seconds(repetitions, [&] {
    auto engine = Engine::open(layout);
    check(engine && engine->state_machine().memory_count() == memories + 1000,
          "open from checkpoint");
  });
  const std::uint64_t checkpoint_bytes = std::filesystem::file_size(layout.checkpoint());

  std::printf("engine open: %llu memories of %zu floats (fill %.2f s, median of %d opens)\n",
              static_cast<unsigned long long>(memories), kDimension, fill_seconds, repetitions);
  std::printf("%-40s %10s %12s\n", "open", "seconds", "us/memory");
  std::printf("%-40s %10.3f %12.2f\n", "log alone (no checkpoint)", from_log,
              from_log * 1e6 / static_cast<double>(memories));
  // The per-memory figure divides by `memories`, not by memories + 1000, so the two rows share one
  // divisor.
  std::printf("%-40s %10.3f %12.2f\n", "checkpoint + 1000-entry log (incl. load)", from_checkpoint,
              from_checkpoint * 1e6 / static_cast<double>(memories));
  std::printf("log %.1f MB, checkpoint %.1f MB\n", static_cast<double>(log_bytes) / 1e6,
              static_cast<double>(checkpoint_bytes) / 1e6);
  // Every engine has gone out of scope by now, so nothing still holds the directory.
  std::filesystem::remove_all(root);
  return 0;
}
