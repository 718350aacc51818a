/*
 * Tests for the state machine's memory store and its indexes. Each test builds a small state from
 * fixture entries, changes it through direct calls or through `apply_command`, and checks the
 * result through the read accessors. Along the way they cover the outgoing graph, the reverse
 * (incoming) index, the temporal, metadata and key indexes, and the error values. Several tests
 * compare against a copy taken earlier or a state rebuilt with `from_parts`, so indexes must be
 * derived and copied with the state rather than shared with it. `check_command` is held to the
 * same verdict and message as `apply_command`.
 */
#include "core/state_machine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

namespace tessaradb {
namespace {

// Fixture memory in which only id, namespace and `created_at` vary. `created_at` is the temporal
// index key, so entries left at the default all land under key 100.
MemoryEntry entry(std::uint64_t id, std::string ns = "default", std::uint64_t created_at = 100) {
  MemoryEntry e;
  e.id = MemoryId{id};
  e.namespace_ = std::move(ns);
  e.embedding = std::vector<float>{1.0f, 2.0f};
  e.created_at = created_at;
  return e;
}

// Ids under one temporal key, in the set's `for_each` order. A missing key and an emptied key both
// give an empty vector, so tests that must tell them apart check `find` against nullptr.
std::vector<std::uint64_t> temporal_ids(const StateMachine& s, std::uint64_t key) {
  std::vector<std::uint64_t> out;
  const PersistentSet* ids = s.temporal_index().find(key);
  if (ids) ids->for_each([&](std::uint64_t id) { out.push_back(id); });
  return out;
}

// A lookup error, such as an unknown id, is reported as a test failure with its message and
// becomes an empty list, so the caller's own expectation still runs.
std::vector<std::pair<MemoryId, std::string>> neighbors(const StateMachine& s, std::uint64_t id) {
  auto result = s.get_neighbors(MemoryId{id});
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : std::vector<std::pair<MemoryId, std::string>>{};
}

TEST(MemoryEntryEquality, FollowsTheFieldRules) {
  const MemoryEntry base = entry(1);
  MemoryEntry nan = base;
  nan.importance = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(nan == nan) << "a NaN importance is never equal, not even to itself";

  // Embedding floats compare by value, so the sign of zero does not count.
  MemoryEntry zero = base, negative_zero = base;
  zero.embedding = std::vector<float>{0.0f};
  negative_zero.embedding = std::vector<float>{-0.0f};
  EXPECT_TRUE(zero == negative_zero);

  // An absent embedding and an empty one are different states, while absent equals absent.
  MemoryEntry absent = base, empty = base;
  absent.embedding.reset();
  empty.embedding = std::vector<float>{};
  EXPECT_FALSE(absent == empty);
  EXPECT_TRUE(absent == absent);

  // The same pairs inserted in a different order must compare equal, so metadata equality ignores
  // insertion order.
  MemoryEntry a = base, b = base;
  a.metadata.emplace("x", "1");
  a.metadata.emplace("y", "2");
  b.metadata.emplace("y", "2");
  b.metadata.emplace("x", "1");
  EXPECT_TRUE(a == b);

  MemoryEntry shorter = base;
  shorter.embedding = std::vector<float>{1.0f};
  EXPECT_FALSE(base == shorter);
  EXPECT_EQ(debug_string(MemoryId{7}), "MemoryId(7)");
}

// Edges order by target id first, then by relation bytes compared unsigned. "Z" (0x5A) sorts
// before "a" (0x61), and "a" sorts before a lead byte of 0xC3, which would be negative as a signed
// char.
TEST(EdgeOrdering, ByTargetThenRelationBytes) {
  EXPECT_LT((Edge{MemoryId{1}, "z"}), (Edge{MemoryId{2}, "a"}));
  EXPECT_LT((Edge{MemoryId{1}, "ab"}), (Edge{MemoryId{1}, "abc"}));
  EXPECT_LT((Edge{MemoryId{1}, "Z"}), (Edge{MemoryId{1}, "a"}));
  EXPECT_LT((Edge{MemoryId{1}, "a"}), (Edge{MemoryId{1}, "\xc3\xa9"})) << "bytes compare unsigned";
}

TEST(StateMachine, ErrorMessages) {
  StateMachine s;
  s.insert_memory(entry(1, "a"));
  s.insert_memory(entry(2, "b"));
  auto cross = s.add_edge(MemoryId{1}, MemoryId{2}, "rel");
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().message(),
            "Cross-namespace edge is not allowed: from=MemoryId(1) (a) to=MemoryId(2) (b)");
  auto missing = s.delete_memory(MemoryId{9});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Memory not found: MemoryId(9)");
  // With both endpoints missing, the error names the source, so the source is checked first.
  auto both_missing = s.add_edge(MemoryId{5}, MemoryId{6}, "");
  ASSERT_FALSE(both_missing);
  EXPECT_EQ(both_missing.error().message(), "Memory not found: MemoryId(5)") << "source first";
  auto target_missing = s.add_edge(MemoryId{1}, MemoryId{6}, "");
  ASSERT_FALSE(target_missing);
  EXPECT_EQ(target_missing.error().message(), "Memory not found: MemoryId(6)");
  // None of the refused edges left a list behind in the graph.
  EXPECT_TRUE(s.graph().empty()) << "failed edges change nothing";
}

TEST(StateMachine, DuplicateAndMultiLabelEdges) {
  StateMachine s;
  for (std::uint64_t id : {1, 2, 3}) s.insert_memory(entry(id));
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{3}, "b"));
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{2}, "next"));
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{3}, "a"));
  // Adding (1, 3, "b") a second time still gives one entry in the expected list below, so
  // duplicate edges collapse.
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{3}, "b"));
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{1}, "self"));
  using P = std::pair<MemoryId, std::string>;
  // The list is sorted by target, then label, whatever the insertion order. The self-loop to 1
  // comes first because 1 is the smallest target.
  EXPECT_EQ(neighbors(s, 1), (std::vector<P>{{MemoryId{1}, "self"}, {MemoryId{2}, "next"},
                                             {MemoryId{3}, "a"}, {MemoryId{3}, "b"}}));
  EXPECT_TRUE(neighbors(s, 2).empty()) << "no edges is an empty list, not an error";
  // An unknown id is an error, unlike a known id with no edges.
  EXPECT_FALSE(s.get_neighbors(MemoryId{42}));
}

