// The write path, snapshots, reads and opening: what one thread sees.

#include "store/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "index/hnsw.hpp"
#include "testing/captured_log.hpp"
#include "testing/storage_fault_fs.hpp"
#include "testing/store_fixture.hpp"

namespace tessaradb {
namespace {

using testing::FaultInjectingFileSystem;
using testing::FixedEmbedder;
using testing::store_memory;

// Adds query helpers to the shared store fixture. Each test opens its own store through the
// fixture's open_store and options().
class StoreTest : public testing::StoreFixture {
 protected:
  // Asks for top_k hits and one graph hop; every other option keeps its default. A top_k of 0 is
  // passed through unchanged, and the executor refuses it.
  QueryOptions query_options(std::size_t top_k) const {
    QueryOptions o;
    o.top_k = top_k;
    o.graph_hops = 1;
    return o;
  }

  // The ids of the top hits for `query` on the current snapshot.
  std::vector<std::uint64_t> ask(const TessaraDBStore& store, std::vector<float> query,
                                 std::size_t top_k) const {
    // The query vector goes in through the embedder, so the query text passed below is left empty.
    FixedEmbedder embedder(std::move(query));
    auto result = store.query_with_snapshot("", query_options(top_k), embedder);
    // A failed query counts as a test failure and yields an empty id list, so the caller's later
    // comparison fails too instead of reading a missing result.
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    std::vector<std::uint64_t> ids;
    if (result) {
      for (const QueryHit& hit : result->execution.hits) ids.push_back(hit.id.value);
    }
    return ids;
  }
};

// Sums the sizes of the entries directly in dir, without recursion. A total that stays the same
// shows that no segment file grew or was rewritten.
std::uint64_t directory_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) total += file.file_size();
  return total;
}

// After six inserts and a checkpoint, one more insert stays only in the log. Reopening loads the
// checkpoint's 6 and replays the 1 logged entry, giving 7 memories.
TEST_F(StoreTest, ReopenFromACheckpointKeepsTheSegmentsAndReportsADamagedCheckpoint) {
  {
    auto store = open_store(options());
    ASSERT_TRUE(store);
    for (std::uint64_t id = 1; id <= 6; ++id) ASSERT_TRUE(store->insert_memory(store_memory(id)));
    ASSERT_TRUE(store->checkpoint_now());
    ASSERT_TRUE(store->insert_memory(store_memory(7)));
  }
  // Measured after the first store is dropped, so whatever it wrote while closing is already
  // counted.
  const std::uint64_t segment_bytes = directory_bytes(segments_dir());
  {
    auto store = open_store(options());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->state_machine().memory_count(), 7u);
    EXPECT_EQ(store->indexed_embeddings(), 7u);
    EXPECT_EQ(directory_bytes(segments_dir()), segment_bytes);  // nothing rewritten
  }

  // An intact copy is kept so that the same directory can be opened again after the damaged file
  // has been refused.
  const auto intact = checkpoint_path().string() + ".intact";
  std::filesystem::copy_file(checkpoint_path(), intact);
  // Cutting the file to half its length damages it. The open must then refuse with the Checkpoint
  // alternative and name the file, rather than fall back to the log.
  std::filesystem::resize_file(checkpoint_path(), file_size(checkpoint_path()) / 2);
  auto refused = TessaraDBStore::open(options());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<TessaraDBStoreError::Checkpoint>(refused.error().kind));
  EXPECT_EQ(refused.error().message().rfind("Checkpoint error: The checkpoint file " +
                                                checkpoint_path().string() + " is damaged",
                                            0),
            0u)
      << refused.error().message();

  std::filesystem::copy_file(intact, checkpoint_path(),
                             std::filesystem::copy_options::overwrite_existing);
  auto store = open_store(options());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->state_machine().memory_count(), 7u);
}

// The fixture's dimension is 4, as the expected message shows. The length check runs before
// anything is logged, so both the entry count and the log file size stay as they were after the
// first insert.
TEST_F(StoreTest, WrongLengthEmbeddingIsRefusedBeforeTheLog) {
  auto store = open_store(options());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->insert_memory(store_memory(1)));
  const auto log_bytes = file_size(wal_path());
  MemoryEntry bad = store_memory(2);
  bad.embedding = std::vector<float>{1.0f, 2.0f, 3.0f};

  auto refused = store->insert_memory(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Vector index error: Dimension mismatch: expected 4, got 3");
  EXPECT_EQ(store->wal_len(), 1u);
  EXPECT_EQ(file_size(wal_path()), log_bytes);
  EXPECT_FALSE(store->state_machine().contains(MemoryId{2}));
  // A refused dimension is not an I/O failure, so it does not make the store refuse later writes,
  // unlike the failed sync and segment tests below.
  EXPECT_TRUE(store->insert_memory(store_memory(2)));  // the store stays usable
}

