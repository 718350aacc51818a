// TextSource: the index a snapshot sees is that of its own state, whether the background build
// has ended or not, and the writer takes the build over without waiting.

#include "store/text_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace tessaradb {
namespace {

MemoryEntry memory(std::uint64_t id, std::string content) {
  MemoryEntry entry;
  entry.id = MemoryId{id};
  entry.content = std::move(content);
  return entry;
}

std::string words(std::uint64_t id) {
  static const char* const kWords[] = {"amber", "birch", "cedar", "delta", "ember", "fjord"};
  return std::string(kWords[id % 6]) + " " + kWords[(id / 6) % 6] + " " + kWords[(id / 36) % 6];
}

// Every query's hits (ids and scores) from `index` equal those of a fresh build of `state`.
void expect_index_of(const TextIndex& index, const StateMachine& state) {
  const TextIndex fresh = build_text_index(state);
  EXPECT_EQ(index.document_count(), fresh.document_count());
  EXPECT_EQ(index.total_length(), fresh.total_length());
  for (const char* query : {"amber", "birch fjord", "cedar delta ember", "zebra"}) {
    EXPECT_EQ(index.search(query, 20), fresh.search(query, 20)) << query;
  }
}

TEST(TextSource, EverySnapshotSeesTheIndexOfItsOwnStateBeforeAndAfterTheBuildIsTaken) {
  StateMachine state;
  for (std::uint64_t id = 1; id <= 20000; ++id) state.insert_memory(memory(id, words(id)));
  TextSource writer = TextSource::build_in_background(state);

  // Writes while the build (most likely) runs: a change, a removal, a new memory, an emptied one.
  std::vector<std::pair<TextSource, StateMachine>> published;
  const StateMachine at_open = state;
  published.emplace_back(writer, at_open);
  auto write = [&](auto change, MemoryId id) {
    const StateMachine before = state;
    change();
    writer.follow(before, state, id);
    writer.adopt_if_built(state);
    published.emplace_back(writer, state);
  };
  write([&] { state.insert_memory(memory(7, "fjord fjord zebra")); }, MemoryId{7});
  write([&] { ASSERT_TRUE(state.delete_memory(MemoryId{8})); }, MemoryId{8});
  write([&] { state.insert_memory(memory(30000, "amber amber amber")); }, MemoryId{30000});
  write([&] { state.insert_memory(memory(9, "")); }, MemoryId{9});

  for (const auto& [source, snapshot_state] : published) {
    expect_index_of(source.index_for(snapshot_state), snapshot_state);
  }
  // Once the build has ended, the next write takes it over and keeps the index itself.
  (void)published.front().first.index_for(at_open);  // waits for the build
  write([&] { state.insert_memory(memory(10, "zebra")); }, MemoryId{10});
  EXPECT_TRUE(writer.is_ready());
  expect_index_of(writer.index_for(state), state);
  EXPECT_EQ(writer.index_for(state).search("zebra", 5).size(), 2u);
}

// A closing store abandons the build: it stops at its next batch and yields nothing, and an
// index asked for anyway afterwards is still the whole index of the state, built there and then.
TEST(TextSource, AnAbandonedBuildStopsAndIsNeverTakenForTheIndex) {
  StateMachine state;
  for (std::uint64_t id = 1; id <= 50000; ++id) state.insert_memory(memory(id, words(id)));
  const std::atomic<bool> stopped{true};
  EXPECT_FALSE(build_text_index(state, &stopped).has_value());

  const TextSource source = TextSource::build_in_background(state);
  const TextSource copy = source;  // a snapshot's copy shares the build
  source.abandon_build();
  expect_index_of(copy.index_for(state), state);
  expect_index_of(source.index_for(state), state);
}

TEST(TextSource, AnEmptyStateNeedsNoBuild) {
  TextSource source = TextSource::build_in_background(StateMachine{});
  EXPECT_TRUE(source.is_ready());
  EXPECT_EQ(source.index_for(StateMachine{}).document_count(), 0u);
}

}  // namespace
}  // namespace tessaradb