// Deleting a memory removes its outgoing list and every edge pointing at it from other lists.
// Lists emptied this way, in the graph and in the temporal index, stay as empty entries.
TEST(StateMachine, DeleteRemovesBothDirectionsAndKeepsEmptiedLists) {
  StateMachine s;
  for (std::uint64_t id : {1, 2, 3}) s.insert_memory(entry(id, "default", 100));
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{2}, "to-b"));
  ASSERT_TRUE(s.add_edge(MemoryId{2}, MemoryId{3}, "to-c"));
  ASSERT_TRUE(s.add_edge(MemoryId{2}, MemoryId{2}, "loop"));
  ASSERT_TRUE(s.add_edge(MemoryId{3}, MemoryId{2}, "back"));
  ASSERT_TRUE(s.delete_memory(MemoryId{2}));

  EXPECT_FALSE(s.contains(MemoryId{2}));
  EXPECT_EQ(s.graph().find(2), nullptr) << "the outgoing list goes with the memory";
  ASSERT_NE(s.graph().find(1), nullptr) << "an emptied incoming list stays";
  EXPECT_TRUE((*s.graph().find(1))->empty());
  EXPECT_TRUE(neighbors(s, 3).empty());
  EXPECT_FALSE(s.get_neighbors(MemoryId{2}));
  // Key 100 keeps 1 and 3, in ascending order, after 2 leaves it.
  EXPECT_EQ(temporal_ids(s, 100), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_FALSE(s.delete_memory(MemoryId{2})) << "deleting twice fails the second time";

  ASSERT_TRUE(s.delete_memory(MemoryId{1}));
  ASSERT_TRUE(s.delete_memory(MemoryId{3}));
  ASSERT_NE(s.temporal_index().find(100), nullptr) << "a list emptied by delete stays";
  EXPECT_TRUE(s.temporal_index().find(100)->empty());

  // Re-adding an edge to a deleted-and-reinserted id must not resurrect old edges.
  s.insert_memory(entry(2));
  s.insert_memory(entry(1));
  EXPECT_TRUE(neighbors(s, 2).empty());
}

