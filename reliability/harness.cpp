/*
 * Builds and runs the scripted workloads the reliability programs share, and opens stores the way
 * they expect. make_workload keeps its own StateMachine while it generates steps, so each command
 * it emits was accepted by the state it will meet, and prefix_states replays those commands to
 * give the expected state after each prefix. A checked program opens a directory, compares the
 * recovered state with find_prefix, looks for leftovers, and finally hands the store to
 * check_write_after_recovery. In AddressSanitizer builds, allocator hooks also track peak live
 * heap bytes.
 */
#include "harness.hpp"

#include <algorithm>
#include <random>
#include <set>

#include "io/layout.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Either compiler's way of reporting AddressSanitizer turns on the heap measurement below.
#define TESSARADB_RELIABILITY_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TESSARADB_RELIABILITY_ASAN 1
#endif

#ifdef TESSARADB_RELIABILITY_ASAN
#include <atomic>
#include <cstddef>
// The sanitizer runtime's allocator interface (g++ ships the functions without the header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace tessaradb::reliability {

namespace {

// Derives a memory deterministically from its id and variant, so a replacement (variant above 0)
// changes the content and the embedding but keeps the id. For id 3, variant 0 with kDimension 8:
// every element starts at 0.01, v[3] becomes 1.0, and v[(21 + 0) % 8] = v[5] becomes 0.51.
MemoryEntry memory(std::uint64_t id, std::uint32_t variant) {
  MemoryEntry e;
  e.id = MemoryId{id};
  // An id divisible by 3 goes to "notes"; this is how edges between namespaces come up and get
  // rejected below.
  e.namespace_ = id % 3 == 0 ? "notes" : "default";
  e.content = "memory " + std::to_string(id) + " v" + std::to_string(variant);
  std::vector<float> v(kDimension, 0.01f * static_cast<float>(variant + 1));
  v[id % kDimension] = 1.0f;
  v[(id * 7 + variant) % kDimension] += 0.5f;
  e.embedding = std::move(v);
  if (id % 2 == 0) e.metadata["kind"] = id % 4 == 0 ? "fact" : "event";
  e.created_at = 1'700'000'000 + id;
  e.importance = 0.25f * static_cast<float>(id % 4);
  // Every fifth memory needs the extended record (storage format 2): a key, typed metadata, and
  // once replaced an update time of its own.
  if (id % 5 == 0) {
    e.key = "key-" + std::to_string(id);
    e.metadata["turn"] = static_cast<std::int64_t>(variant);
    e.metadata["tags"] = MetadataValue::List{"a", 0.5 * variant, variant % 2 == 0};
    if (variant > 0) e.updated_at = e.created_at + variant;
  }
  return e;
}

}  // namespace

// The state advances only when a command is kept, so every later command is drawn from the ids
// live at that point of the script.
std::vector<Step> make_workload(std::size_t count, std::uint32_t seed, bool with_maintenance) {
  std::mt19937 rng(seed);
  std::vector<Step> steps;
  StateMachine state;
  std::uint64_t next_id = 1;
  auto live = [&] {
    std::vector<MemoryId> ids;
    for (const auto* m : state.all_memories()) ids.push_back(m->id);
    std::sort(ids.begin(), ids.end(), [](MemoryId a, MemoryId b) { return a.value < b.value; });
    return ids;
  };
  while (steps.size() < count) {
    const auto ids = live();
    // Rolls 0 to 11 give a maintenance step once three memories are live. Otherwise the roll picks
    // the command: up to 54 (or fewer than three live) inserts a new id, 55 to 64 replaces, 65 to
    // 77 deletes, 78 to 83 removes a label, and the rest add an edge.
    const unsigned roll = rng() % 100;
    if (with_maintenance && roll < 12 && ids.size() >= 3) {
      static constexpr Maintenance kinds[] = {Maintenance::Checkpoint, Maintenance::Compact,
                                              Maintenance::Reopen, Maintenance::Flush};
      steps.emplace_back(kinds[rng() % 4]);
      continue;
    }
    Command command;
    if (roll < 55 || ids.size() < 3) {
      command = InsertMemory{memory(next_id++, 0)};
    } else if (roll < 65) {
      const auto id = ids[rng() % ids.size()];
      command = InsertMemory{memory(id.value, 1 + rng() % 5)};  // replacement
    } else if (roll < 78) {
      command = DeleteMemory{ids[rng() % ids.size()]};
    } else if (roll < 84) {
      const auto from = ids[rng() % ids.size()];
      const auto to = ids[rng() % ids.size()];
      command = RemoveEdgeLabel{from, to, "rel" + std::to_string(rng() % 3)};
    } else {
      const auto from = ids[rng() % ids.size()];
      const auto to = ids[rng() % ids.size()];
      command = AddEdge{from, to, "rel" + std::to_string(rng() % 3)};
    }
    // A rejected command is not counted toward `count`; the loop draws again with the next random
    // numbers.
    if (!state.check_command(command)) continue;  // cross-namespace edge and the like
    if (!state.apply_command(command)) continue;
    steps.emplace_back(std::move(command));
  }
  return steps;
}

// Maintenance adds no entry, so the result holds one more state than there are commands, and
// states[0] is empty.
std::vector<StateMachine> prefix_states(const std::vector<Step>& steps) {
  std::vector<StateMachine> states{StateMachine{}};
  for (const auto& step : steps) {
    if (const auto* c = std::get_if<Command>(&step)) {
      StateMachine next = states.back();
      (void)next.apply_command(*c);
      states.push_back(std::move(next));
    }
  }
  return states;
}