// A memory without an embedding is kept in the state but gets no row in the vector index.
TEST_F(StoreTest, MemoryWithoutEmbeddingIsStoredButNotIndexed) {
  {
    auto store = open_store(options());
    ASSERT_TRUE(store);
    MemoryEntry plain = store_memory(1);
    plain.embedding.reset();
    ASSERT_TRUE(store->insert_memory(plain));
    ASSERT_TRUE(store->insert_memory(store_memory(2)));
    EXPECT_TRUE(store->state_machine().contains(MemoryId{1}));
    EXPECT_EQ(store->indexed_embeddings(), 1u);
    // Even when asked with memory 1's own vector for five hits, only memory 2 comes back, because
    // 2 is the only indexed row.
    EXPECT_EQ(ask(*store, store_memory(1).embedding.to_vector(), 5), std::vector<std::uint64_t>{2});
  }
  // The count is derived again while opening, and it must agree with the one the writes kept: 2
  // memories, 1 indexed.
  auto reopened = open_store(options());  // the open-time check agrees too
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->indexed_embeddings(), 1u);
  EXPECT_EQ(reopened->state_machine().memory_count(), 2u);
}

// Leaving out the embedding is accepted only when the content is unchanged. In that case the
// stored embedding is kept; otherwise the write is refused before it reaches the log.
TEST_F(StoreTest, ReinsertWithoutEmbeddingKeepsItOnlyForUnchangedContent) {
  auto store = open_store(options());
  ASSERT_TRUE(store);
  const MemoryEntry original = store_memory(5, 4, "default", "same text");
  ASSERT_TRUE(store->insert_memory(original));
  const auto log_entries = store->wal_len();

  MemoryEntry changed = original;
  changed.content = "other text";
  changed.embedding.reset();
  auto refused = store->insert_memory(changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Embedding required when content changes for memory id MemoryId(5)");
  // The refusal happens before logging, so the log length is unchanged.
  EXPECT_EQ(store->wal_len(), log_entries);

  MemoryEntry same = original;
  same.embedding.reset();
  same.metadata = {{"k", "v"}};
  // Same content with new metadata: the write succeeds, the old embedding carries over, and the
  // index still holds exactly one row.
  ASSERT_TRUE(store->insert_memory(same));
  const MemoryEntry* stored = store->state_machine().get(MemoryId{5});
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->embedding, original.embedding);
  EXPECT_EQ(stored->metadata.at("k"), "v");
  EXPECT_EQ(store->indexed_embeddings(), 1u);
}

TEST_F(StoreTest, SnapshotHeldAcrossADeleteStillShowsTheMemory) {
  auto store = open_store(options());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->insert_memory(store_memory(1)));
  ASSERT_TRUE(store->insert_memory(store_memory(2)));
  ASSERT_TRUE(store->add_edge(MemoryId{1}, MemoryId{2}, "next"));
  // The held snapshot is a published state. Later writes publish a new snapshot and leave this one
  // untouched, which the checks below rely on.
  const auto held = store->snapshot();

  ASSERT_TRUE(store->delete_memory(MemoryId{2}));
  EXPECT_TRUE(held->state_machine.contains(MemoryId{2}));
  EXPECT_TRUE(held->indexes.vector.has(MemoryId{2}));
  EXPECT_EQ(held->state_machine.get_neighbors(MemoryId{1})->size(), 1u);
  const auto now = store->snapshot();
  EXPECT_FALSE(now->state_machine.contains(MemoryId{2}));
  EXPECT_FALSE(now->indexes.vector.has(MemoryId{2}));
  // In the new snapshot, the edge 1→2 went away with memory 2, so memory 1's neighbour list is
  // empty.
  EXPECT_TRUE(now->state_machine.get_neighbors(MemoryId{1})->empty());
}

TEST_F(StoreTest, RefusedCommandsCarryTheEngineErrorAndWriteNothing) {
  auto store = open_store(options());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->insert_memory(store_memory(1, 4, "a")));
  ASSERT_TRUE(store->insert_memory(store_memory(2, 4, "b")));
  const auto published = store->snapshot();

  struct Case {
    const char* expected;
    std::function<Result<CommandId, TessaraDBStoreError>()> write;
  };
  // Three refusals from the engine: deleting an unknown id, an edge between namespaces "a" and
  // "b", and an edge whose source does not exist.
  const Case cases[] = {
      {"Engine error: Segment error: Entry not found: MemoryId(9)",
       [&] { return store->delete_memory(MemoryId{9}); }},
      {"Engine error: State machine error: Cross-namespace edge is not allowed: "
       "from=MemoryId(1) (a) to=MemoryId(2) (b)",
       [&] { return store->add_edge(MemoryId{1}, MemoryId{2}, "r"); }},
      {"Engine error: State machine error: Memory not found: MemoryId(7)",
       [&] { return store->add_edge(MemoryId{7}, MemoryId{1}, "r"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto result = c.write();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.expected);
    EXPECT_EQ(store->wal_len(), 2u);
    // The current snapshot is still the one taken before the cases ran.
    EXPECT_EQ(store->snapshot(), published);  // failed writes publish nothing
  }
  // CommandIds continue where the log ends.
  auto next = store->insert_memory(store_memory(3));
  // The two earlier inserts took CommandIds 0 and 1. With two log entries, the next write gets 2.
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 2u);
}