TEST(StateMachine, ReinsertMovesTemporalKeyAndKeepsEdges) {
  StateMachine s;
  s.insert_memory(entry(1, "default", 100));
  s.insert_memory(entry(2, "default", 100));
  s.insert_memory(entry(3, "default", 200));
  ASSERT_TRUE(s.add_edge(MemoryId{3}, MemoryId{1}, "r"));
  s.insert_memory(entry(3, "other", 300));
  // Unlike delete, a replacing insert removes a temporal key it empties: 3 was alone under 200.
  EXPECT_EQ(s.temporal_index().find(200), nullptr) << "an insert drops the key it empties";
  EXPECT_EQ(temporal_ids(s, 300), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(neighbors(s, 3).size(), 1u) << "edges survive a namespace change on re-insert";
  // Memory 1 moves from key 100 to 300, leaving 2 under 100 and putting 1 before 3 under 300.
  s.insert_memory(entry(1, "default", 300));
  EXPECT_EQ(temporal_ids(s, 100), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(temporal_ids(s, 300), (std::vector<std::uint64_t>{1, 3}));
  // Replacements do not add to the count: three distinct ids, three memories.
  EXPECT_EQ(s.memory_count(), 3u);
}

TEST(StateMachine, RemoveEdgeIgnoresLabelsAndAbsentMemories) {
  StateMachine s;
  for (std::uint64_t id : {1, 2, 3}) s.insert_memory(entry(id));
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{2}, "a"));
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{2}, "b"));
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{3}, "c"));
  // RemoveEdge drops every label between the pair, here "a" and "b", and keeps the edge to 3.
  EXPECT_TRUE(s.apply_command(RemoveEdge{MemoryId{1}, MemoryId{2}}));
  EXPECT_EQ(neighbors(s, 1).size(), 1u);
  const StateMachine before = s;
  // Removing between absent memories, or an edge that is not there, succeeds and changes nothing,
  // as the comparison with `before` shows.
  EXPECT_TRUE(s.apply_command(RemoveEdge{MemoryId{9}, MemoryId{8}}));
  EXPECT_TRUE(s.apply_command(RemoveEdge{MemoryId{2}, MemoryId{1}}));
  EXPECT_TRUE(s == before);
  // Deleting 2 after its incoming edges were removed leaves 1's list alone.
  ASSERT_TRUE(s.delete_memory(MemoryId{2}));
  EXPECT_EQ(neighbors(s, 1).size(), 1u);
}

TEST(StateMachine, AllMemoriesAscending) {
  StateMachine s;
  EXPECT_TRUE(s.all_memories().empty());
  // The ids are inserted out of order and span from 1 up to the largest 64-bit value.
  for (std::uint64_t id : {5ull, 1ull, 1ull << 40, 64ull, 63ull, 4096ull, ~0ull}) {
    s.insert_memory(entry(id));
  }
  auto all = s.all_memories();
  ASSERT_EQ(all.size(), 7u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1]->id, all[i]->id);
  EXPECT_EQ(all.back()->id, MemoryId{~0ull});
}

TEST(StateMachine, CopiesStayUnchangedWhenTheOriginalIsWritten) {
  StateMachine s;
  // `created_at` is id % 7, which spreads 300 memories over temporal keys 0 to 6.
  for (std::uint64_t id = 1; id <= 300; ++id) s.insert_memory(entry(id, "default", id % 7));
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{2}, "x"));
  // Two copies taken before the writes. After the writes `snapshot` must still equal
  // `deep_before`, so no write reaches either copy.
  const StateMachine snapshot = s;
  const StateMachine deep_before = s;  // compared field by field below

  ASSERT_TRUE(s.delete_memory(MemoryId{2}));
  s.insert_memory(entry(1000, "default", 3));
  MemoryEntry changed = entry(5, "default", 6);
  changed.content = "new";
  s.insert_memory(changed);
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{3}, "y"));

  EXPECT_TRUE(snapshot == deep_before);
  EXPECT_TRUE(snapshot.contains(MemoryId{2}));
  EXPECT_FALSE(snapshot.contains(MemoryId{1000}));
  // The snapshot still sees memory 5's old empty content, not the replacement's "new".
  EXPECT_EQ(snapshot.get(MemoryId{5})->content, "");
  EXPECT_EQ(neighbors(snapshot, 1).size(), 1u);
  EXPECT_EQ(snapshot.memory_count(), 300u);
  EXPECT_FALSE(s == snapshot);
}