StoreOptions store_options(const std::filesystem::path& dir, SyncPolicy sync,
                           CheckpointPolicy checkpoint, IndexMode mode) {
  StoreOptions o;
  o.layout = DatabaseLayout(dir);
  o.dimension = kDimension;
  o.sync = sync;
  o.checkpoint = checkpoint;
  o.index_mode = mode;
  return o;
}

Result<std::unique_ptr<TessaraDBStore>, TessaraDBStoreError> open_store(const StoreOptions& options,
                                                                        FileSystem& fs) {
  return TessaraDBStore::open(options, fs);
}

Result<CommandId, TessaraDBStoreError> run_command(TessaraDBStore& store, const Command& command) {
  if (const auto* c = std::get_if<InsertMemory>(&command)) return store.insert_memory(c->entry);
  if (const auto* c = std::get_if<DeleteMemory>(&command)) return store.delete_memory(c->id);
  if (const auto* c = std::get_if<AddEdge>(&command)) return store.add_edge(c->from, c->to, c->relation);
  if (const auto* c = std::get_if<RemoveEdgeLabel>(&command)) {
    auto removed = store.remove_edges(c->from, c->to, c->relation);
    if (!removed) return std::move(removed).error();
    // A removal that finds no edge returns a count of zero, still as a success.
    return CommandId{*removed};  // the count: removing nothing logs nothing
  }
  // Workloads never hold the unlabelled removal (the store reaches it through remove_edges too).
  return TessaraDBStoreError{TessaraDBStoreError::InvariantViolation{"RemoveEdge not supported"}};
}

// Reopen releases the old handle before opening again, so the directory is closed first; if the
// open fails, `store` is left null.
Result<void, TessaraDBStoreError> run_maintenance(std::unique_ptr<TessaraDBStore>& store,
                                                  Maintenance step, const StoreOptions& options,
                                                  FileSystem& fs) {
  switch (step) {
    case Maintenance::Checkpoint:
      return store->checkpoint_now();
    case Maintenance::Compact: {
      auto r = store->compact_segments();
      if (!r) return std::move(r).error();
      return {};
    }
    case Maintenance::Flush:
      return store->flush();
    case Maintenance::Reopen: {
      store.reset();
      auto reopened = open_store(options, fs);
      if (!reopened) return std::move(reopened).error();
      store = std::move(*reopened);
      return {};
    }
  }
  return {};
}

// The expected state is copied before the insert and then extended the same way, so the comparison
// after the reopen covers every recovered memory as well. The reopen uses the default file system
// rather than the one the store was recovered through.
std::optional<std::string> check_write_after_recovery(std::unique_ptr<TessaraDBStore> store,
                                                      const StoreOptions& options) {
  StateMachine state = store->state_machine();
  MemoryEntry extra;
  extra.id = MemoryId{999'999};
  extra.namespace_ = "default";
  extra.content = "after the recovery";
  extra.embedding = std::vector<float>(kDimension, 0.5f);
  if (!store->insert_memory(extra)) return "write failed";
  state.insert_memory(extra);
  store.reset();
  auto again = open_store(options);
  if (!again || !((*again)->state_machine() == state)) return "write did not survive a reopen";
  return std::nullopt;
}

// The scan runs downward from min(most, states.size() - 1), so when equal states repeat it returns
// the largest matching index; a negative `most` returns -1.
int find_prefix(const std::vector<StateMachine>& states, const StateMachine& state, int most) {
  for (int i = std::min(most, static_cast<int>(states.size()) - 1); i >= 0; --i) {
    if (states[static_cast<std::size_t>(i)] == state) return i;
  }
  return -1;
}

std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code overload means a missing or unreadable directory yields no names instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    if (name.find(".compact.") != std::string::npos || name.find(".backup.") != std::string::npos) {
      found.push_back(name);
    }
  }
  for (const auto& temp : DatabaseLayout(dir).rewrite_temporaries()) {
    if (std::filesystem::exists(temp, ec)) found.push_back(temp.filename().string());
  }
  return found;
}

#ifdef TESSARADB_RELIABILITY_ASAN
namespace {
// g_live is the running total of allocated bytes, g_peak its highest value so far, and g_base the
// level at the last reset.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::int64_t> g_base{0};
void on_malloc(const volatile void*, std::size_t size) {
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  auto peak = g_peak.load();
  // On failure compare_exchange_weak reloads `peak`, so the loop stops as soon as another thread
  // has stored a peak at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void on_free(const volatile void* p) {
  // The free hook receives no size, so it asks the sanitizer how much the block holds.
  g_live.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}
struct InstallHooks {
  // Constructed during static initialisation, so allocations are counted from before main runs.
  InstallHooks() { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }
} g_install;
}  // namespace
// Peak is measured relative to this moment: live at 1000 bytes here and later rising to 1500 makes
// peak_heap_bytes return 500.
void reset_peak_heap() {
  g_base.store(g_live.load());
  g_peak.store(g_live.load());
}
std::uint64_t peak_heap_bytes() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, g_peak.load() - g_base.load()));
}
bool can_measure_heap() { return true; }
#else
// Without the sanitizer, callers check can_measure_heap before treating 0 as a reading.
void reset_peak_heap() {}
std::uint64_t peak_heap_bytes() { return 0; }
bool can_measure_heap() { return false; }
#endif

}  // namespace tessaradb::reliability