TEST_F(StoreTest, QueriesRunOnTheSnapshotAndReportExecutorErrors) {
  auto store = open_store(options());
  ASSERT_TRUE(store);
  FixedEmbedder embedder({1.0f, 0.0f, 0.0f, 0.0f});
  // On an empty store, the query fails in the vector stage before any graph hop is taken.
  auto empty = store->query_with_snapshot("", query_options(3), embedder);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Query error: Vector error: No embeddings indexed");

  for (std::uint64_t id = 1; id <= 8; ++id) ASSERT_TRUE(store->insert_memory(store_memory(id)));
  auto zero = store->query_with_snapshot("", query_options(0), embedder);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "Query error: Invalid top_k: 0");

  auto hits = store->query_with_snapshot("", query_options(3), embedder);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->execution.hits.size(), 3u);
  // The result carries the snapshot it ran on, and that equals the current one because no write
  // came in between.
  EXPECT_EQ(hits->snapshot, store->snapshot());
  // ids 4 and 8 point along axis 0; 8 has the smaller off-axis bump (0.25 against 1.0).
  EXPECT_EQ(hits->execution.hits[0].id, MemoryId{8});
  EXPECT_EQ(hits->execution.hits[1].id, MemoryId{4});
}

TEST_F(StoreTest, CapacityEvictsOldestAndKeepsTheIndexInStep) {
  StoreOptions o = options();
  o.capacity.max_entries = 3;
  auto store = open_store(o);
  ASSERT_TRUE(store);
  // With a limit of 3, inserts 4 and 5 each raise the count to 4. Each one evicts the oldest
  // memory, first 1 and then 2. The log therefore holds 5 inserts and 2 deletes, 7 entries in all.
  for (std::uint64_t id = 1; id <= 5; ++id) ASSERT_TRUE(store->insert_memory(store_memory(id)));
  const StateMachine state = store->state_machine();
  EXPECT_EQ(state.memory_count(), 3u);
  EXPECT_FALSE(state.contains(MemoryId{1}));
  EXPECT_FALSE(state.contains(MemoryId{2}));
  EXPECT_EQ(store->indexed_embeddings(), 3u);
  // Two evictions were logged as deletes.
  EXPECT_EQ(store->wal_len(), 7u);
}

// A write whose eviction fails (here: the log append of the evicting delete) leaves the database
// above its limit, as a crash between the two would. The next open evicts in the write's order
// and makes it durable, in both index modes.
TEST_F(StoreTest, CapacityHoldsAfterAnOpenThatFollowsAFailedEviction) {
  // Each index mode gets its own subdirectory as the database root, so the two rounds share no
  // files.
  for (const bool hnsw : {false, true}) {
    SCOPED_TRACE(hnsw ? "hnsw" : "exact");
    StoreOptions limited =
        hnsw ? options({SyncPolicy::Strict{}}, {IndexMode::Hnsw{}}) : options();
    const auto root = dir_.path() / (hnsw ? "hnsw" : "exact");
    std::filesystem::create_directories(root);
    limited.layout = DatabaseLayout(root);
    limited.capacity.max_entries = 3;
    {
      FaultInjectingFileSystem fs;
      auto store = open_store(limited, fs);
      ASSERT_TRUE(store);
      for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(store->insert_memory(store_memory(id)));
      // Memory 4: its record, its log entry, then the eviction's log entry, which fails.
      fs.fail_nth("append", 3, ENOSPC);
      ASSERT_FALSE(store->insert_memory(store_memory(4)));
    }
    // Opening without a limit evicts nothing. It shows that memory 4 was made durable even though
    // its eviction failed.
    StoreOptions unlimited = limited;
    unlimited.capacity = {};
    {
      auto store = open_store(unlimited);
      ASSERT_TRUE(store);
      EXPECT_EQ(store->state_machine().memory_count(), 4u);
    }
    {
      // Opening with the limit again must bring the count back to 3 and report the eviction it
      // made.
      testing::CapturedLog log;
      auto store = open_store(limited);
      ASSERT_TRUE(store);
      const StateMachine state = store->state_machine();
      EXPECT_EQ(state.memory_count(), 3u);
      EXPECT_FALSE(state.contains(MemoryId{1}));  // the oldest, as the write would have evicted
      EXPECT_EQ(store->indexed_embeddings(), 3u);
      EXPECT_NE(log.text().find("Evicted 1 memories at open"), std::string::npos) << log.text();
    }
    // A last open without a limit still finds 3 memories, so the eviction made at open was written
    // to disk and not only applied in memory.
    auto store = open_store(unlimited);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->state_machine().memory_count(), 3u);
  }
}