TEST(StateMachine, CheckCommandRefusesWhatApplyWouldRefuse) {
  StateMachine s;
  s.insert_memory(entry(1, "a"));
  s.insert_memory(entry(2, "b"));
  // One command of each outcome: a missing delete, a cross-namespace edge, a missing source, a new
  // insert, a RemoveEdge on absent ids (which succeeds) and a valid delete.
  const Command commands[] = {DeleteMemory{MemoryId{7}}, AddEdge{MemoryId{1}, MemoryId{2}, "r"},
                              AddEdge{MemoryId{7}, MemoryId{1}, "r"}, InsertMemory{entry(3)},
                              RemoveEdge{MemoryId{7}, MemoryId{8}}, DeleteMemory{MemoryId{1}}};
  for (const Command& c : commands) {
    // Each command is applied to a fresh copy, so the commands do not affect one another.
    // `check_command` runs on `s`, which must stay usable for the next command.
    StateMachine copy = s;
    auto check = s.check_command(c);
    auto applied = copy.apply_command(c);
    EXPECT_EQ(check.has_value(), applied.has_value());
    if (!check) {
      EXPECT_EQ(check.error().message(), applied.error().message());
    }
  }
}

TEST(StateMachine, FromPartsRebuildsTheReverseIndex) {
  StateMachine s;
  for (std::uint64_t id : {1, 2, 3}) s.insert_memory(entry(id));
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{3}, "r"));
  ASSERT_TRUE(s.add_edge(MemoryId{2}, MemoryId{3}, "r"));
  // Only memories, graph and temporal index are passed in. The incoming index must be rebuilt from
  // the graph, or deleting 3 would leave the edges from 1 and 2 in place.
  StateMachine rebuilt = StateMachine::from_parts(s.memories(), s.graph(), s.temporal_index());
  ASSERT_TRUE(rebuilt.delete_memory(MemoryId{3}));
  EXPECT_TRUE(neighbors(rebuilt, 1).empty());
  EXPECT_TRUE(neighbors(rebuilt, 2).empty());
}


// Every (key, value) pair of every memory (the value in its indexed form), with the ids holding
// it, found by visiting them all.
std::map<std::pair<std::string, std::string>, std::set<std::uint64_t>> pairs_by_scan(
    const StateMachine& s) {
  std::map<std::pair<std::string, std::string>, std::set<std::uint64_t>> out;
  for (const MemoryEntry* e : s.all_memories()) {
    for (const auto& [key, value] : e->metadata) {
      // Keyed by the indexed form of the value and collected into a set, so a pair shared by
      // several memories appears once with all their ids.
      out[{key, indexed_value(value)}].insert(e->id.value);
    }
  }
  return out;
}

// The metadata index agrees with a scan: every pair of the scan has exactly its ids, and the
// index holds no other pair.
void expect_metadata_index_matches(const StateMachine& s) {
  const auto expected = pairs_by_scan(s);
  // The counts must match, so a pair the index counts beyond the scanned ones fails here even
  // though the loop below only looks up scanned pairs.
  EXPECT_EQ(s.metadata_index().pair_count(), expected.size());
  for (const auto& [pair, ids] : expected) {
    const PersistentSet* found = s.metadata_index().find(pair.first, pair.second);
    ASSERT_NE(found, nullptr) << pair.first << "=" << pair.second;
    std::set<std::uint64_t> got;
    found->for_each([&](std::uint64_t id) { got.insert(id); });
    EXPECT_EQ(got, ids) << pair.first << "=" << pair.second;
  }
}

