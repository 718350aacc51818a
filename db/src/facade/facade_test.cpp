/*
 * Exercises the public TessaraDB handle end to end over a temporary directory. It covers how ids
 * are assigned across a reopen, the defaults of a stored memory, error messages and the typed
 * accessors on errors, namespace-restricted queries, neighbours, stats and concurrent writers. It
 * also covers behaviour that spans processes: the directory lock, one shared store per directory
 * within a process, refusal of a differing configuration, closed handles, forked children and
 * rewrite temporaries. The fixture opens `path()` with a four-dimensional, exact-index,
 * strict-sync configuration with checkpoints disabled, unless a test passes another. in_child
 * forks so a test can observe what another process sees.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "facade/tessaradb.hpp"
#include "testing/temp_dir.hpp"

namespace tessaradb {
namespace {

class FacadeTest : public ::testing::Test {
 protected:
  // With checkpoints disabled, the log keeps every accepted command until checkpoint() is called,
  // and the wal_length expectations count on that.
  static TessaraDBConfig config(std::size_t dimension = 4,
                                IndexMode mode = IndexMode{IndexMode::Exact{}}) {
    TessaraDBConfig c;
    c.checkpoint = CheckpointPolicy{CheckpointPolicy::Disabled{}};
    c.index_mode = mode;
    c.sync = SyncPolicy{SyncPolicy::Strict{}};
    c.dimension = dimension;
    return c;
  }

  // EXPECT rather than ASSERT, so the error message is printed and null is returned. Callers then
  // ASSERT on the pointer.
  std::unique_ptr<TessaraDB> open(const TessaraDBConfig& c = config()) {
    auto db = TessaraDB::open_with_config(path(), c);
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    return db ? std::move(*db) : nullptr;
  }

  std::filesystem::path path() const { return dir_.path() / "db"; }

  // Always four components: 0.01 everywhere, 1.0 at i mod 4, and `bump` added to the next
  // component. For example, axis(5, 0.1f) is {0.01, 1.0, 0.11, 0.01}.
  static std::vector<float> axis(std::size_t i, float bump = 0.0f) {
    std::vector<float> v(4, 0.01f);
    v[i % 4] = 1.0f;
    v[(i + 1) % 4] += bump;
    return v;
  }

  // A call and the message of the error it must fail with.
  struct Case {
    std::string expected;
    std::function<std::optional<TessaraDBError>()> call;
  };
  // Turns any result into an optional error, empty on success. This lets calls with different
  // result types share one table of cases.
  template <typename Result>
  static std::optional<TessaraDBError> error_of(Result result) {
    if (result) return std::nullopt;
    return std::move(result).error();
  }

  testing::TempDir dir_;
};

// Ids 1 to 7 are handed out and 3 is deleted. After reopening, the next id is 8, one above the
// largest, and id 3 is not reused.
TEST_F(FacadeTest, IdsStartAtOneAndContinueAboveTheLargestAfterReopen) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    for (std::uint64_t expected = 1; expected <= 7; ++expected) {
      auto id = db->remember_in_namespace("default", axis(expected), std::nullopt);
      ASSERT_TRUE(id);
      EXPECT_EQ(id->value, expected);
    }
    ASSERT_TRUE(db->delete_memory(MemoryId{3}));
  }
  auto db = open();
  ASSERT_TRUE(db);
  auto next = db->remember_in_namespace("default", axis(0), std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value, 8u);
}

TEST_F(FacadeTest, RememberedMemoryHasItsDefaults) {
  auto db = open();
  ASSERT_TRUE(db);
  // The timestamps are taken in whole seconds on both sides of the calls, so created_at must fall
  // within them.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto plain = db->remember_in_namespace("notes", axis(1), std::nullopt);
  // The content holds a NUL byte and is three bytes long. Reading it back checks that nothing
  // stops at the NUL.
  auto rich =
      db->remember_with_content("notes", std::string("a\0b", 3), axis(2), Metadata{{"k", "v"}});
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_TRUE(plain && rich);

  auto memory = db->get_memory(*plain);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->namespace_, "notes");
  EXPECT_TRUE(memory->content.empty());
  EXPECT_TRUE(memory->metadata.empty());
  EXPECT_EQ(memory->importance, 0.0f);
  EXPECT_EQ(memory->embedding, axis(1));
  EXPECT_GE(memory->created_at, static_cast<std::uint64_t>(before));
  EXPECT_LE(memory->created_at, static_cast<std::uint64_t>(after));
  auto with_content = db->get_memory(*rich);
  ASSERT_TRUE(with_content);
  EXPECT_EQ(with_content->content, std::string("a\0b", 3));
  EXPECT_EQ(with_content->metadata.at("k"), "v");
}

TEST_F(FacadeTest, ErrorsCarryTheirMessages) {
  auto db = open();
  ASSERT_TRUE(db);
  // On an empty database, a query fails because no embedding is indexed yet.
  const Case empty_db[] = {
      {"Store error: Query error: Vector error: No embeddings indexed",
       [&] { return error_of(db->ask(axis(0), 3, std::nullopt)); }},
  };
  for (const Case& c : empty_db) {
    auto error = c.call();
    ASSERT_TRUE(error) << c.expected;
    EXPECT_EQ(error->message(), c.expected);
  }

  ASSERT_TRUE(db->remember_in_namespace("a", axis(0), std::nullopt));  // id 1
  ASSERT_TRUE(db->remember_in_namespace("b", axis(1), std::nullopt));  // id 2
  // The same missing id 42 is worded differently depending on which layer refused it. The messages
  // are compared in full.
  const Case cases[] = {
      {"Memory not found: 42", [&] { return error_of(db->get_memory(MemoryId{42})); }},
      {"State machine error: Memory not found: MemoryId(42)",
       [&] { return error_of(db->get_neighbors(MemoryId{42})); }},
      {"Store error: Engine error: Segment error: Entry not found: MemoryId(42)",
       [&] { return error_of(db->delete_memory(MemoryId{42})); }},
      {"Store error: Engine error: State machine error: Cross-namespace edge is not allowed: "
       "from=MemoryId(1) (a) to=MemoryId(2) (b)",
       [&] { return error_of(db->connect(MemoryId{1}, MemoryId{2}, "r")); }},
      {"Store error: Query error: Invalid top_k: 0",
       [&] { return error_of(db->ask(axis(0), 0, std::nullopt)); }},
      {"Store error: Query error: Invalid top_k: 0",
       [&] { return error_of(db->ask_in_namespace("a", axis(0), 0, std::nullopt)); }},
      {"Store error: Vector index error: Dimension mismatch: expected 4, got 3",
       [&] {
         return error_of(db->remember_in_namespace("a", {1.0f, 2.0f, 3.0f}, std::nullopt));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto error = c.call();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), c.expected);
  }
  // Nothing refused reached the log.
  EXPECT_EQ(db->stats()->wal_length, 2u);
  // A dimension mismatch also comes as typed fields. The sizes here are expected 4, actual 1.
  auto mismatch = db->remember_in_namespace("a", {1.0f}, std::nullopt);
  ASSERT_FALSE(mismatch);
  ASSERT_TRUE(mismatch.error().dimension_mismatch());
  EXPECT_EQ(mismatch.error().dimension_mismatch()->expected, 4u);
  EXPECT_EQ(mismatch.error().dimension_mismatch()->actual, 1u);
  // Errors of other kinds return nothing from dimension_mismatch().
  EXPECT_FALSE(db->get_memory(MemoryId{9}).error().dimension_mismatch());
}

TEST_F(FacadeTest, ErrorsTellWhatTheCallerCanActOn) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->remember_in_namespace("a", axis(0), std::nullopt));  // id 1
  ASSERT_TRUE(db->remember_in_namespace("b", axis(1), std::nullopt));  // id 2

  // A missing memory, whichever layer noticed it.
  EXPECT_EQ(db->get_memory(MemoryId{42}).error().missing_memory(), 42u);
  EXPECT_EQ(db->get_neighbors(MemoryId{42}).error().missing_memory(), 42u);
  EXPECT_EQ(db->delete_memory(MemoryId{43}).error().missing_memory(), 43u);
  EXPECT_EQ(db->connect(MemoryId{1}, MemoryId{44}, "r").error().missing_memory(), 44u);
  // A cross-namespace refusal is neither a missing memory nor an I/O failure.
  EXPECT_FALSE(db->connect(MemoryId{1}, MemoryId{2}, "r").error().missing_memory());
  EXPECT_EQ(db->connect(MemoryId{1}, MemoryId{2}, "r").error().io_failure(), nullptr);

  // Vectors no score could be computed for, refused before the log sees them.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::string non_finite = "Embedding component 1 is not a finite number";
  // The bound is on the norm, 2^63, about 9.22e18. For the query {1e19, 1e19}, the norm is about
  // 1.41e19, which is over the bound.
  const std::string too_large = "Embedding norm too large: it must be below 2^63";
  const Case refusals[] = {
      {"Store error: Vector index error: " + non_finite,
       [&] { return error_of(db->remember_in_namespace("a", {1, nan, 0, 0}, std::nullopt)); }},
      {"Store error: Vector index error: Embedding component 3 is not a finite number",
       [&] { return error_of(db->remember_in_namespace("a", {1, 0, 0, -inf}, std::nullopt)); }},
      // Finite, but the squared norm leaves single precision.
      {"Store error: Vector index error: " + too_large,
       [&] { return error_of(db->remember_in_namespace("a", {3e19f, 0, 0, 0}, std::nullopt)); }},
      {"Store error: Vector index error: " + non_finite,
       [&] { return error_of(db->upsert("k", "a", {0, inf, 0, 0}, std::nullopt, "", 0.0f)); }},
      {"Store error: Vector index error: " + non_finite, [&] {
         MemoryUpdate change;
         change.embedding = std::vector<float>{0, nan, 0, 0};
         return error_of(db->update(MemoryId{1}, std::move(change)));
       }},
      {"Store error: Query error: Vector error: " + non_finite,
       [&] { return error_of(db->ask({1, nan, 0, 0}, 3, std::nullopt)); }},
      {"Store error: Query error: Vector error: " + too_large,
       [&] { return error_of(db->ask_in_namespace("a", {1e19f, 1e19f, 0, 0}, 3, std::nullopt)); }},
      // Refused before the filter could leave nothing to search.
      {"Store error: Query error: Vector error: " + non_finite,
       [&] { return error_of(db->ask({1, nan, 0, 0}, 3, Metadata{{"no", "match"}})); }},
  };
  for (const Case& r : refusals) {
    SCOPED_TRACE(r.expected);
    auto error = r.call();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), r.expected);
    // Every refusal in the table, whether a write or a query, exposes refused_vector_values.
    EXPECT_NE(error->refused_vector_values(), nullptr);
  }
  EXPECT_EQ(db->stats()->wal_length, 2u);
  // Just below the bound is scored, and scored as a number.
  ASSERT_TRUE(db->remember_in_namespace("a", {9e18f, 0, 0, 0}, std::nullopt));
  auto hits = db->ask({6e18f, 6e18f, 0, 0}, 3, std::nullopt);
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  for (const AskHit& hit : *hits) EXPECT_TRUE(std::isfinite(hit.score)) << hit.id.value;
  EXPECT_EQ(db->get_memory(MemoryId{42}).error().refused_vector_values(), nullptr);
}

TEST_F(FacadeTest, OperatingSystemFailuresAreIoFailures) {
  // A regular file in place of a parent directory makes the open fail with ENOTDIR.
  std::ofstream(dir_.path() / "file") << "x";
  auto blocked = TessaraDB::open_with_config(dir_.path() / "file" / "db", config());
  ASSERT_FALSE(blocked);
  ASSERT_NE(blocked.error().io_failure(), nullptr);
  EXPECT_EQ(blocked.error().io_failure()->code, ENOTDIR);

  // A failure deep in the store: the log's name is taken by a directory.
  std::filesystem::create_directories(path() / "tessaradb.wal");
  auto unwritable = TessaraDB::open_with_config(path(), config());
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(std::holds_alternative<TessaraDBError::Store>(unwritable.error().kind));
  ASSERT_NE(unwritable.error().io_failure(), nullptr) << unwritable.error().message();
  EXPECT_EQ(unwritable.error().io_failure()->code, EISDIR) << unwritable.error().message();
}

TEST_F(FacadeTest, OpenFailures) {
  std::ofstream(dir_.path() / "file") << "x";
  auto blocked = TessaraDB::open_with_config(dir_.path() / "file" / "db", config());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message().rfind("IO error: ", 0), 0u) << blocked.error().message();

  {
    auto db = open(config(4));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->remember_in_namespace("default", axis(0), std::nullopt));
  }
  // `expected` is the requested dimension, 8, and `actual` is the stored one, 4.
  auto wider = TessaraDB::open_with_config(path(), config(8));
  ASSERT_FALSE(wider);
  ASSERT_TRUE(wider.error().dimension_mismatch());
  EXPECT_EQ(wider.error().dimension_mismatch()->expected, 8u);
  EXPECT_EQ(wider.error().dimension_mismatch()->actual, 4u);
  auto db = open(config(4));  // the refused open changed nothing
  ASSERT_TRUE(db);
  EXPECT_EQ(db->stats()->entries, 1u);
}

TEST_F(FacadeTest, AskInNamespaceKeepsOnlyThatNamespaceAndAtMostTopK) {
  auto db = open();
  ASSERT_TRUE(db);
  // Indices 0, 3, 6 and 9 go to "work", giving ids 1, 4, 7 and 10. That is four memories, hence
  // min(top_k, 4).
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(db->remember_in_namespace(i % 3 == 0 ? "work" : "home",
                                          axis(0, 0.05f * static_cast<float>(i)), std::nullopt));
  }
  // Edges pull memories of the other namespace into the graph walk of an unrestricted query.
  ASSERT_TRUE(db->connect(MemoryId{1}, MemoryId{4}, "same"));
  for (std::size_t top_k : {1u, 2u, 4u, 10u}) {
    SCOPED_TRACE(top_k);
    auto hits = db->ask_in_namespace("work", axis(0), top_k, std::nullopt);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), std::min<std::size_t>(top_k, 4));
    for (const AskHit& hit : *hits) {
      EXPECT_EQ(db->get_memory(hit.id)->namespace_, "work");
    }
  }
  auto all = db->ask(axis(0), 20, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 12u);
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const AskHit& a, const AskHit& b) { return a.score > b.score; }));
  // No memory has metadata, so any metadata filter matches nothing.
  auto filtered = db->ask(axis(0), 20, Metadata{{"k", "v"}});
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(filtered->empty());
}

TEST_F(FacadeTest, NeighboursStatsAndMaintenance) {
  auto db = open(config(4, IndexMode{IndexMode::Hnsw{}}));
  ASSERT_TRUE(db);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db->remember_in_namespace("n", axis(i), std::nullopt));
  ASSERT_TRUE(db->connect(MemoryId{1}, MemoryId{3}, "b"));
  ASSERT_TRUE(db->connect(MemoryId{1}, MemoryId{2}, "z"));
  ASSERT_TRUE(db->connect(MemoryId{1}, MemoryId{2}, "a"));
  auto neighbours = db->get_neighbors(MemoryId{1});
  ASSERT_TRUE(neighbours);
  // Neighbours come ordered by id and then label, so (2, "a") precedes (2, "z") although "z" was
  // connected first.
  const TessaraDB::Neighbors expected{{MemoryId{2}, "a"}, {MemoryId{2}, "z"}, {MemoryId{3}, "b"}};
  EXPECT_EQ(*neighbours, expected);

  ASSERT_TRUE(db->delete_memory(MemoryId{5}));
  Stats stats = *db->stats();
  EXPECT_EQ(stats.entries, 4u);
  EXPECT_EQ(stats.indexed_embeddings, 4u);
  // The log holds 5 remembers, 3 connects and 1 delete, which makes 9 commands.
  EXPECT_EQ(stats.wal_length, 9u);
  EXPECT_EQ(stats.vector_dimension, 4u);
  EXPECT_EQ(stats.storage_version, 1u);

  // After flush, compact and checkpoint, the log is empty and HNSW queries still work. axis(2) is
  // the memory remembered third, id 3.
  ASSERT_TRUE(db->flush());
  ASSERT_TRUE(db->compact());
  ASSERT_TRUE(db->checkpoint());
  EXPECT_EQ(db->stats()->wal_length, 0u);
  auto hits = db->ask(axis(2), 1, std::nullopt);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().id, MemoryId{3});
}

TEST_F(FacadeTest, ConcurrentRemembersGetDistinctIds) {
  auto db = open(config(4));
  ASSERT_TRUE(db);
  std::vector<std::vector<std::uint64_t>> ids(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto id = db->remember_in_namespace("default", axis(t), std::nullopt);
        ASSERT_TRUE(id);
        ids[t].push_back(id->value);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // 4 threads of 50 writes each must yield exactly the ids 1 to 200, with none repeated.
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 200u);
  EXPECT_EQ(db->stats()->entries, 200u);
}

// Runs `body` in a forked child and returns its exit code.
int in_child(const std::function<int()>& body) {
  // The child leaves through _exit with the body's result, skipping atexit handlers and static
  // destructors. A child that did not exit normally reads as 100.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(FacadeTest, DirectoryLockIsSharedInProcessAndRefusesOtherProcesses) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = open();  // the same process may open the directory again
  ASSERT_TRUE(second);
  ASSERT_TRUE(first->remember_in_namespace("default", axis(0), std::nullopt));

  const std::string dir = path().string();
  // Exit codes: 0 as expected, 1 opened, 2 wrong message, 3 inherited handle could write.
  const int refused = in_child([&] {
    auto db = TessaraDB::open_with_config(path(), config());
    if (db) return 1;
    const std::string text = db.error().message();
    if (text != "IO error: database directory " + dir + " is in use by another process") return 2;
    auto write = first->remember_in_namespace("default", axis(1), std::nullopt);
    if (write || !std::holds_alternative<TessaraDBError::Io>(write.error().kind)) return 3;
    if (first->flush() || first->delete_memory(MemoryId{1})) return 3;
    return first->get_memory(MemoryId{1}) ? 0 : 4;  // reads still work
  });
  EXPECT_EQ(refused, 0);

  // Dropping one handle keeps the lock while another handle remains. A child's open is still
  // refused, so it returns 0.
  second.reset();  // the first handle still holds the lock
  EXPECT_EQ(in_child([&] { return TessaraDB::open_with_config(path(), config()) ? 1 : 0; }), 0);
  // Once the last handle is gone, a child can open the directory and sees the one stored memory.
  first.reset();  // released with the last handle
  EXPECT_EQ(in_child([&] {
              auto db = TessaraDB::open_with_config(path(), config());
              return db && (*db)->stats()->entries == 1 ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(open());
}

// Two opens of one directory used to give two stores handing out the same ids, and half of the
// acknowledged writes were gone at reopen. Every spelling of the directory (relative, with a
// trailing slash, through a symbolic link) must reach the one store of the process.
TEST_F(FacadeTest, EveryOpenOfADirectoryInProcessSharesOneStore) {
  auto first = open();
  ASSERT_TRUE(first);
  // The working directory is changed so that the relative spellings resolve against the temporary
  // directory, and it is restored afterwards.
  std::filesystem::create_directory_symlink(path(), dir_.path() / "link");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  std::vector<std::unique_ptr<TessaraDB>> others;
  for (const std::filesystem::path& spelling :
       {std::filesystem::path("db"), std::filesystem::path("db/"), std::filesystem::path("link"),
        std::filesystem::path("./link/.")}) {
    auto other = TessaraDB::open_with_config(spelling, config());
    ASSERT_TRUE(other) << spelling << ": " << other.error().message();
    others.push_back(std::move(*other));
  }
  std::filesystem::current_path(cwd);

  std::set<std::uint64_t> ids;
  for (int round = 0; round < 3; ++round) {
    auto id = first->remember_in_namespace("d", axis(round), std::nullopt);
    ASSERT_TRUE(id);
    ids.insert(id->value);
    for (const auto& other : others) {
      auto written = other->remember_in_namespace("d", axis(round + 1), std::nullopt);
      ASSERT_TRUE(written);
      ids.insert(written->value);
      EXPECT_TRUE(first->get_memory(*written)) << "a write through one handle is seen by all";
    }
  }
  // 3 rounds, each with 1 write through `first` and 1 through each of 4 other handles, make 15
  // distinct ids.
  EXPECT_EQ(ids.size(), 15u) << "ids are never handed out twice";
  EXPECT_EQ(others.back()->counts()->entries, 15u);
  first.reset();
  others.clear();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->stats()->entries, 15u);
  for (const std::uint64_t id : ids) EXPECT_TRUE(reopened->get_memory(MemoryId{id})) << id;
}

TEST_F(FacadeTest, AnotherConfigurationOfAnOpenDirectoryIsRefused) {
  auto first = open();
  ASSERT_TRUE(first);
  struct Case {
    std::function<void(TessaraDBConfig&)> change;
    std::string option;
    std::string values;
  };
  // Each message gives the open store's value first and the requested value second.
  const Case cases[] = {
      {[](TessaraDBConfig& c) { c.dimension = 8; }, "dimension", "dimension=4, not dimension=8"},
      {[](TessaraDBConfig& c) { c.sync = SyncPolicy{SyncPolicy::Batch{}}; }, "sync",
       "sync=strict, not sync=batch"},
      {[](TessaraDBConfig& c) { c.index_mode = IndexMode{IndexMode::Hnsw{HnswConfig{32, 200, 50}}}; },
       "index_mode", "index_mode=exact, not index_mode=hnsw(m=32, ef_construction=200, ef_search=50)"},
      {[](TessaraDBConfig& c) { c.capacity.max_entries = 10; }, "max_entries",
       "max_entries=None, not max_entries=10"},
  };
  for (const Case& c : cases) {
    TessaraDBConfig other = config();
    c.change(other);
    auto refused = TessaraDB::open_with_config(path(), other);
    ASSERT_FALSE(refused) << c.option;
    EXPECT_TRUE(std::holds_alternative<TessaraDBError::ConfigMismatch>(refused.error().kind));
    EXPECT_EQ(refused.error().message(), "Configuration error: database directory " +
                                             path().string() +
                                             " is already open in this process with " + c.values);
  }
  // A store opened in HNSW mode refuses other parameters too.
  first.reset();
  auto hnsw = open(config(4, IndexMode{IndexMode::Hnsw{HnswConfig{}}}));
  ASSERT_TRUE(hnsw);
  // The default HnswConfig prints as m=16, ef_construction=200, ef_search=50, so asking for
  // ef_search=64 is refused. At 919, asking for the default again is accepted.
  auto refused = TessaraDB::open_with_config(
      path(), config(4, IndexMode{IndexMode::Hnsw{HnswConfig{16, 200, 64}}}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(
                "index_mode=hnsw(m=16, ef_construction=200, ef_search=50), not "
                "index_mode=hnsw(m=16, ef_construction=200, ef_search=64)"),
            std::string::npos);
  EXPECT_TRUE(TessaraDB::open_with_config(path(), config(4, IndexMode{IndexMode::Hnsw{}})));
}

TEST_F(FacadeTest, ClosedHandlesRefuseCallsAndTheLastCloseReleasesTheDirectory) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->remember_in_namespace("d", axis(0), std::nullopt));
  // A second close succeeds and changes nothing.
  ASSERT_TRUE(first->close());
  ASSERT_TRUE(first->close()) << "closing twice is harmless";
  EXPECT_TRUE(first->is_closed());
  auto error_of = [](auto result) -> std::optional<TessaraDBError> {
    if (result) return std::nullopt;
    return std::move(result).error();
  };
  // Every call on the closed handle, reads included, fails with the same message.
  const std::function<std::optional<TessaraDBError>()> calls[] = {
      [&] { return error_of(first->remember_in_namespace("d", axis(1), std::nullopt)); },
      [&] { return error_of(first->ask(axis(0), 1, std::nullopt)); },
      [&] { return error_of(first->ask_in_namespace("d", axis(0), 1, std::nullopt)); },
      [&] { return error_of(first->get_memory(MemoryId{1})); },
      [&] { return error_of(first->delete_memory(MemoryId{1})); },
      [&] { return error_of(first->connect(MemoryId{1}, MemoryId{1}, "r")); },
      [&] { return error_of(first->get_neighbors(MemoryId{1})); },
      [&] { return error_of(first->compact()); },
      [&] { return error_of(first->flush()); },
      [&] { return error_of(first->checkpoint()); },
      [&] { return error_of(first->stats()); },
      [&] { return error_of(first->counts()); },
  };
  for (const auto& call : calls) {
    const auto error = call();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Database is closed");
  }
  // The other handle keeps the store, and with it the directory, open.
  EXPECT_TRUE(second->get_memory(MemoryId{1}));
  // The child returns 0 when refused, because `second` still holds the lock.
  EXPECT_EQ(in_child([&] { return TessaraDB::open_with_config(path(), config()) ? 1 : 0; }), 0);
  ASSERT_TRUE(second->close());
  EXPECT_EQ(in_child([&] {
              auto db = TessaraDB::open_with_config(path(), config());
              return db && (*db)->stats()->entries == 1 ? 0 : 1;
            }),
            0);
}

// A forked child that drops its copy of a handle must neither wait for the parent's sync thread
// nor write to the parent's files.
TEST_F(FacadeTest, ForkedChildDropsItsCopyOfAHandleWithoutTouchingTheStore) {
  // Batch sync is chosen so that the handle has a sync thread, which the forked child must not
  // join.
  TessaraDBConfig batch = config();
  batch.sync = SyncPolicy{SyncPolicy::Batch{}};
  auto db = open(batch);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->remember_in_namespace("default", axis(0), std::nullopt));
  const auto log = path() / "tessaradb.wal";
  const auto log_size = std::filesystem::file_size(log);
  EXPECT_EQ(in_child([&] {
              ::alarm(20);  // a join of the parent's thread would hang: SIGALRM ends the child
              // In the child, the inherited handle must report that it was not opened by this
              // process. Otherwise the child exits with 1.
              if (db->opened_by_this_process()) return 1;
              db.reset();
              return 0;
            }),
            0);
  EXPECT_TRUE(db->opened_by_this_process());
  // Dropping the child's copy must not change the parent's log by a single byte.
  EXPECT_EQ(std::filesystem::file_size(log), log_size);
  ASSERT_TRUE(db->remember_in_namespace("default", axis(1), std::nullopt));
  ASSERT_TRUE(db->flush());
  EXPECT_EQ(db->stats()->entries, 2u);
}

// The first handle's rewrite may be under way while a second one opens: only an open that takes
// the directory lock for this process removes rewrite temporaries.
TEST_F(FacadeTest, SecondHandleInProcessKeepsTheFirstHandlesRewriteTemporary) {
  auto first = open();
  ASSERT_TRUE(first);
  // A file named like a checkpoint rewrite temporary, placed while `first` holds the lock.
  const auto temporary = path() / "tessaradb.ckpt.tmp";
  std::ofstream(temporary) << "a checkpoint being written";
  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::filesystem::exists(temporary));
  first.reset();
  second.reset();
  EXPECT_TRUE(open());  // the lock is taken afresh: the file is a crash's leftover now
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST_F(FacadeTest, CheckpointWithoutLogOpensOnlyWithoutAManifest) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->remember_in_namespace("d", axis(i), std::nullopt));
    ASSERT_TRUE(db->checkpoint());
  }
  // With the manifest still recording a log, a missing log is refused as corruption. Once the
  // manifest is removed too, the open proceeds from the checkpoint with 3 memories and hands out
  // id 4 next.
  std::filesystem::remove(path() / "tessaradb.wal");
  auto refused = TessaraDB::open_with_config(path(), config());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_corruption()) << refused.error().message();
  std::filesystem::remove(path() / "tessaradb.manifest");
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->stats()->entries, 3u);
  auto next = db->remember_in_namespace("d", axis(0), std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value, 4u);
}

}  // namespace
}  // namespace tessaradb