TEST_F(StoreTest, ReopenRestoresStateAndRefusesAnotherDimension) {
  {
    auto store = open_store(options());
    ASSERT_TRUE(store);
    for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(store->insert_memory(store_memory(id)));
    ASSERT_TRUE(store->delete_memory(MemoryId{3}));
    ASSERT_TRUE(store->add_edge(MemoryId{1}, MemoryId{2}, "rel"));
  }
  StoreOptions wider = options();
  wider.dimension = 8;
  // The stored vectors are 4 long, so opening with dimension 8 is refused, and the directory is
  // left usable for the open that follows.
  auto refused = TessaraDBStore::open(wider);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Vector index error: Dimension mismatch: expected 8, got 4");

  auto store = open_store(options());
  ASSERT_TRUE(store);
  const StateMachine state = store->state_machine();
  EXPECT_EQ(state.memory_count(), 3u);
  EXPECT_FALSE(state.contains(MemoryId{3}));
  EXPECT_EQ(store->indexed_embeddings(), 3u);
  // get_neighbors yields pairs whose second member is the relation label given to add_edge.
  EXPECT_EQ(state.get_neighbors(MemoryId{1})->at(0).second, "rel");
}

// Every embedding of the published state is a view of the row the index holds for that memory:
// the state keeps no copy of the floats of its own, nor a view that pins a reclaimed block.
void expect_state_shares_index_rows(const TessaraDBStore& store) {
  const auto snap = store.snapshot();
  std::size_t with_embedding = 0;
  snap->state_machine.memories().for_each([&](std::uint64_t id, const StateMachine::EntryPtr& e) {
    if (!e->has_embedding()) return;
    ++with_embedding;
    EXPECT_TRUE(e->embedding.shares_storage_with(snap->indexes.vector.row_view(MemoryId{id})))
        << id;
  });
  // One embedding per index row: together with the check above, no row is left behind for a
  // deleted memory or one without an embedding.
  EXPECT_EQ(with_embedding, snap->indexes.vector.len());
}

TEST_F(StoreTest, StateSharesTheIndexRowsAfterWritesRebuildsAndReopens) {
  StateMachine expected;
  std::vector<std::uint64_t> answers;
  {
    auto store = open_store(options());
    ASSERT_TRUE(store);
    for (std::uint64_t id = 1; id <= 40; ++id) ASSERT_TRUE(store->insert_memory(store_memory(id)));
    // Replacing one memory again and again makes the partition rebuild (moving every row).
    for (std::uint64_t round = 0; round < 45; ++round) {
      // Each round takes a different store_memory under id 5, so every write replaces that
      // memory's vector.
      MemoryEntry changed = store_memory(41 + round);
      changed.id = MemoryId{5};
      ASSERT_TRUE(store->insert_memory(changed));
    }
    expect_state_shares_index_rows(*store);
    ASSERT_TRUE(store->checkpoint_now());
    // Log entries after the checkpoint: a replacement, a move to another namespace, a memory
    // without embedding, a new one, and deletes enough to make the open rebuild the partition.
    ASSERT_TRUE(store->insert_memory(store_memory(99, 4, "default", "memory 2")));
    MemoryEntry replaced = store_memory(99, 4, "default", "memory 2");
    replaced.id = MemoryId{2};
    ASSERT_TRUE(store->insert_memory(replaced));
    ASSERT_TRUE(store->insert_memory(store_memory(11, 4, "other")));
    for (std::uint64_t version : {7u, 8u}) {  // replaced twice within the log
      MemoryEntry twice = store_memory(version * 10);
      twice.id = MemoryId{3};
      ASSERT_TRUE(store->insert_memory(twice));
    }
    ASSERT_TRUE(store->delete_memory(MemoryId{4}));  // deleted, then inserted again
    ASSERT_TRUE(store->insert_memory(store_memory(4)));
    MemoryEntry plain = store_memory(60);
    plain.embedding.reset();
    ASSERT_TRUE(store->insert_memory(plain));
    // What is left: ids 1–11 (11 now in "other"), 99 and 60. That makes 13 memories, of which 12
    // have embeddings, because 60 has none.
    for (std::uint64_t id = 12; id <= 40; ++id) ASSERT_TRUE(store->delete_memory(MemoryId{id}));
    expect_state_shares_index_rows(*store);
    expected = store->state_machine();
    // The answers before closing become the reference that the reopened store must reproduce
    // exactly.
    answers = ask(*store, {0.2f, 1.0f, 0.1f, 0.0f}, 5);
  }
  auto store = open_store(options());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->state_machine() == expected);
  // The 12 embeddings counted above; memory 60 is in the state but not in the index.
  EXPECT_EQ(store->indexed_embeddings(), 12u);
  EXPECT_EQ(store->snapshot()->indexes.vector.namespace_of(MemoryId{11}), "other");
  expect_state_shares_index_rows(*store);
  EXPECT_EQ(ask(*store, {0.2f, 1.0f, 0.1f, 0.0f}, 5), answers);
  // Writes after the open keep sharing.
  ASSERT_TRUE(store->insert_memory(store_memory(70)));
  expect_state_shares_index_rows(*store);
}