TEST(StateMachine, MetadataIndexFollowsInsertsReplacementsAndDeletes) {
  // Random writes over few ids, keys and values, so replacements that keep, change, add and drop
  // pairs and deletes of memories sharing a pair all happen; the index must match a full scan
  // after every write, in the state and in a copy rebuilt from its maps, while a copy taken
  // earlier keeps its own answer.
  std::mt19937 random(17);
  StateMachine s;
  StateMachine earlier;
  std::map<std::pair<std::string, std::string>, std::set<std::uint64_t>> earlier_pairs;
  for (int step = 0; step < 400; ++step) {
    // Only 12 ids, so most writes replace or delete an existing memory.
    const std::uint64_t id = 1 + random() % 12;
    // One step in four deletes. Deleting an absent id returns an error that is ignored, and the
    // index must still match.
    if (random() % 4 == 0) {
      (void)s.delete_memory(MemoryId{id});
    } else {
      MemoryEntry e = entry(id);
      for (const char* key : {"tag", "room", "owner"}) {
        // Values are single letters 'a' to 'c', so many memories share a pair.
        if (random() % 2) e.metadata[key] = std::string(1, static_cast<char>('a' + random() % 3));
      }
      // Typed values too: an integer and a text of the same digit, and a list now and then.
      if (random() % 2) e.metadata["n"] = static_cast<std::int64_t>(random() % 2);
      if (random() % 3 == 0) e.metadata["n"] = std::to_string(random() % 2);
      if (random() % 4 == 0) e.metadata["l"] = MetadataValue::List{"x", std::int64_t{1}};
      s.insert_memory(std::move(e));
    }
    expect_metadata_index_matches(s);
    // The copy and its scanned pairs are fixed at step 200. The final checks require the 199 later
    // writes to leave both unchanged.
    if (step == 200) {
      earlier = s;
      earlier_pairs = pairs_by_scan(s);
    }
  }
  EXPECT_EQ(pairs_by_scan(earlier), earlier_pairs);
  expect_metadata_index_matches(earlier);
  // A state rebuilt from its maps must rebuild the metadata index too.
  expect_metadata_index_matches(
      StateMachine::from_parts(s.memories(), s.graph(), s.temporal_index()));
}

TEST(StateMachine, MetadataIndexKeepsKeyAndValueApart) {
  StateMachine s;
  MemoryEntry a = entry(1), b = entry(2);
  // Concatenating key and value would give "abc" for both memories, so each pair must find only
  // its own id.
  a.metadata = {{"ab", "c"}};
  b.metadata = {{"a", "bc"}};
  s.insert_memory(a);
  s.insert_memory(b);
  const MetadataIndex& index = s.metadata_index();
  ASSERT_NE(index.find("ab", indexed_value("c")), nullptr);
  EXPECT_EQ(index.find("ab", indexed_value("c"))->size(), 1u);
  EXPECT_TRUE(index.find("ab", indexed_value("c"))->contains(1));
  EXPECT_TRUE(index.find("a", indexed_value("bc"))->contains(2));
  EXPECT_EQ(index.find("a", indexed_value("b")), nullptr);
}

// Equal values share a posting and unequal ones never do: kinds stay apart, -0.0 meets 0.0, and
// list elements keep their boundaries.
TEST(StateMachine, MetadataIndexSeparatesTypedValues) {
  // Eight values, each meant to get its own posting: text, integer, double and boolean of similar
  // look, 0.0, two lists whose concatenated elements would agree, and a one-element list.
  const MetadataValue values[] = {"1", std::int64_t{1}, 1.0, true, 0.0,
                                  MetadataValue::List{"ab", "c"}, MetadataValue::List{"a", "bc"},
                                  MetadataValue::List{std::int64_t{1}}};
  StateMachine s;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    MemoryEntry e = entry(i + 1);
    e.metadata = {{"k", values[i]}};
    s.insert_memory(e);
  }
  for (std::size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(debug_string(values[i]));
    const PersistentSet* ids = s.metadata_index().find("k", indexed_value(values[i]));
    ASSERT_NE(ids, nullptr);
    // A size of 1 proves no other value landed in the same posting.
    EXPECT_EQ(ids->size(), 1u);
    EXPECT_TRUE(ids->contains(i + 1));
  }
  // 0.0 is value index 4, so it belongs to memory 5.
  const PersistentSet* zero = s.metadata_index().find("k", indexed_value(-0.0));
  ASSERT_NE(zero, nullptr);
  EXPECT_TRUE(zero->contains(5)) << "-0.0 equals 0.0";
}

}  // namespace
}  // namespace tessaradb

