#pragma once

// MemoryFilter: which memories a query may return, evaluated inside the vector search rather
// than on its results, so a filtered query returns the best matches that exist.
//
// A filter is a predicate over one memory plus, when the state's indexes can name them, the
// memories that may pass (posting lists of the metadata index). The planner compares how many
// that is with the size of the search's scope and picks how to search: score those memories
// directly, or run the exact scan or the graph search with the predicate inside.

#include <cstddef>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/memory_entry.hpp"
#include "core/persistent_map.hpp"
#include "core/state_machine.hpp"
#include "query/hybrid.hpp"

namespace tessaradb {

// Memories named by the state's indexes: every memory that can pass a filter lies in the union
// of these sets (a memory may lie in several, unless `disjoint`). The pointers are into one
// StateMachine value and stay valid while that value lives unchanged.
struct FilterCandidates {
  std::vector<const PersistentSet*> sets;
  // Does every memory of the union pass? Then the filter need not be asked about them.
  bool exact = false;
  // Do the sets share no memory? Then their union is walked without remembering what was seen.
  bool disjoint = false;

  // Sum of the set sizes: an upper bound on the memories that pass.
  std::size_t estimate() const;

  // Calls f(MemoryId) once for every memory of the union: ascending ids for one set.
  template <typename F>
  void for_each(F&& f) const {
    if (sets.size() == 1 || disjoint) {
      for (const PersistentSet* set : sets) {
        set->for_each([&](std::uint64_t id) { f(MemoryId{id}); });
      }
      return;
    }
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(estimate());
    for (const PersistentSet* set : sets) {
      set->for_each([&](std::uint64_t id) {
        if (seen.insert(id).second) f(MemoryId{id});
      });
    }
  }
};

class MemoryFilter {
 public:
  virtual ~MemoryFilter() = default;

  // Does `entry` pass? Called from several threads at once (parallel scans, graph searches),
  // so it only reads.
  virtual bool matches(const MemoryEntry& entry) const = 0;

  // The memories of `state` that may pass, as its index names them; nothing when the filter
  // cannot narrow them down (any memory may pass). Costs a few index lookups.
  virtual std::optional<FilterCandidates> candidates(const StateMachine& state) const = 0;

  // Does the filter pass every memory? A query with such a filter searches unfiltered.
  virtual bool keeps_everything() const = 0;
};

// Does `metadata` hold every pair of `wanted` (same key, equal value)? Extra keys do not matter;
// an empty `wanted` is held by any metadata.
bool holds_pairs(const Metadata& metadata, const Metadata& wanted);

// The filter of a query's options: created within `time_range` (both ends included, when
// given) and holding every pair of `metadata` (when given). Names its candidates through the
// metadata index: the smallest posting list among the pairs. Holds pointers to its arguments,
// which must outlive it.
class QueryOptionsFilter final : public MemoryFilter {
 public:
  QueryOptionsFilter(const std::optional<TimeRange>& time_range, const Metadata* metadata)
      : time_range_(time_range), metadata_(metadata) {}

  bool matches(const MemoryEntry& entry) const override;
  std::optional<FilterCandidates> candidates(const StateMachine& state) const override;
  bool keeps_everything() const override;

 private:
  const std::optional<TimeRange>& time_range_;
  const Metadata* metadata_;
};

// Both filters at once: a memory passes when it passes each. Names the candidates of the one
// whose index names fewer. Holds references to its arguments, which must outlive it.
class FilterConjunction final : public MemoryFilter {
 public:
  FilterConjunction(const MemoryFilter& first, const MemoryFilter& second)
      : first_(first), second_(second) {}

  bool matches(const MemoryEntry& entry) const override;
  std::optional<FilterCandidates> candidates(const StateMachine& state) const override;
  bool keeps_everything() const override;

 private:
  const MemoryFilter& first_;
  const MemoryFilter& second_;
};

}  // namespace tessaradb