TEST_F(StoreTest, FailedSyncRefusesLaterWritesFlushesAndCheckpointsUntilReopened) {
  FaultInjectingFileSystem fs;
  {
    auto store = open_store(options(), fs);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->insert_memory(store_memory(1)));
    // The next sync fails with EIO. The insert of memory 2 meets that failure before it returns.
    fs.fail_nth("sync", 1, EIO);
    auto failed = store->insert_memory(store_memory(2));
    ASSERT_FALSE(failed);
    const std::string text = failed.error().message();
    EXPECT_NE(text.find("Engine error: WAL error: IO error: sync"), std::string::npos) << text;
    // EIO is errno 5 on Linux, and the message carries the OS code.
    EXPECT_NE(text.find("(os error 5)"), std::string::npos) << text;

    // Every later write and flush is refused, naming that failure and the way out, although
    // the file system works again: the kernel may have dropped what the failed sync was asked
    // to write.
    const std::string refusal =
        "Writes are refused until the database is reopened; an earlier write failed: " + text;
    auto later = store->insert_memory(store_memory(3));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), refusal);
    auto flushed = store->flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message(), refusal);
    auto checkpointed = store->checkpoint_now();
    ASSERT_FALSE(checkpointed);
    EXPECT_EQ(checkpointed.error().message(), refusal);
    // Deletes are refused the same way as inserts.
    EXPECT_FALSE(store->delete_memory(MemoryId{1}));
    // Reads keep working on the last published snapshot.
    EXPECT_TRUE(store->state_machine().contains(MemoryId{1}));
    EXPECT_FALSE(store->state_machine().contains(MemoryId{2}));
  }
  // Reopening clears the refusal. Memory 1 survived, and memory 3, which was refused, is absent
  // and can be written now.
  auto reopened = open_store(options());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->state_machine().contains(MemoryId{1}));
  EXPECT_FALSE(reopened->state_machine().contains(MemoryId{3}));
  EXPECT_TRUE(reopened->insert_memory(store_memory(3)));
}

// A failed segment append puts the store into the same refusal state as a failed sync.
TEST_F(StoreTest, FailedSegmentWriteRefusesLaterWrites) {
  FaultInjectingFileSystem fs;
  auto store = open_store(options(), fs);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->insert_memory(store_memory(1)));
  // The first append of the next insert goes to the segment, the second to the log.
  fs.fail_nth("append", 1, ENOSPC);
  auto failed = store->insert_memory(store_memory(2));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("Engine error: Segment error: IO error"),
            std::string::npos)
      << failed.error().message();
  auto later = store->add_edge(MemoryId{1}, MemoryId{1}, "self");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(),
            "Writes are refused until the database is reopened; an earlier write failed: " +
                failed.error().message());
  // The write that raised does not come back with the reopen.
  store.reset();
  // Reopened through the same fault-injecting file system the store used when it failed.
  auto reopened = open_store(options(), fs);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->state_machine().contains(MemoryId{1}));
  EXPECT_FALSE(reopened->state_machine().contains(MemoryId{2}));
}

// ---- HNSW mode
// -------------------------------------------------------------------------------------

class StoreHnswTest : public StoreTest {
 protected:
  // HNSW mode, with each write synced before it returns.
  StoreOptions hnsw_options() const { return options({SyncPolicy::Strict{}}, {IndexMode::Hnsw{}}); }

  // Opens in HNSW mode and returns the store with the notices it logged.
  std::pair<std::unique_ptr<TessaraDBStore>, std::string> open_hnsw() {
    // The capture covers only the open, so the returned text holds exactly the notices printed
    // while the graph was loaded or built.
    testing::CapturedLog log;
    auto store = open_store(hnsw_options());
    return {std::move(store), log.text()};
  }