namespace tessaradb {
namespace {

MemoryEntry keyed(std::uint64_t id, std::string key, std::string ns = "default") {
  MemoryEntry e = entry(id, std::move(ns));
  e.key = std::move(key);
  return e;
}

// The id of the memory holding `key` in `ns`, or nullopt when none does.
std::optional<std::uint64_t> holder(const StateMachine& s, std::string_view ns,
                                    std::string_view key) {
  const MemoryEntry* e = s.find_by_key(ns, key);
  return e ? std::optional<std::uint64_t>(e->id.value) : std::nullopt;
}

TEST(StateMachineKeys, KeysAreUniquePerNamespaceAndFollowTheirMemory) {
  StateMachine s;
  ASSERT_TRUE(s.apply_command(InsertMemory{keyed(1, "note")}));
  ASSERT_TRUE(s.apply_command(InsertMemory{keyed(2, "note", "other")}));
  EXPECT_EQ(holder(s, "default", "note"), 1u);
  EXPECT_EQ(holder(s, "other", "note"), 2u);
  EXPECT_EQ(holder(s, "default", "nothing"), std::nullopt);
  // An empty key under a namespace made of the two strings joined finds nothing, so lookups do not
  // join namespace and key.
  EXPECT_EQ(holder(s, "defaultnote", ""), std::nullopt) << "namespace and key stay apart";

  const StateMachine before = s;
  auto taken = s.apply_command(InsertMemory{keyed(3, "note")});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "Duplicate key: 'note' already names MemoryId(1) in namespace 'default'");
  EXPECT_TRUE(s == before) << "a refused insert changes nothing";
  EXPECT_FALSE(s.check_command(InsertMemory{keyed(3, "note")}));

  // Replacing a memory in place keeps or moves its key; a replacement without a key frees it.
  ASSERT_TRUE(s.apply_command(InsertMemory{keyed(1, "note")}));
  EXPECT_EQ(holder(s, "default", "note"), 1u);
  ASSERT_TRUE(s.apply_command(InsertMemory{keyed(1, "renamed")}));
  EXPECT_EQ(holder(s, "default", "note"), std::nullopt);
  EXPECT_EQ(holder(s, "default", "renamed"), 1u);
  ASSERT_TRUE(s.apply_command(InsertMemory{keyed(3, "note")})) << "the old key is free again";
  // A replacement with no key frees the key the memory held before.
  ASSERT_TRUE(s.apply_command(InsertMemory{entry(3)}));
  EXPECT_EQ(holder(s, "default", "note"), std::nullopt);

  ASSERT_TRUE(s.delete_memory(MemoryId{1}));
  EXPECT_EQ(holder(s, "default", "renamed"), std::nullopt);
  // `before` was copied while 1 held "note" and still answers from its own key index.
  EXPECT_EQ(holder(before, "default", "note"), 1u) << "copies keep their own key index";
}

TEST(StateMachineKeys, ManyKeysAndTheExtendedCountSurviveFromParts) {
  StateMachine s;
  for (std::uint64_t id = 1; id <= 2000; ++id) {
    // Odd ids get keys "k1", "k3" and so on; even ids have none.
    s.insert_memory(id % 2 ? keyed(id, "k" + std::to_string(id)) : entry(id));
  }
  MemoryEntry typed = entry(2);
  typed.metadata["n"] = 2;
  s.insert_memory(typed);
  // 1001 is the 1000 keyed odd ids plus memory 2, which now carries an integer value. Deleting
  // keyed memory 1 brings the count to 1000.
  EXPECT_EQ(s.extended_memories(), 1001u);
  ASSERT_TRUE(s.delete_memory(MemoryId{1}));
  EXPECT_EQ(s.extended_memories(), 1000u);

  // `from_parts` must recount this number and rebuild the key index from the memories alone.
  const StateMachine rebuilt =
      StateMachine::from_parts(s.memories(), s.graph(), s.temporal_index());
  EXPECT_EQ(rebuilt.extended_memories(), 1000u);
  for (std::uint64_t id = 3; id <= 2000; id += 2) {
    ASSERT_EQ(holder(rebuilt, "default", "k" + std::to_string(id)), id);
  }
  EXPECT_EQ(holder(rebuilt, "default", "k1"), std::nullopt);
}

// Incoming edges of a memory are listed by source id, then label, including self-loops. Edges to
// other targets do not appear.
TEST(StateMachineEdges, IncomingEdgesInSourceThenLabelOrder) {
  StateMachine s;
  for (std::uint64_t id : {1, 2, 3, 4}) s.insert_memory(entry(id));
  ASSERT_TRUE(s.add_edge(MemoryId{3}, MemoryId{2}, "b"));
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{2}, "z"));
  ASSERT_TRUE(s.add_edge(MemoryId{3}, MemoryId{2}, "a"));
  ASSERT_TRUE(s.add_edge(MemoryId{2}, MemoryId{2}, "self"));
  ASSERT_TRUE(s.add_edge(MemoryId{3}, MemoryId{1}, "other target"));
  ASSERT_TRUE(s.add_edge(MemoryId{3}, MemoryId{4}, "other target"));
  using P = std::pair<MemoryId, std::string>;
  auto incoming = s.get_incoming(MemoryId{2});
  ASSERT_TRUE(incoming);
  EXPECT_EQ(*incoming, (std::vector<P>{{MemoryId{1}, "z"},
                                       {MemoryId{2}, "self"},
                                       {MemoryId{3}, "a"},
                                       {MemoryId{3}, "b"}}));
  // A known memory with no incoming edges gives an empty list; an unknown id gives an error.
  EXPECT_TRUE(s.get_incoming(MemoryId{3})->empty());
  EXPECT_FALSE(s.get_incoming(MemoryId{9}));

  ASSERT_TRUE(s.delete_memory(MemoryId{1}));
  // Deleting source 1 takes its "z" edge out of 2's incoming list, leaving "self", "a" and "b".
  EXPECT_EQ(s.get_incoming(MemoryId{2})->size(), 3u);
}

