#pragma once

// The filter language: which memories a query, a listing or a bulk delete applies to.
//
// A filter is written as a document (FilterDocument: objects, arrays and scalars, the shape of a
// JSON value) and compiled once (compile_filter) into a FilterExpression, which answers for one
// memory (matches) and names, where the state's indexes can, the memories that may pass
// (candidates). Compiling checks the whole document before any memory is read; a malformed
// filter is a FilterError naming where in the document the fault lies.
//
// The language:
//   {"field": value}                    equality; several fields are their conjunction; {} passes
//                                       every memory
//   {"field": {"$op": operand, ...}}    $eq $ne $gt $gte $lt $lte $in $nin $exists $contains,
//                                       several operators are their conjunction
//   {"$and": [f, ...]}, {"$or": [f, ...]}, {"$not": f}   nesting freely; the arrays not empty
// A field is a metadata key, or one of the fields every memory has, prefixed so they never clash
// with metadata keys: $id, $key, $namespace, $created_at, $updated_at (updated_time), $importance.
// $key is absent for a memory without a key.
//
// Values compare by kind: numbers as numbers across integers and floats (exactly: 2^53 + 1 is
// not 2^53 as a double), strings with strings by their bytes, booleans with booleans (false
// before true), lists with lists (equal when element by element equal). A comparison across
// kinds is false for every operator; $ne and $nin pass it. $contains passes a list holding an
// element equal to the operand, or a string holding the operand (a string) as a substring. A
// memory lacking the field fails every operator but $ne, $nin and $exists: false.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/memory_entry.hpp"
#include "core/result.hpp"
#include "core/state_machine.hpp"
#include "query/filter.hpp"

namespace tessaradb {

// A filter as its caller wrote it. An object keeps its keys in the order given (a duplicate key
// is refused by compile_filter).
struct FilterDocument {
  using Array = std::vector<FilterDocument>;
  using Object = std::vector<std::pair<std::string, FilterDocument>>;
  std::variant<std::string, std::int64_t, double, bool, Array, Object> value;
};

// Where a filter is malformed and why. `path` spells the way from the top of the document to
// the fault, e.g. "['$or'][1]['age']['$gtt']" (empty at the top); `reason` says what is wrong,
// e.g. "unknown operator '$gtt'".
struct FilterError {
  std::string path;
  std::string reason;

  // "at ['$or'][1]['age']['$gtt']: unknown operator '$gtt'", or the reason alone at the top.
  std::string message() const;
};

// A compiled filter. Immutable once compiled: any number of threads may use one at once.
class FilterExpression final : public MemoryFilter {
 public:
  struct Node;

  explicit FilterExpression(std::shared_ptr<const Node> root);
  ~FilterExpression() override;

  bool matches(const MemoryEntry& entry) const override;

  // The memories the indexes name for the filter: equality and $in on a metadata key (the
  // (key, value) index, under every form an equal number takes), equality, $in and ranges on
  // $created_at (the temporal index) and on $importance (the importance index), equality and
  // $in on $namespace (the namespace index). $and takes its narrowest indexed branch, $or the
  // union of its branches when every one is indexed. Nothing for any other filter.
  std::optional<FilterCandidates> candidates(const StateMachine& state) const override;

  // True for the empty filter {} (and conjunctions of empty filters).
  bool keeps_everything() const override;

 private:
  std::shared_ptr<const Node> root_;
};

using FilterPtr = std::shared_ptr<const FilterExpression>;

// Compiles `document`, checking all of it first: the top must be an object; an unknown operator
// or $-field, an operand of the wrong kind ($in and $nin take an array of scalars, $exists a
// bool, $and and $or a non-empty array of objects, $not an object, $contains a scalar, the
// ordering operators a number, string or bool), an empty operator object, a nested array or a
// duplicate key is a FilterError.
Result<FilterPtr, FilterError> compile_filter(const FilterDocument& document);

// Memories of `state` that pass `filter` (nullptr: every memory) and lie in `namespace_` (when
// given), in ascending id order, starting after `after` (when given), at most `limit` of them.
// Costs the page when the filter is empty or its candidates come from one index set, and the
// filter's candidates otherwise; a filter the indexes cannot narrow walks the scope from
// `after` until the page is full.
std::vector<const MemoryEntry*> scan_memories(const StateMachine& state,
                                              const std::optional<std::string>& namespace_,
                                              const FilterExpression* filter,
                                              std::optional<std::uint64_t> after,
                                              std::size_t limit);

// The number of memories scan_memories would list without a limit. Without a filter it reads the
// running totals of the state; with one it costs the filter's candidates, or the scope when the
// indexes cannot narrow it.
std::size_t count_memories(const StateMachine& state,
                           const std::optional<std::string>& namespace_,
                           const FilterExpression* filter);

}  // namespace tessaradb