  // The graph must hold exactly the memories with embeddings, each with its current vector.
  void expect_graph_matches_state(const TessaraDBStore& store) {
    const auto snap = store.snapshot();
    const auto& graph = snap->indexes.vector.hnsw();
    ASSERT_TRUE(graph);
    std::size_t with_embedding = 0;
    snap->state_machine.memories().for_each(
        [&](std::uint64_t id, const StateMachine::EntryPtr& entry) {
          if (!entry->has_embedding()) return;
          ++with_embedding;
          auto stored = graph->get(MemoryId{id});
          // Both layers must hold: the lookup succeeded and the id is present in the graph.
          ASSERT_TRUE(stored && *stored) << id;
          EXPECT_EQ(HnswBackend::unit(entry->embedding.to_vector()), **stored) << id;
        });
    // Equal sizes rule out graph nodes left over for deleted memories or for memories without an
    // embedding.
    EXPECT_EQ(graph->size(), with_embedding);
  }
};

TEST_F(StoreHnswTest, FileIsBuiltSavedAndReusedWithTheSameAnswers) {
  std::vector<std::uint64_t> answers;
  {
    auto [store, printed] = open_hnsw();
    ASSERT_TRUE(store);
    EXPECT_EQ(printed, "No HNSW index file found, building fresh index\n");
    for (std::uint64_t id = 1; id <= 40; ++id) ASSERT_TRUE(store->insert_memory(store_memory(id)));
    ASSERT_TRUE(store->checkpoint_now());
    // The checkpoint writes the graph file that the second open loads instead of building the
    // graph again.
    EXPECT_TRUE(std::filesystem::exists(hnsw_path()));
    answers = ask(*store, {0.2f, 1.0f, 0.1f, 0.0f}, 5);
  }
  auto [store, printed] = open_hnsw();
  ASSERT_TRUE(store);
  EXPECT_EQ(printed, "Loaded HNSW index from disk (fast recovery)\n");
  EXPECT_EQ(store->indexed_embeddings(), 40u);
  EXPECT_EQ(ask(*store, {0.2f, 1.0f, 0.1f, 0.0f}, 5), answers);
  expect_graph_matches_state(*store);
  expect_state_shares_index_rows(*store);
}

// A batch reaches the index whole (inserts, replacements and deletes in command order, the graph
// included) as one log entry, or not at all when one embedding has the wrong length.
TEST_F(StoreHnswTest, BatchIsIndexedWholeOrRefusedWhole) {
  {
    auto [store, printed] = open_hnsw();
    ASSERT_TRUE(store);
    std::vector<Command> commands;
    for (std::uint64_t id = 1; id <= 60; ++id) commands.push_back(InsertMemory{store_memory(id)});
    commands.push_back(DeleteMemory{MemoryId{3}});
    commands.push_back(InsertMemory{store_memory(4, 4, "other")});  // replaced, moved
    MemoryEntry bare = store_memory(5);
    bare.embedding.reset();
    commands.push_back(InsertMemory{bare});  // replaced without an embedding: leaves the index
    // 60 inserts, then a delete of 3, a move of 4 to "other" and an embedding-less replacement of
    // 5, all written as one log entry.
    auto written = store->execute_batch(std::move(commands));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(store->wal_len(), 1u);
    // 60 inserts minus the deleted 3 and the now embedding-less 5 leaves 58 indexed rows, out of
    // 59 memories.
    EXPECT_EQ(store->indexed_embeddings(), 58u);
    EXPECT_EQ(store->snapshot()->indexes.vector.namespace_of(MemoryId{4}), "other");

    std::vector<Command> refused = {InsertMemory{store_memory(70)}, DeleteMemory{MemoryId{6}}};
    MemoryEntry wrong = store_memory(71);
    wrong.embedding = std::vector<float>{1.0f};
    refused.push_back(InsertMemory{wrong});
    // The third command has a 1-long vector, so none of the batch applies. Memory 6 stays, 70
    // never appears, and nothing is logged.
    auto failed = store->execute_batch(std::move(refused));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Vector index error: Dimension mismatch: expected 4, got 1");
    EXPECT_EQ(store->wal_len(), 1u);
    EXPECT_TRUE(store->state_machine().contains(MemoryId{6}));
    EXPECT_FALSE(store->state_machine().contains(MemoryId{70}));
    // The second delete of 6 finds nothing, so the whole batch fails and the first delete is not
    // kept either.
    EXPECT_FALSE(store->execute_batch({DeleteMemory{MemoryId{6}}, DeleteMemory{MemoryId{6}}}));
    EXPECT_TRUE(store->state_machine().contains(MemoryId{6}));
    expect_graph_matches_state(*store);
    expect_state_shares_index_rows(*store);
  }
  auto [store, printed] = open_hnsw();
  ASSERT_TRUE(store);
  // The reopen replays the single batch entry and arrives at the same 59 memories and 58 rows.
  EXPECT_EQ(store->state_machine().memory_count(), 59u);
  EXPECT_EQ(store->indexed_embeddings(), 58u);
  expect_graph_matches_state(*store);
}