TEST(StateMachineEdges, RemoveEdgeLabelRemovesOneEdge) {
  StateMachine s;
  for (std::uint64_t id : {1, 2}) s.insert_memory(entry(id));
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{2}, "a"));
  ASSERT_TRUE(s.add_edge(MemoryId{1}, MemoryId{2}, "b"));
  // A null label counts edges of every label between the pair; a label pointer counts only that
  // label.
  EXPECT_EQ(s.edge_count(MemoryId{1}, MemoryId{2}, nullptr), 2u);
  const std::string a = "a", missing = "c";
  EXPECT_EQ(s.edge_count(MemoryId{1}, MemoryId{2}, &a), 1u);
  EXPECT_EQ(s.edge_count(MemoryId{1}, MemoryId{2}, &missing), 0u);
  // Counts follow direction: there is no edge from 2 to 1.
  EXPECT_EQ(s.edge_count(MemoryId{2}, MemoryId{1}, nullptr), 0u);

  ASSERT_TRUE(s.apply_command(RemoveEdgeLabel{MemoryId{1}, MemoryId{2}, "a"}));
  using P = std::pair<MemoryId, std::string>;
  EXPECT_EQ(neighbors(s, 1), (std::vector<P>{{MemoryId{2}, "b"}}));
  EXPECT_EQ(s.get_incoming(MemoryId{2})->size(), 1u) << "1 still points at 2 through b";
  // An absent label or absent memories succeed as no-ops.
  ASSERT_TRUE(s.apply_command(RemoveEdgeLabel{MemoryId{1}, MemoryId{2}, "missing"}));
  ASSERT_TRUE(s.apply_command(RemoveEdgeLabel{MemoryId{8}, MemoryId{9}, "a"}));
  // Removing the last label leaves 2 with no incoming edges.
  ASSERT_TRUE(s.apply_command(RemoveEdgeLabel{MemoryId{1}, MemoryId{2}, "b"}));
  EXPECT_TRUE(s.get_incoming(MemoryId{2})->empty());
  ASSERT_NE(s.graph().find(1), nullptr) << "an emptied list stays, as with RemoveEdge";
  // The reverse index no longer names 1 as a source of 2: deleting 2 must leave 1's list alone.
  ASSERT_TRUE(s.add_edge(MemoryId{2}, MemoryId{1}, "back"));
  ASSERT_TRUE(s.delete_memory(MemoryId{2}));
  EXPECT_TRUE(neighbors(s, 1).empty());
}

}  // namespace
}  // namespace tessaradb
