// Faults during recovery: directories that an open has to repair (a torn log tail, a log damaged
// before its end, a torn newest segment, a missing or a damaged HNSW file) are opened through a
// file system that models the page cache, once per file operation of that open and its close
// with an I/O error injected there, and once with power-loss images taken before every operation
// that changes a file or a directory. An open that fails must leave a directory that a healthy
// open still repairs; every open that succeeds, during the faults or after them, must hold the
// state a healthy open of the damaged directory gives, answer a search, take a new write that
// survives a reopen, and leave no temporary file or compaction directory behind.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "harness.hpp"
#include "io/layout.hpp"
#include "testing/reliability_page_cache_fs.hpp"
#include "testing/temp_dir.hpp"

namespace tessaradb::reliability {
namespace {

using testing::PageCacheFileSystem;

struct Figures {
  std::uint64_t damages = 0, error_points = 0, crash_images = 0, wrong_state = 0,
                never_repaired = 0, search_fail = 0, leftovers = 0, reuse_fail = 0;
};

const std::set<std::string> kMutating = {"open_writable", "append",     "sync",
                                         "truncate",      "rename",     "create_directories",
                                         "remove_all",    "sync_directory"};

StoreOptions options_for(const std::filesystem::path& dir) {
  return store_options(dir, {SyncPolicy::Strict{}}, {CheckpointPolicy::Disabled{}},
                       {IndexMode::Hnsw{HnswConfig{}}});
}

std::vector<char> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_all(const std::filesystem::path& p, const std::vector<char>& bytes) {
  std::filesystem::remove(p);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
void cut_end(const std::filesystem::path& p, std::size_t bytes) {
  auto all = read_all(p);
  all.resize(all.size() > bytes ? all.size() - bytes : 0);
  write_all(p, all);
}
void flip_middle(const std::filesystem::path& p) {
  auto all = read_all(p);
  if (all.empty()) return;
  all[all.size() / 2] = static_cast<char>(all[all.size() / 2] ^ 0x5a);
  write_all(p, all);
}

struct Damage {
  const char* name;
  std::function<void(const DatabaseLayout&)> apply;
};

// A directory the workload wrote in HNSW mode: half of it before a checkpoint, half in the log,
// closed (the close saves the graph).
bool write_base(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto steps = make_workload(40, 7, false);
  auto store = open_store(options_for(dir));
  if (!store) return false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i == steps.size() / 2 && !(*store)->checkpoint_now()) return false;
    if (!run_command(**store, std::get<Command>(steps[i]))) return false;
  }
  return true;
}

class Checker {
 public:
  Checker(const StateMachine& expected, Figures& f) : expected_(expected), f_(f) {}

  // Opens `dir` with the real file system: the state must be the expected one, a search must
  // answer, no leftovers, and a new write must survive a reopen.
  void healthy_open(const std::filesystem::path& dir, const std::string& where) {
    auto store = open_store(options_for(dir));
    if (!store) {
      ++f_.never_repaired;
      report("open failed: " + store.error().message(), where);
      return;
    }
    check_open(**store, where);
    const auto left = leftovers(dir);
    if (!left.empty()) {
      ++f_.leftovers;
      report("leftover " + left.front(), where);
    }
    if (auto failed = check_write_after_recovery(std::move(*store), options_for(dir))) {
      ++f_.reuse_fail;
      report(*failed + " after the repair", where);
    }
  }

  // An open that succeeded: the expected state, and a search that answers with its memories.
  void check_open(TessaraDBStore& store, const std::string& where) {
    const StateMachine& state = store.state_machine();
    if (!(state == expected_)) {
      ++f_.wrong_state;
      report("opened with another state than the healthy open's", where);
    }
    std::vector<float> query(kDimension, 0.0f);
    query[1] = 1.0f;
    auto hits = store.snapshot()->indexes.vector.search_scoped(query, 5, std::nullopt, false);
    bool ok = hits && (state.memory_count() == 0 || !hits->empty());
    if (hits) {
      for (const auto& hit : *hits) ok = ok && state.get(hit.first) != nullptr;
    }
    if (!ok) {
      ++f_.search_fail;
      report("search failed or answered with an unknown memory", where);
    }
  }

  void report(const std::string& what, const std::string& where) {
    if (reports_++ < 20) std::fprintf(stderr, "recovery-faults: %s at %s\n", what.c_str(), where.c_str());
  }