TEST_F(StoreHnswTest, StaleFileIsReconciledWithTheState) {
  const auto stale = dir_.path() / "stale.hnsw";
  std::vector<std::uint64_t> answers;
  {
    auto [store, printed] = open_hnsw();
    ASSERT_TRUE(store);
    for (std::uint64_t id = 1; id <= 30; ++id) ASSERT_TRUE(store->insert_memory(store_memory(id)));
    ASSERT_TRUE(store->checkpoint_now());
    std::filesystem::copy_file(hnsw_path(), stale);
    // After the file was saved: a delete, a new vector for an id, a memory that lost its
    // embedding (same content) and new memories.
    ASSERT_TRUE(store->delete_memory(MemoryId{3}));
    MemoryEntry moved = store_memory(4);
    moved.embedding = std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f};
    ASSERT_TRUE(store->insert_memory(moved));
    for (std::uint64_t id = 31; id <= 35; ++id) ASSERT_TRUE(store->insert_memory(store_memory(id)));
    answers = ask(*store, {0.0f, 0.1f, 0.0f, 1.0f}, 6);
  }
  // A crash would have left the older file.
  std::filesystem::copy_file(stale, hnsw_path(), std::filesystem::copy_options::overwrite_existing);
  auto [store, printed] = open_hnsw();
  ASSERT_TRUE(store);
  // The stale file still counts as loaded. The changes since it was saved are then brought in from
  // the state, not by building a new graph.
  EXPECT_EQ(printed, "Loaded HNSW index from disk (fast recovery)\n");
  expect_graph_matches_state(*store);
  // Memory 3 was deleted after the file was saved, and reconciling removes it from the graph.
  EXPECT_FALSE(store->snapshot()->indexes.vector.hnsw()->contains(MemoryId{3}));
  EXPECT_EQ(ask(*store, {0.0f, 0.1f, 0.0f, 1.0f}, 6), answers);
}

// A damaged file, and a file of the older format whose graph held the vectors as given and
// walked by cosine, are rebuilt from the state: the graph then holds unit vectors.
TEST_F(StoreHnswTest, DamagedOrOlderFileIsRebuiltFromTheState) {
  // Each case damages a saved graph file in its own way; both must lead to the graph being built
  // again.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"truncated",
       [&] { std::filesystem::resize_file(hnsw_path(), file_size(hnsw_path()) / 2); }},
      {"cosine metric of the older format",
       [&] {
         // The head follows the file's magic and version (12 bytes), its member count (u64)
         // and 12 bytes of fingerprint per member (the file holds links, not vectors); its
         // byte 13 is the metric, 'c' for cosine in the older files.
         std::fstream file(hnsw_path(), std::ios::in | std::ios::out | std::ios::binary);
         std::uint64_t members = 0;
         file.seekg(12);
         file.read(reinterpret_cast<char*>(&members), sizeof members);
         // For the 10 members written below, the metric byte sits at 12 + 8 + 12·10 + 13 = 153.
         file.seekp(static_cast<std::streamoff>(12 + 8 + 12 * members + 13));
         file.put('c');
       }},
  };
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    // Each case starts from an empty database directory. Only the entries are removed, so the
    // fixture's directory itself remains.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(entry.path());
    }
    {
      auto [store, printed] = open_hnsw();
      ASSERT_TRUE(store);
      for (std::uint64_t id = 1; id <= 10; ++id) {
        ASSERT_TRUE(store->insert_memory(store_memory(id)));
      }
    }
    ASSERT_TRUE(std::filesystem::exists(hnsw_path()));         // saved when the store was dropped
    EXPECT_FALSE(std::filesystem::exists(checkpoint_path()));  // checkpoints are Disabled
    damage();
    auto [store, printed] = open_hnsw();
    ASSERT_TRUE(store);
    // The notice begins with this fixed text, and the load error follows it.
    EXPECT_EQ(printed.rfind("Failed to load HNSW index, rebuilding: ", 0), 0u) << printed;
    EXPECT_EQ(store->indexed_embeddings(), 10u);
    expect_graph_matches_state(*store);
  }
}

}  // namespace
}  // namespace tessaradb

