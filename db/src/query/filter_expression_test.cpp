/*
 * Tests the filter language end to end. Small builders write FilterDocuments and MemoryEntries;
 * case tables compile each filter and compare matches() against the expected verdict, or compare
 * compile_filter's error message against the expected text. Randomized states check three things
 * against a brute-force pass over all_memories(): that the index candidates hold every match (and
 * only matches when exact), that scan_memories pages concatenate to the matching ids, and that
 * count_memories agrees. A last test follows the namespace index through a move, a delete and a
 * copy of the state.
 */
#include "query/filter_expression.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessaradb {
namespace {

using Object = FilterDocument::Object;
using Array = FilterDocument::Array;

// One overload per alternative of FilterDocument::value, so doc(2.0) and doc(std::int64_t{2})
// build different kinds, which the cross-kind cases depend on.
FilterDocument doc(std::int64_t v) { return FilterDocument{v}; }
FilterDocument doc(double v) { return FilterDocument{v}; }
// Without this overload a string literal would pick doc(bool): a pointer-to-bool conversion
// outranks the user-defined conversion to std::string.
FilterDocument doc(const char* v) { return FilterDocument{std::string(v)}; }
FilterDocument doc(bool v) { return FilterDocument{v}; }
FilterDocument doc(Array v) { return FilterDocument{std::move(v)}; }
FilterDocument doc(Object v) { return FilterDocument{std::move(v)}; }
// {field: {op: operand}}
FilterDocument where(const char* field, const char* op, FilterDocument operand) {
  return doc(Object{{field, doc(Object{{op, std::move(operand)}})}});
}

// A compile failure is recorded with the FilterError message, and the test goes on; the result is
// then nullptr.
FilterPtr compiled(const FilterDocument& document) {
  auto filter = compile_filter(document);
  EXPECT_TRUE(filter) << filter.error().message();
  return filter ? *filter : nullptr;
}

// Never sets a key or updated_at, so by default $key is absent; the $key $exists false case below
// relies on that. The defaults are created_at 100, importance 0 and namespace "default".
MemoryEntry memory(std::uint64_t id, Metadata metadata, std::uint64_t created_at = 100,
                   float importance = 0.0f, std::string ns = "default") {
  MemoryEntry entry;
  entry.id = MemoryId{id};
  entry.namespace_ = std::move(ns);
  entry.metadata = std::move(metadata);
  entry.created_at = created_at;
  entry.importance = importance;
  return entry;
}

// big is 9007199254740993. Doubles near it are 2^53 and 2^53 + 2, so converting it to double would
// give 2^53 and turn the $eq case true. Only an exact comparison passes both the $gt and $eq
// cases.
TEST(FilterExpression, NumbersCompareExactlyAcrossIntegersAndFloats) {
  const std::int64_t big = (std::int64_t{1} << 53) + 1;  // no double holds it
  // A field of each kind: an int past double precision, a small int and a float. The int 3 then
  // meets 3.0 as equal and the string "3" not at all.
  const MemoryEntry entry = memory(1, {{"n", big}, {"three", std::int64_t{3}}, {"half", 2.5}});
  const struct {
    FilterDocument filter;
    bool passes;
  } cases[] = {
      {where("n", "$gt", doc(9007199254740992.0)), true},  // 2^53 + 1 > 2^53
      {where("n", "$eq", doc(9007199254740992.0)), false},
      {where("three", "$eq", doc(3.0)), true},
      {doc(Object{{"three", doc(3.0)}}), true},
      {where("three", "$lt", doc(3.5)), true},
      {where("half", "$gt", doc(std::int64_t{2})), true},
      {where("half", "$lte", doc(std::int64_t{2})), false},
      {where("three", "$eq", doc("3")), false},  // kinds never meet
      {where("three", "$ne", doc("3")), true},
      {where("three", "$gt", doc("2")), false},
      {where("three", "$gt", doc(true)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compiled(c.filter)->matches(entry), c.passes);
  }
}

// The entry has only "present", so every case on "absent" exercises the missing-field rule. $not
// of a failing $eq passes, just as $ne does.
TEST(FilterExpression, MissingFieldsFailAllButNegations) {
  const MemoryEntry entry = memory(1, {{"present", "x"}});
  const struct {
    FilterDocument filter;
    bool passes;
  } cases[] = {
      {where("absent", "$eq", doc("x")), false},
      {where("absent", "$gt", doc(std::int64_t{0})), false},
      {where("absent", "$in", doc(Array{doc("x")})), false},
      {where("absent", "$contains", doc("x")), false},
      {where("absent", "$exists", doc(true)), false},
      {where("absent", "$ne", doc("x")), true},
      {where("absent", "$nin", doc(Array{doc("x")})), true},
      {where("absent", "$exists", doc(false)), true},
      {where("present", "$exists", doc(false)), false},
      {doc(Object{{"$not", where("absent", "$eq", doc("x"))}}), true},
      {where("$key", "$exists", doc(false)), true},  // a memory without a key
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compiled(c.filter)->matches(entry), c.passes);
  }
}

// tags mixes a string and an int. title checks substring and byte-order comparison, since "hello
// world" sorts after its prefix "hello". The key and updated_at are set by hand because memory()
// leaves them out.
TEST(FilterExpression, ListsAndStringsAndBuiltInFields) {
  MemoryEntry entry = memory(7, {{"tags", MetadataValue::List{std::string("a"), std::int64_t{2}}},
                                 {"title", "hello world"}},
                             /*created_at=*/1000, /*importance=*/0.5f, "notes");
  entry.key = "k-7";
  entry.updated_at = 2000;
  // Trace of the $or case: importance 0.5 is not below 0.1, but "k-7" holds "7", so it passes. The
  // $and of the same two branches fails on the first.
  const struct {
    FilterDocument filter;
    bool passes;
  } cases[] = {
      {where("tags", "$contains", doc("a")), true},
      {where("tags", "$contains", doc(2.0)), true},
      {where("tags", "$contains", doc("b")), false},
      {where("title", "$contains", doc("lo wo")), true},
      {where("title", "$contains", doc(std::int64_t{1})), false},
      {doc(Object{{"tags", doc(Array{doc("a"), doc(2.0)})}}), true},  // list equality, 2 == 2.0
      {doc(Object{{"tags", doc(Array{doc("a")})}}), false},
      {where("title", "$gt", doc("hello")), true},
      {where("$id", "$in", doc(Array{doc(std::int64_t{6}), doc(std::int64_t{7})})), true},
      {where("$key", "$eq", doc("k-7")), true},
      {where("$namespace", "$ne", doc("notes")), false},
      {where("$created_at", "$gte", doc(std::int64_t{1000})), true},
      {where("$updated_at", "$gt", doc(std::int64_t{1500})), true},
      {where("$importance", "$gt", doc(0.25)), true},
      {doc(Object{{"$or", doc(Array{where("$importance", "$lt", doc(0.1)),
                                    where("$key", "$contains", doc("7"))})}}),
       true},
      {doc(Object{{"$and", doc(Array{where("$importance", "$lt", doc(0.1)),
                                     where("$key", "$contains", doc("7"))})}}),
       false},
      {doc(Object{}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compiled(c.filter)->matches(entry), c.passes);
  }
}

// Paths spell an object key as ['key'] and an array index as [n], and a top-level fault carries no
// "at" prefix. A bare array value is equality, so the nested-array case is reported against $eq
// even though no operator is written.
TEST(FilterExpression, MalformedFiltersNameWhereTheFaultIs) {
  const struct {
    FilterDocument filter;
    std::string message;
  } cases[] = {
      {doc(std::int64_t{1}), "a filter is an object of fields"},
      {where("age", "$gtt", doc(std::int64_t{1})), "at ['age']['$gtt']: unknown operator '$gtt'"},
      {doc(Object{{"$or", doc(Array{doc(Object{}), where("a", "$in", doc("x"))})}}),
       "at ['$or'][1]['a']['$in']: $in takes a list of str, int, float or bool"},
      {doc(Object{{"$and", doc(Array{})}}),
       "at ['$and']: $and takes a non-empty list of filter objects"},
      {doc(Object{{"$not", doc(Array{})}}), "at ['$not']: $not takes a filter object"},
      {doc(Object{{"$size", doc(std::int64_t{1})}}),
       "at ['$size']: unknown field or operator '$size'"},
      {where("a", "$exists", doc(std::int64_t{1})), "at ['a']['$exists']: $exists takes true or false"},
      {where("a", "$gt", doc(Array{doc(std::int64_t{1})})), "at ['a']['$gt']: $gt takes a str, int, float or bool"},
      {where("$created_at", "$gt", doc("yesterday")), "at ['$created_at']['$gt']: $gt takes an int or float"},
      {where("$importance", "$contains", doc(std::int64_t{1})),
       "at ['$importance']['$contains']: $contains applies to strings and lists"},
      {doc(Object{{"a", doc(Object{})}}), "at ['a']: an operator object needs at least one operator"},
      {doc(Object{{"a", doc(Array{doc(Array{})})}}),
       "at ['a']: $eq takes a str, int, float or bool or a list of them"},
      {doc(Object{{"a", doc(std::int64_t{1})}, {"a", doc(std::int64_t{2})}}),
       "at ['a']: the key appears twice"},
  };
  // ASSERT_FALSE stops this test before error() is read on a filter that compiled.
  for (const auto& c : cases) {
    auto filter = compile_filter(c.filter);
    ASSERT_FALSE(filter) << c.message;
    EXPECT_EQ(filter.error().message(), c.message);
  }
}

// A state of memories with random metadata, times, importances and namespaces.
StateMachine random_state(std::mt19937& rng, std::size_t size) {
  StateMachine state;
  for (std::uint64_t id = 1; id <= size; ++id) {
    Metadata metadata;
    if (rng() % 4 != 0) metadata["kind"] = std::string(1, static_cast<char>('a' + rng() % 3));
    if (rng() % 2 == 0) {
      metadata["n"] = rng() % 2 == 0 ? MetadataValue(static_cast<std::int64_t>(rng() % 5))
                                      : MetadataValue(static_cast<double>(rng() % 10) / 2.0);
    }
    state.insert_memory(memory(id, std::move(metadata), 100 + rng() % 20,
                               static_cast<float>(rng() % 11) / 10.0f - 0.2f,
                               rng() % 3 == 0 ? "other" : "default"));
  }
  return state;
}

// Runs the candidates and counts on a state that has seen deletes and replacements, not just
// inserts.
TEST(FilterExpression, IndexedCandidatesHoldEveryMatchAndExactOnesOnlyMatches) {
  std::mt19937 rng(23);
  StateMachine state = random_state(rng, 300);
  // Deletes and replacements keep the indexes in step.
  for (std::uint64_t id = 1; id <= 300; id += 7) ASSERT_TRUE(state.delete_memory(MemoryId{id}));
  // Re-inserts ids 3, 14, 25, … under their own id with importance 0.9, namespace "moved" and
  // created_at 130. created_at 130 lies outside the random range, so the $eq 130 filter matches
  // only these. An id already deleted (36 is 1 + 5·7) gives get() null and is skipped.
  for (std::uint64_t id = 3; id <= 300; id += 11) {
    if (const MemoryEntry* e = state.get(MemoryId{id})) {
      MemoryEntry moved = *e;
      moved.importance = 0.9f;
      moved.namespace_ = "moved";
      moved.created_at = 130;
      state.insert_memory(std::move(moved));
    }
  }
  const FilterDocument filters[] = {
      doc(Object{{"kind", doc("a")}}),
      doc(Object{{"n", doc(std::int64_t{2})}}),  // also 2.0
      where("kind", "$in", doc(Array{doc("a"), doc("c"), doc("a")})),
      where("$created_at", "$gte", doc(std::int64_t{115})),
      where("$created_at", "$lt", doc(104.5)),
      where("$created_at", "$eq", doc(std::int64_t{130})),
      where("$importance", "$gt", doc(0.3)),
      where("$importance", "$lte", doc(0.0)),
      where("$importance", "$in", doc(Array{doc(0.9), doc(std::int64_t{0})})),
      where("$namespace", "$in", doc(Array{doc("moved"), doc("other")})),
      doc(Object{{"$or", doc(Array{doc(Object{{"kind", doc("b")}}),
                                   where("$created_at", "$lte", doc(std::int64_t{101}))})}}),
      doc(Object{{"kind", doc("c")}, {"$importance", doc(Object{{"$gte", doc(0.5)}})}}),
      doc(Object{{"$created_at", doc(Object{{"$gte", doc(std::int64_t{105})},
                                            {"$lt", doc(std::int64_t{112})}})}}),
      doc(Object{{"$importance", doc(Object{{"$gt", doc(0.1)}})},
                 {"$and", doc(Array{where("$importance", "$lte", doc(0.6))})},
                 {"n", doc(Object{{"$exists", doc(true)}})}}),
  };
  // Each filter is checked against brute force. Every passing memory must be named, so candidates
  // are a superset. When the candidates are exact, every named memory must pass. matching > 0
  // keeps a filter from being vacuous. count_memories must agree with the brute-force total.
  for (const FilterDocument& document : filters) {
    const FilterPtr filter = compiled(document);
    const auto candidates = filter->candidates(state);
    ASSERT_TRUE(candidates.has_value());
    std::set<std::uint64_t> named;
    candidates->for_each([&](MemoryId id) { named.insert(id.value); });
    std::size_t matching = 0;
    for (const MemoryEntry* entry : state.all_memories()) {
      const bool passes = filter->matches(*entry);
      matching += passes;
      if (passes) {
        EXPECT_TRUE(named.contains(entry->id.value));
      }
      if (candidates->exact && named.contains(entry->id.value)) {
        EXPECT_TRUE(passes);
      }
    }
    EXPECT_GT(matching, 0u);
    EXPECT_EQ(count_memories(state, std::nullopt, filter.get()), matching);
  }
  // Both bounds of a range are walked together: exactly the memories inside it.
  const auto range = compiled(doc(Object{{"$created_at", doc(Object{{"$gt", doc(std::int64_t{110})},
                                                                    {"$lte", doc(112.5)}})}}))
                         ->candidates(state);
  ASSERT_TRUE(range.has_value());
  EXPECT_TRUE(range->exact);
  std::size_t inside = 0;
  for (const MemoryEntry* entry : state.all_memories()) {
    inside += entry->created_at > 110 && entry->created_at <= 112;
  }
  EXPECT_EQ(range->estimate(), inside);
  // $ne has no index, so no candidates.
  EXPECT_FALSE(compiled(where("kind", "$ne", doc("a")))->candidates(state).has_value());
  // One $or branch is a range on a metadata key, which the indexes do not serve. The union would
  // then miss memories, so nothing is returned.
  EXPECT_FALSE(compiled(doc(Object{{"$or", doc(Array{doc(Object{{"kind", doc("a")}}),
                                                      where("n", "$gt", doc(1.0))})}}))
                   ->candidates(state)
                   .has_value());
}

// Pages of 7 are chained by passing the last id as `after`. Their concatenation must equal the
// brute-force ids in the same order, for each scope and each filter. This covers the nullptr,
// empty, single-index, range, unindexed and $or paths.
TEST(FilterExpression, ScanPagesInIdOrderAndCountsMatchIt) {
  std::mt19937 rng(7);
  StateMachine state = random_state(rng, 200);
  const FilterPtr filters[] = {
      nullptr,
      compiled(doc(Object{})),
      compiled(doc(Object{{"kind", doc("b")}})),
      compiled(where("$created_at", "$gt", doc(std::int64_t{110}))),
      compiled(where("n", "$gte", doc(std::int64_t{2}))),  // not indexed: walks the scope
      compiled(doc(Object{{"$or", doc(Array{doc(Object{{"kind", doc("a")}}),
                                            doc(Object{{"kind", doc("c")}})})}})),
  };
  // The namespace "none" holds no memory, so every filter there must page and count to zero.
  for (const std::optional<std::string>& ns : {std::optional<std::string>(),
                                              std::optional<std::string>("other"),
                                              std::optional<std::string>("none")}) {
    for (const FilterPtr& filter : filters) {
      std::vector<std::uint64_t> expected;
      for (const MemoryEntry* entry : state.all_memories()) {
        if ((!ns || entry->namespace_ == *ns) && (!filter || filter->matches(*entry))) {
          expected.push_back(entry->id.value);
        }
      }
      std::vector<std::uint64_t> paged;
      std::optional<std::uint64_t> after;
      for (;;) {
        const auto page = scan_memories(state, ns, filter.get(), after, 7);
        EXPECT_LE(page.size(), 7u);
        if (page.empty()) break;
        for (const MemoryEntry* entry : page) paged.push_back(entry->id.value);
        after = page.back()->id.value;
      }
      EXPECT_EQ(paged, expected);
      EXPECT_EQ(count_memories(state, ns, filter.get()), expected.size());
    }
  }
  // Nothing lies after the largest id, and a limit of 0 yields an empty page even with memories
  // left.
  EXPECT_TRUE(scan_memories(state, std::nullopt, nullptr, std::numeric_limits<std::uint64_t>::max(),
                            10)
                  .empty());
  EXPECT_TRUE(scan_memories(state, std::nullopt, nullptr, std::nullopt, 0).empty());
}

// Moving id 2 to "b" and deleting id 1 empties "a". The index then drops that namespace entirely
// (find returns null), and its size counts namespaces, not memories.
TEST(FilterExpression, NamespaceTotalsFollowInsertsMovesAndDeletes) {
  StateMachine state;
  state.insert_memory(memory(1, {}, 1, 0.0f, "a"));
  state.insert_memory(memory(2, {}, 1, 0.0f, "a"));
  state.insert_memory(memory(3, {}, 1, 0.0f, "b"));
  // The copy is taken before any change, so the checks below show the copy and the original do not
  // share index state.
  StateMachine before = state;
  state.insert_memory(memory(2, {}, 1, 0.0f, "b"));  // moves namespace
  ASSERT_TRUE(state.delete_memory(MemoryId{1}));
  EXPECT_EQ(state.namespace_index().find("a"), nullptr);
  EXPECT_EQ(state.namespace_index().find("b")->size(), 2u);
  EXPECT_EQ(state.namespace_index().size(), 1u);
  // The copy taken before is untouched.
  EXPECT_EQ(before.namespace_index().find("a")->size(), 2u);
  EXPECT_EQ(before.namespace_index().size(), 2u);
}

}  // namespace
}  // namespace tessaradb