 private:
  const StateMachine& expected_;
  Figures& f_;
  int reports_ = 0;
};

void run_damage(const std::filesystem::path& base, const Damage& damage, Figures& f) {
  testing::TempDir scratch;
  const auto damaged = scratch.path() / "damaged";
  std::filesystem::copy(base, damaged, std::filesystem::copy_options::recursive);
  damage.apply(DatabaseLayout(damaged));
  const auto fresh_copy = [&](const std::string& name) {
    const auto dir = scratch.path() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::copy(damaged, dir, std::filesystem::copy_options::recursive);
    return dir;
  };

  // What a healthy open of the damaged directory gives, and how many operations it and its
  // close take.
  StateMachine expected;
  std::uint64_t ops = 0;
  {
    const auto dir = fresh_copy("reference");
    PageCacheFileSystem fs(dir, /*real_syncs=*/false);
    fs.adopt_existing();
    auto store = open_store(options_for(dir), fs);
    if (!store) {
      std::fprintf(stderr, "recovery-faults: %s: the healthy open failed: %s\n", damage.name,
                   store.error().message().c_str());
      ++f.never_repaired;
      return;
    }
    expected = (*store)->state_machine();
    store->reset();
    ops = fs.op_count();
  }
  ++f.damages;
  Checker checker(expected, f);

  // An I/O error at each operation of the open and its close.
  for (std::uint64_t at = 0; at < ops; ++at) {
    const std::string where = std::string(damage.name) + ", error at op " + std::to_string(at);
    const auto dir = fresh_copy("error");
    {
      PageCacheFileSystem fs(dir, /*real_syncs=*/false);
      fs.adopt_existing();
      fs.inject(PageCacheFileSystem::Fault{at, PageCacheFileSystem::FaultKind::Eio, false});
      auto store = open_store(options_for(dir), fs);
      if (store) checker.check_open(**store, where);
    }
    ++f.error_points;
    checker.healthy_open(dir, where);
  }

  // Power-loss images before every operation that changes a file or a directory.
  const auto dir = fresh_copy("crash");
  PageCacheFileSystem fs(dir, /*real_syncs=*/false);
  fs.adopt_existing();
  static const PageCacheFileSystem::CrashImage kImages[] = {
      {PageCacheFileSystem::Names::Current, PageCacheFileSystem::Data::DropUnsynced, 0},
      {PageCacheFileSystem::Names::Current, PageCacheFileSystem::Data::KeepUnsynced, 0},
      {PageCacheFileSystem::Names::DurableOnly, PageCacheFileSystem::Data::DropUnsynced, 0},
      {PageCacheFileSystem::Names::Current, PageCacheFileSystem::Data::PerSector, 1},
  };
  fs.set_hook([&](std::uint64_t index, const std::string& op, const std::filesystem::path&) {
    if (!kMutating.contains(op)) return;
    for (const auto& image : kImages) {
      const auto target = scratch.path() / "image";
      std::filesystem::remove_all(target);
      fs.materialise(target, image);
      ++f.crash_images;
      checker.healthy_open(target, std::string(damage.name) + ", crash before op " +
                                       std::to_string(index) + " " + op + " image " +
                                       std::to_string(static_cast<int>(image.names)) + "/" +
                                       std::to_string(static_cast<int>(image.data)));
    }
  });
  auto store = open_store(options_for(dir), fs);
  if (store) checker.check_open(**store, std::string(damage.name) + ", the modelled open");
}

}  // namespace
}  // namespace tessaradb::reliability

int main() {
  using namespace tessaradb;
  using namespace tessaradb::reliability;
  testing::TempDir root;
  const auto base = root.path() / "base";
  if (!write_base(base)) {
    std::fprintf(stderr, "recovery-faults: the workload failed\n");
    return 1;
  }
  const Damage damages[] = {
      {"torn log tail", [](const DatabaseLayout& l) { cut_end(l.log(), 5); }},
      {"damaged log frame", [](const DatabaseLayout& l) { flip_middle(l.log()); }},
      {"torn newest segment",
       [](const DatabaseLayout& l) { cut_end(l.segments() / segment_file_name(0), 5); }},
      {"missing graph file", [](const DatabaseLayout& l) { std::filesystem::remove(l.hnsw()); }},
      {"damaged graph file", [](const DatabaseLayout& l) { flip_middle(l.hnsw()); }},
  };
  Figures f;
  for (const Damage& damage : damages) run_damage(base, damage, f);
  std::printf(
      "recovery-faults: %llu damaged directories, %llu injected errors, %llu crash images, "
      "wrong_state=%llu, never_repaired=%llu, search_fail=%llu, leftovers=%llu, reuse_fail=%llu\n",
      static_cast<unsigned long long>(f.damages), static_cast<unsigned long long>(f.error_points),
      static_cast<unsigned long long>(f.crash_images),
      static_cast<unsigned long long>(f.wrong_state),
      static_cast<unsigned long long>(f.never_repaired),
      static_cast<unsigned long long>(f.search_fail), static_cast<unsigned long long>(f.leftovers),
      static_cast<unsigned long long>(f.reuse_fail));
  const bool clean = f.damages == std::size(damages) && f.wrong_state == 0 &&
                     f.never_repaired == 0 && f.search_fail == 0 && f.leftovers == 0 &&
                     f.reuse_fail == 0;
  return clean ? 0 : 1;
}