namespace tessaradb {
namespace {

using testing::store_memory;

// Runs on the shared store fixture and adds no helpers.
class StoreUpdateTest : public testing::StoreFixture {};

// An update in place writes the whole new record under the same id; one that keeps the vector
// keeps its row of the index (nothing is re-indexed), one that changes it moves to a new row.
TEST_F(StoreUpdateTest, UpdatesKeepTheirRowUnlessTheVectorChanges) {
  auto store = open_store(options());
  MemoryEntry keyed = store_memory(1);
  keyed.key = "k";
  ASSERT_TRUE(store->insert_memory(keyed));
  ASSERT_TRUE(store->insert_memory(store_memory(2)));
  ASSERT_TRUE(store->add_edge(MemoryId{2}, MemoryId{1}, "r"));
  // Memory 1's row before the updates, kept so that later rows can be compared against its storage
  // rather than only its values.
  const Embedding row = store->snapshot()->indexes.vector.row_view(MemoryId{1});

  // A metadata-only update that merges its map into the existing one; key and embedding are not
  // named, so they stay as they were.
  MemoryUpdate merge;
  merge.metadata = Metadata{{"n", std::int64_t{3}}};
  merge.merge_metadata = true;
  merge.updated_at = 5000;
  ASSERT_TRUE(store->update_memory(MemoryId{1}, merge));
  auto snapshot = store->snapshot();
  const MemoryEntry* updated = snapshot->state_machine.get(MemoryId{1});
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->metadata.at("n"), MetadataValue(std::int64_t{3}));
  EXPECT_EQ(updated->key, "k");
  EXPECT_EQ(updated->updated_at, 5000u);
  // No vector change means no re-indexing: the same row storage is still used.
  EXPECT_TRUE(snapshot->indexes.vector.row_view(MemoryId{1}).shares_storage_with(row));
  EXPECT_TRUE(updated->embedding.shares_storage_with(row)) << "the state shares the row";

  // A new vector gets a new row. The index length stays at 2, so the old row does not linger, and
  // memory 2's edge into 1 survives.
  MemoryUpdate move;
  move.embedding = std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f};
  ASSERT_TRUE(store->update_memory(MemoryId{1}, move));
  snapshot = store->snapshot();
  const Embedding moved = snapshot->indexes.vector.row_view(MemoryId{1});
  EXPECT_FALSE(moved.shares_storage_with(row));
  EXPECT_EQ(moved, (std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(snapshot->indexes.vector.len(), 2u);
  EXPECT_EQ(snapshot->state_machine.get_incoming(MemoryId{1})->size(), 1u) << "edges stay";

  auto missing = store->update_memory(MemoryId{9}, MemoryUpdate{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Engine error: State machine error: Memory not found: MemoryId(9)");
}

TEST_F(StoreUpdateTest, UpsertAndEdgeRemovalWriteOnlyWhatTheyChange) {
  auto store = open_store(options());
  std::uint64_t next = 10;
  // Hands out ids from 10 upwards. The upserts below draw from it only when the key is not yet
  // stored.
  const auto new_id = [&] { return MemoryId{next++}; };
  MemoryEntry entry = store_memory(0);
  entry.key = "doc";
  entry.created_at = 100;
  auto first = store->upsert_memory(entry, new_id);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, MemoryId{10});
  entry.created_at = 200;  // the caller's "now"
  entry.content = "second";
  // Same key "doc": memory 10 is replaced. Its created_at 100 is kept, and the caller's 200
  // becomes updated_at.
  auto again = store->upsert_memory(entry, new_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, MemoryId{10});
  EXPECT_EQ(next, 11u) << "no id is taken for a replacement";
  const MemoryEntry* stored = store->snapshot()->state_machine.get(MemoryId{10});
  EXPECT_EQ(stored->created_at, 100u);
  EXPECT_EQ(stored->updated_at, 200u);
  EXPECT_EQ(stored->content, "second");

  ASSERT_TRUE(store->insert_memory(store_memory(1)));
  ASSERT_TRUE(store->add_edge(MemoryId{1}, MemoryId{10}, "a"));
  ASSERT_TRUE(store->add_edge(MemoryId{1}, MemoryId{10}, "b"));
  const std::uint64_t log_length = store->wal_len();
  // No edge is labelled "c", so 0 edges are removed and nothing is logged.
  EXPECT_EQ(*store->remove_edges(MemoryId{1}, MemoryId{10}, std::string("c")), 0u);
  EXPECT_EQ(store->wal_len(), log_length) << "nothing to remove logs nothing";
  EXPECT_EQ(*store->remove_edges(MemoryId{1}, MemoryId{10}, std::string("a")), 1u);
  // With no label given, every remaining edge from 1 to 10 is removed; only "b" is left, so the
  // count is 1.
  EXPECT_EQ(*store->remove_edges(MemoryId{1}, MemoryId{10}, std::nullopt), 1u);
  EXPECT_EQ(store->wal_len(), log_length + 2);
  auto missing = store->remove_edges(MemoryId{1}, MemoryId{77}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Engine error: State machine error: Memory not found: MemoryId(77)");
  EXPECT_EQ(store->storage_version(), 2u);
}

}  // namespace
}  // namespace tessaradb
