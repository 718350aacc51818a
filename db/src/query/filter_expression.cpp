/*
 * Turns a filter document into a tree of nodes, evaluates that tree against one memory, and reads
 * the state's indexes to name the memories that may pass. The Compiler walks the document,
 * checking every operand and recording the first error along with the path to it; compile_filter
 * wraps the finished tree in a FilterExpression that only reads it. Evaluation compares values by
 * kind, and numbers compare exactly across int64, uint64 and double. Candidate lookup uses the
 * metadata, namespace, temporal and importance indexes. scan_memories and count_memories use those
 * candidates where possible and fall back to walking a namespace or every memory.
 */
#include "query/filter_expression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <type_traits>

#include "core/metadata_index.hpp"

namespace tessaradb {

namespace {

// Metadata means a user key, held in Node::key; each other kind is one of the built-in `$` fields
// that Compiler::field recognises.
enum class FieldKind : std::uint8_t { Metadata, Id, Key, Namespace, CreatedAt, UpdatedAt, Importance };
// Eq through Lte, plus In, are the operators an index can answer (see is_ordered_op); Ne, Nin,
// Exists and Contains are only ever evaluated.
enum class Op : std::uint8_t { Eq, Ne, Gt, Gte, Lt, Lte, In, Nin, Exists, Contains };

}  // namespace

// One node of a compiled filter. An All node with no children passes every memory, and that is
// exactly what keeps_all detects.
struct FilterExpression::Node {
  enum class Kind : std::uint8_t { All, Any, Not, Test };
  Kind kind = Kind::All;
  std::vector<Node> children;  // All, Any: the branches; Not: the one negated
  // Test: the field, the operator and its operands (one, or the items of $in and $nin).
  FieldKind field = FieldKind::Metadata;
  std::string key;  // the metadata key
  Op op = Op::Eq;
  std::vector<MetadataValue> operands;
  bool exists = true;  // the operand of $exists
};

using Node = FilterExpression::Node;

namespace {

// ---- values as the language compares them ---------------------------------------------------

struct Number {
  enum class Kind : std::uint8_t { Int, UInt, Float };  // UInt only above the int64 range
  Kind kind = Kind::Int;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0.0;
};

// The three constructors below are the only way Numbers are built here, so Kind and the field in
// use always agree.
Number int_number(std::int64_t i) { return Number{Number::Kind::Int, i, 0, 0.0}; }
// Any value that fits in int64 becomes Int. Example: uint_number(5) gives Int 5, and only values
// from 2^63 upward stay UInt. compare_numbers relies on this rule when it ranks every UInt above
// every Int.
Number uint_number(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return int_number(static_cast<std::int64_t>(u));
  }
  return Number{Number::Kind::UInt, 0, u, 0.0};
}
Number float_number(double d) { return Number{Number::Kind::Float, 0, 0, d}; }

// A value of a memory or an operand, viewed without a copy.
struct View {
  enum class Kind : std::uint8_t { Number, String, Bool, List };
  Kind kind = Kind::Number;
  Number number;
  // Points into the value it was made from, as `list` does, so a View must not outlive that value.
  std::string_view text;
  bool flag = false;
  const MetadataValue::List* list = nullptr;
};

template <typename T>
View view_of_alternative(const T& v) {
  View view;
  if constexpr (std::is_same_v<T, std::string>) {
    view.kind = View::Kind::String;
    view.text = v;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    view.number = int_number(v);
  } else if constexpr (std::is_same_v<T, double>) {
    view.number = float_number(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    view.kind = View::Kind::Bool;
    view.flag = v;
  } else {
    // Every other alternative of the variant fails to compile here, so a new alternative has to be
    // added to this function as well.
    static_assert(std::is_same_v<T, MetadataValue::List>);
    view.kind = View::Kind::List;
    view.list = &v;
  }
  return view;
}

// The two overloads differ only in their variant: a scalar can never yield the List kind.
View view_of(const MetadataValue& value) {
  return std::visit([](const auto& v) { return view_of_alternative(v); }, value.variant());
}
View view_of(const MetadataScalar& value) {
  return std::visit([](const auto& v) { return view_of_alternative(v); }, value);
}
View number_view(Number n) {
  View view;
  view.number = n;
  return view;
}
View text_view(std::string_view text) {
  View view;
  view.kind = View::Kind::String;
  view.text = text;
  return view;
}

template <typename T>
int sign_of(T a, T b) {
  // Returns -1, 0 or 1. For doubles it is only reached once NaN has been excluded.
  return (a > b) - (a < b);
}

// 2^63 and 2^64 are exact doubles. They bound the doubles whose truncation fits int64, which is
// [-2^63, 2^63), and uint64, which is [0, 2^64).
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// i against a finite d, exactly.
int compare_int_double(std::int64_t i, double d) {
  // These two checks cover doubles outside the int64 range, so the cast below is exact and
  // defined.
  if (d >= kTwo63) return -1;
  if (d < -kTwo63) return 1;
  const double whole = std::trunc(d);
  const auto whole_int = static_cast<std::int64_t>(whole);
  if (i != whole_int) return i < whole_int ? -1 : 1;
  // The integer parts are equal, so any fraction of d decides. Example: i = 3 and d = 3.5 gives
  // whole 3, then sign_of(3.0, 3.5) = -1. With i = -3 and d = -3.5, whole is -3 and the result is
  // 1.
  return sign_of(whole, d);
}

// u (above the int64 range) against a finite d, exactly.
int compare_uint_double(std::uint64_t u, double d) {
  // u is at least 2^63 by the Number rule, so any smaller double is below it.
  if (d < kTwo63) return 1;
  if (d >= kTwo64) return -1;
  const double whole = std::trunc(d);
  const auto whole_uint = static_cast<std::uint64_t>(whole);
  if (u != whole_uint) return u < whole_uint ? -1 : 1;
  return sign_of(whole, d);
}

// The order of two numbers; none when either is a NaN.
std::optional<int> compare_numbers(const Number& a, const Number& b) {
  using K = Number::Kind;
  // An unordered result makes every ordering test fail and makes equality false.
  if ((a.kind == K::Float && std::isnan(a.d)) || (b.kind == K::Float && std::isnan(b.d))) {
    return std::nullopt;
  }
  // Swapping the operands and negating the result means the switch below only ever sees a Float on
  // the left when both are Float.
  if (a.kind == K::Float && b.kind != K::Float) {
    const std::optional<int> flipped = compare_numbers(b, a);
    return flipped ? std::optional<int>(-*flipped) : std::nullopt;
  }
  switch (a.kind) {
    case K::Int:
      if (b.kind == K::Int) return sign_of(a.i, b.i);
      // A UInt is always above every int64, so no comparison of values is needed.
      if (b.kind == K::UInt) return -1;
      return compare_int_double(a.i, b.d);
    case K::UInt:
      if (b.kind == K::UInt) return sign_of(a.u, b.u);
      if (b.kind == K::Int) return 1;
      return compare_uint_double(a.u, b.d);
    case K::Float:
      return sign_of(a.d, b.d);
  }
  return std::nullopt;
}

// The order of two values of one kind (numbers, strings or bools); none across kinds, for
// lists, and for a NaN.
std::optional<int> compare_values(const View& a, const View& b) {
  // Values of different kinds never order or equal each other. Example: the string "5" against the
  // number 5 gives none, so $eq fails and $ne passes.
  if (a.kind != b.kind) return std::nullopt;
  switch (a.kind) {
    case View::Kind::Number:
      return compare_numbers(a.number, b.number);
    case View::Kind::String: {
      const int c = a.text.compare(b.text);
      return (c > 0) - (c < 0);
    }
    case View::Kind::Bool:
      return sign_of(a.flag, b.flag);
    case View::Kind::List:
      return std::nullopt;
  }
  return std::nullopt;
}

// Lists are equal when they have the same length and each element is equal in turn, so 1 equals
// 1.0 inside them. A list never equals a scalar, because compare_values returns none for that
// pair.
bool equal_values(const View& a, const View& b) {
  if (a.kind == View::Kind::List && b.kind == View::Kind::List) {
    if (a.list->size() != b.list->size()) return false;
    for (std::size_t k = 0; k < a.list->size(); ++k) {
      if (!equal_values(view_of((*a.list)[k]), view_of((*b.list)[k]))) return false;
    }
    return true;
  }
  // Numbers compare across kinds here, so 2 and 2.0 are equal.
  const std::optional<int> order = compare_values(a, b);
  return order && *order == 0;
}

// ---- evaluation -------------------------------------------------------------------------------

std::optional<View> read_field(const MemoryEntry& entry, const Node& node) {
  // Returns none when the field is absent: a metadata key the memory lacks, or a memory with no
  // key. The id and the timestamps are read as unsigned numbers, and importance as a double.
  switch (node.field) {
    case FieldKind::Metadata: {
      const auto found = entry.metadata.find(node.key);
      // An absent field is passed on as none, and passes_test decides what none means.
      if (found == entry.metadata.end()) return std::nullopt;
      return view_of(found->second);
    }
    case FieldKind::Id:
      return number_view(uint_number(entry.id.value));
    case FieldKind::Key:
      if (!entry.key) return std::nullopt;
      return text_view(*entry.key);
    case FieldKind::Namespace:
      return text_view(entry.namespace_);
    case FieldKind::CreatedAt:
      return number_view(uint_number(entry.created_at));
    case FieldKind::UpdatedAt:
      return number_view(uint_number(entry.updated_time()));
    case FieldKind::Importance:
      return number_view(float_number(entry.importance));
  }
  return std::nullopt;
}

bool passes_test(const Node& node, const std::optional<View>& value) {
  // When the field is missing, only the negative tests pass: $ne, $nin, and $exists set to false.
  if (!value) {
    return node.op == Op::Ne || node.op == Op::Nin || (node.op == Op::Exists && !node.exists);
  }
  // When no order exists (kinds differ, a list, or NaN), every ordering test fails, including each
  // of $gt and $lte.
  const auto ordered = [&](auto accept) {
    const std::optional<int> order = compare_values(*value, view_of(node.operands.front()));
    return order && accept(*order);
  };
  const auto in_operands = [&] {
    return std::any_of(node.operands.begin(), node.operands.end(), [&](const MetadataValue& v) {
      return equal_values(*value, view_of(v));
    });
  };
  switch (node.op) {
    // The field is present, so $exists passes exactly when its operand is true.
    case Op::Exists:
      return node.exists;
    case Op::Eq:
      return equal_values(*value, view_of(node.operands.front()));
    case Op::Ne:
      return !equal_values(*value, view_of(node.operands.front()));
    case Op::Gt:
      return ordered([](int c) { return c > 0; });
    case Op::Gte:
      return ordered([](int c) { return c >= 0; });
    case Op::Lt:
      return ordered([](int c) { return c < 0; });
    case Op::Lte:
      return ordered([](int c) { return c <= 0; });
    // An empty $in matches no memory, and an empty $nin matches every memory.
    case Op::In:
      return in_operands();
    case Op::Nin:
      return !in_operands();
    // On a list, $contains passes if any element equals the operand. On a string it is a substring
    // test, so an empty operand passes every string. Any other kind fails.
    case Op::Contains: {
      const View operand = view_of(node.operands.front());
      if (value->kind == View::Kind::List) {
        return std::any_of(value->list->begin(), value->list->end(), [&](const MetadataScalar& e) {
          return equal_values(view_of(e), operand);
        });
      }
      return value->kind == View::Kind::String && operand.kind == View::Kind::String &&
             value->text.find(operand.text) != std::string_view::npos;
    }
  }
  return false;
}

bool evaluate(const Node& node, const MemoryEntry& entry) {
  // Each branch of All and Any stops at the first child that settles the result.
  switch (node.kind) {
    // An empty All is true. Compiler::branches refuses an empty $or, so no empty Any is produced.
    case Node::Kind::All:
      return std::all_of(node.children.begin(), node.children.end(),
                         [&](const Node& child) { return evaluate(child, entry); });
    case Node::Kind::Any:
      return std::any_of(node.children.begin(), node.children.end(),
                         [&](const Node& child) { return evaluate(child, entry); });
    case Node::Kind::Not:
      return !evaluate(node.children.front(), entry);
    case Node::Kind::Test:
      return passes_test(node, read_field(entry, node));
  }
  return false;
}

// True only for trees made entirely of All nodes with no tests, such as {} or {"$and": [{}]}. Any
// test, Not or Any makes this false.
bool keeps_all(const Node& node) {
  return node.kind == Node::Kind::All &&
         std::all_of(node.children.begin(), node.children.end(), keeps_all);
}

// ---- candidates -------------------------------------------------------------------------------

// The scalar a value is, or none for a list.
std::optional<MetadataScalar> as_scalar(const MetadataValue& value) {
  // Callers dereference the result only after ruling out a list.
  return std::visit(
      [](const auto& v) -> std::optional<MetadataScalar> {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, MetadataValue::List>) {
          return std::nullopt;
        } else {
          return MetadataScalar(v);
        }
      },
      value.variant());
}

// The indexed forms under which a memory's value equals `value` (indexed_value): the value's own
// and, for numbers, the form of the equal number of the other kind. False when a list has too
// many such numbers to spell every combination (the caller then names no candidates).
bool add_equal_forms(const MetadataValue& value, std::set<std::string>& forms) {
  // The forms a memory's value can equal a scalar in. An int gets a double twin only when the
  // conversion round-trips; for example, 2^53 + 1 gets none. An integral double within the int64
  // range gets an int twin, so 3.0 gives {3.0, 3}, while 2.5 stays alone.
  const auto alternates = [](const MetadataScalar& scalar) {
    std::vector<MetadataScalar> out{scalar};
    if (const auto* i = std::get_if<std::int64_t>(&scalar)) {
      const auto d = static_cast<double>(*i);
      if (compare_int_double(*i, d) == 0) out.emplace_back(d);
    } else if (const auto* d = std::get_if<double>(&scalar)) {
      if (*d == std::trunc(*d) && *d >= -kTwo63 && *d < kTwo63) {
        out.emplace_back(static_cast<std::int64_t>(*d));
      }
    }
    return out;
  };
  const auto* list = std::get_if<MetadataValue::List>(&value.variant());
  if (list == nullptr) {
    for (MetadataScalar& form : alternates(*as_scalar(value))) {
      forms.insert(indexed_value(std::visit([](auto&& v) { return MetadataValue(v); }, form)));
    }
    return true;
  }
  // Starts from one empty list and extends each prefix with each choice for the next element.
  // Example: [1, "a", 2.0] gives 2 × 1 × 2 = 4 lists.
  std::vector<MetadataValue::List> combinations{{}};
  for (const MetadataScalar& element : *list) {
    const std::vector<MetadataScalar> choices = alternates(element);
    // The check runs before each element is expanded, so six integral numbers (64 combinations)
    // are still spelled, but a seventh (128) gives up.
    if (combinations.size() * choices.size() > 64) return false;
    std::vector<MetadataValue::List> next;
    for (const auto& prefix : combinations) {
      for (const MetadataScalar& choice : choices) {
        next.push_back(prefix);
        next.back().push_back(choice);
      }
    }
    combinations = std::move(next);
  }
  for (auto& combination : combinations) {
    forms.insert(indexed_value(MetadataValue(std::move(combination))));
  }
  return true;
}

struct KeyRange {
  // An inclusive range of index keys. The default covers every key.
  std::uint64_t lo = 0;
  std::uint64_t hi = std::numeric_limits<std::uint64_t>::max();
};

// The smallest u64 at or above the number, and the largest at or below it (none below 0).
std::uint64_t ceil_u64(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Int:
      // Negative ints and non-positive or NaN doubles clamp to 0, since every key is at or above
      // 0.
      return n.i < 0 ? 0 : static_cast<std::uint64_t>(n.i);
    case Number::Kind::UInt:
      return n.u;
    case Number::Kind::Float:
      // Example: 2.3 rounds up to 3.
      if (!(n.d > 0.0)) return 0;
      if (n.d >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(std::ceil(n.d));
  }
  return 0;
}
std::optional<std::uint64_t> floor_u64(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Int:
      // Nothing lies at or below a negative number, so the caller names no key.
      if (n.i < 0) return std::nullopt;
      return static_cast<std::uint64_t>(n.i);
    case Number::Kind::UInt:
      return n.u;
    case Number::Kind::Float:
      if (n.d < 0.0) return std::nullopt;
      if (n.d >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(std::floor(n.d));
  }
  return std::nullopt;
}

// The keys of the temporal index a comparison with `operand` can pass; none when no key can.
std::optional<KeyRange> time_keys(Op op, const Number& operand) {
  KeyRange range;
  // $gt and $gte get the same lower bound, and the walk's exact check drops the key that equals
  // the operand. Example: $gt 5 starts the walk at key 5, and that key then fails the test.
  if (op == Op::Eq || op == Op::In || op == Op::Gt || op == Op::Gte) range.lo = ceil_u64(operand);
  if (op == Op::Eq || op == Op::In || op == Op::Lt || op == Op::Lte) {
    const std::optional<std::uint64_t> hi = floor_u64(operand);
    // Example: $lt -1 has no key at or below it, so no memory passes.
    if (!hi) return std::nullopt;
    range.hi = *hi;
  }
  // Example: $eq 2.5 gives lo = 3 and hi = 2, which leaves nothing.
  if (range.lo > range.hi) return std::nullopt;
  return range;
}

double as_double(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Int:
      return static_cast<double>(n.i);
    case Number::Kind::UInt:
      return static_cast<double>(n.u);
    case Number::Kind::Float:
      return n.d;
  }
  return 0.0;
}

// The same for the importance index, widened by a float step on each side so that rounding the
// operand to a float never loses a key; the walk checks each key exactly.
std::optional<KeyRange> importance_keys(Op op, const Number& operand) {
  // The operand is rounded to float first, and the bounds step one float outward from it. Bounds
  // that are not set stay at the extremes of the key range.
  const auto rounded = static_cast<float>(as_double(operand));
  const float inf = std::numeric_limits<float>::infinity();
  KeyRange range;
  if (op == Op::Eq || op == Op::In || op == Op::Gt || op == Op::Gte) {
    range.lo = StateMachine::importance_key(std::nextafter(rounded, -inf));
  }
  if (op == Op::Eq || op == Op::In || op == Op::Lt || op == Op::Lte) {
    range.hi = StateMachine::importance_key(std::nextafter(rounded, inf));
  }
  if (range.lo > range.hi) return std::nullopt;
  return range;
}

// Eq and In count as ordered because an ordered index answers them with a key range. Metadata and
// namespace tests accept only those two.
bool is_ordered_op(Op op) {
  return op == Op::Eq || op == Op::In || op == Op::Gt || op == Op::Gte || op == Op::Lt ||
         op == Op::Lte;
}

// The lists of an ordered index (keys ascending with the values) whose key passes every test
// of `nodes` (tests of one field, each with an ordered operator), in one walk over the keys the
// first test's operands allow, narrowed to those every other test allows.
template <typename KeysOf, typename ValueOf>
FilterCandidates ordered_candidates(const PersistentMap<PersistentSet>& index,
                                    const std::vector<const Node*>& nodes, KeysOf keys_of,
                                    ValueOf value_of) {
  // The key ranges one test allows: one per operand ($in has several).
  const auto ranges_of = [&](const Node& node) {
    // An operand whose key range is empty adds nothing. So if the first test has no ranges there
    // are no walks, and the result names no memory.
    std::vector<KeyRange> ranges;
    for (const MetadataValue& operand : node.operands) {
      const View view = view_of(operand);
      if (view.kind != View::Kind::Number) continue;  // compile_filter refused it
      if (const std::optional<KeyRange> keys = keys_of(node.op, view.number)) {
        ranges.push_back(*keys);
      }
    }
    return ranges;
  };
  // Each operand of the first test gives its own walk. The walks are kept apart so that an $in
  // stays a set of narrow ranges.
  std::vector<KeyRange> walks = ranges_of(*nodes.front());
  for (std::size_t n = 1; n < nodes.size(); ++n) {
    const std::vector<KeyRange> allowed = ranges_of(*nodes[n]);
    // The hull starts inverted, so a later test with no ranges clamps every walk into emptiness.
    // Example: $gte 10 and then $lt 20 give the walk [10, max] and the hull [0, 19], so the walk
    // becomes [10, 19].
    KeyRange hull{std::numeric_limits<std::uint64_t>::max(), 0};
    for (const KeyRange& range : allowed) {
      hull.lo = std::min(hull.lo, range.lo);
      hull.hi = std::max(hull.hi, range.hi);
    }
    for (KeyRange& walk : walks) {
      walk.lo = std::max(walk.lo, hull.lo);
      walk.hi = std::min(walk.hi, hull.hi);
    }
  }
  FilterCandidates out;
  out.exact = true;
  out.disjoint = true;
  // Overlapping walks reach the same posting list again, for example $in [5, 5.0]. Without this
  // set, that list would be counted twice in estimate and in count_memories.
  std::set<const PersistentSet*> seen;
  for (const KeyRange& walk : walks) {
    if (walk.lo > walk.hi) continue;
    // Walks the keys in ascending order from lo. Returning false stops the walk.
    index.for_each_from(walk.lo, [&](std::uint64_t key, const PersistentSet& ids) {
      if (key > walk.hi) return false;
      // Every key is rebuilt into its value and checked against every test exactly. This is what
      // lets the key ranges be loose and still makes the result exact.
      const std::optional<View> value = value_of(key);
      if (!ids.empty() &&
          std::all_of(nodes.begin(), nodes.end(),
                      [&](const Node* node) { return passes_test(*node, value); }) &&
          seen.insert(&ids).second) {
        out.sets.push_back(&ids);
      }
      // Stops right after hi, so a walk whose hi is the maximum key ends without needing a larger
      // key.
      return key != walk.hi;
    });
  }
  return out;
}

// Is `node` a test an ordered index answers: $created_at or $importance with an ordered
// operator?
bool on_ordered_index(const Node& node) {
  // Only these tests are grouped per field in node_candidates. Other tests on these fields are
  // never sent to an index.
  return node.kind == Node::Kind::Test && is_ordered_op(node.op) &&
         (node.field == FieldKind::CreatedAt || node.field == FieldKind::Importance);
}

// The candidates of tests of one ordered field, all of which must pass.
FilterCandidates ordered_field_candidates(const std::vector<const Node*>& nodes,
                                          const StateMachine& state) {
  // The caller passes tests of a single field, so the first test's field picks the index for all
  // of them.
  if (nodes.front()->field == FieldKind::CreatedAt) {
    return ordered_candidates(state.temporal_index(), nodes, time_keys, [](std::uint64_t key) {
      return std::optional<View>(number_view(uint_number(key)));
    });
  }
  return ordered_candidates(state.importance_index(), nodes, importance_keys,
                            [](std::uint64_t key) {
                              return std::optional<View>(number_view(
                                  float_number(StateMachine::importance_of_key(key))));
                            });
}

std::optional<FilterCandidates> test_candidates(const Node& node, const StateMachine& state) {
  // $ne, $nin, $exists and $contains can pass memories that no posting list names, so no test
  // using them narrows the search.
  if (!is_ordered_op(node.op)) return std::nullopt;
  switch (node.field) {
    case FieldKind::Metadata: {
      if (node.op != Op::Eq && node.op != Op::In) return std::nullopt;
      // Example: $in [3, "x"] looks up the forms of 3, of 3.0 and of "x", with each form looked up
      // once. A form that has no posting list is skipped; if none of them has one, the exact empty
      // result passes no memory.
      std::set<std::string> forms;
      for (const MetadataValue& operand : node.operands) {
        // A list with too many number combinations makes the whole test name no candidates.
        if (!add_equal_forms(operand, forms)) return std::nullopt;
      }
      FilterCandidates out;
      out.exact = true;
      out.disjoint = true;  // a memory holds one value under a key, of one form
      for (const std::string& form : forms) {
        if (const PersistentSet* ids = state.metadata_index().find(node.key, form)) {
          out.sets.push_back(ids);
        }
      }
      return out;
    }
    case FieldKind::Namespace: {
      if (node.op != Op::Eq && node.op != Op::In) return std::nullopt;
      std::set<std::string_view> names;
      for (const MetadataValue& operand : node.operands) {
        // Operands that are not strings cannot equal a namespace and are dropped. The views point
        // into the node's operands, which outlive this loop.
        if (const std::string* name = operand.string_if()) names.insert(*name);
      }
      FilterCandidates out;
      out.exact = true;
      out.disjoint = true;
      for (std::string_view name : names) {
        if (const PersistentSet* ids = state.namespace_index().find(name)) out.sets.push_back(ids);
      }
      return out;
    }
    case FieldKind::CreatedAt:
    case FieldKind::Importance:
      return ordered_field_candidates({&node}, state);
    // $id, $key and $updated_at have no index here.
    default:
      return std::nullopt;
  }
}

std::optional<FilterCandidates> node_candidates(const Node& node, const StateMachine& state) {
  switch (node.kind) {
    case Node::Kind::Test:
      return test_candidates(node, state);
    case Node::Kind::Not:
      // A negation can pass memories that no posting list names.
      return std::nullopt;
    case Node::Kind::All: {
      // Every match passes every branch: the narrowest indexed branch holds them all. Tests of
      // one ordered field (a range given as $gte and $lt) are walked together, so the walk
      // covers their intersection rather than each half-open range.
      std::optional<FilterCandidates> best;
      // The best candidates are exact for this All only when they answer every branch. Otherwise
      // the other branches still have to be evaluated.
      bool best_is_whole = false;  // do the best candidates answer every branch?
      const auto consider = [&](FilterCandidates found, bool whole) {
        if (!best || found.estimate() < best->estimate()) {
          best = std::move(found);
          best_is_whole = whole;
        }
      };
      // Groups every test on one ordered field into a single walk. Those tests cover the whole All
      // only when they are all of its children.
      for (const FieldKind field : {FieldKind::CreatedAt, FieldKind::Importance}) {
        std::vector<const Node*> tests;
        for (const Node& child : node.children) {
          if (on_ordered_index(child) && child.field == field) tests.push_back(&child);
        }
        if (!tests.empty()) {
          consider(ordered_field_candidates(tests, state), tests.size() == node.children.size());
        }
      }
      for (const Node& child : node.children) {
        if (on_ordered_index(child)) continue;
        if (std::optional<FilterCandidates> found = node_candidates(child, state)) {
          // A single child's candidates answer the whole node. Otherwise they answer only that
          // child's branch.
          consider(std::move(*found), node.children.size() == 1);
        }
      }
      // An All with no children, or with no branch naming candidates, returns none here.
      if (best && !best_is_whole) best->exact = false;
      return best;
    }
    case Node::Kind::Any: {
      // A match may pass any branch, so every branch has to name candidates, and the result is
      // their union.
      FilterCandidates all;
      all.exact = true;
      for (const Node& child : node.children) {
        std::optional<FilterCandidates> found = node_candidates(child, state);
        // One branch without candidates means any memory may pass.
        if (!found) return std::nullopt;
        all.exact = all.exact && found->exact;
        all.sets.insert(all.sets.end(), found->sets.begin(), found->sets.end());
      }
      // Several branches can name the same memory, so only a single exact branch lets the union be
      // walked without a seen-set.
      all.disjoint = node.children.size() == 1 && all.exact;
      return all;
    }
  }
  return std::nullopt;
}

// ---- compiling ----------------------------------------------------------------------------

constexpr std::string_view kScalarKinds = "str, int, float or bool";

// Builds nodes from a document. Each step pushes a path segment, and the first failure records its
// message and returns false up through every caller.
class Compiler {
 public:
  std::optional<FilterError> error;

  // A filter object is the conjunction of its fields. Example: {"a": 1, "$or": [...]} becomes an
  // All with two children, added in the document's order.
  bool object(const FilterDocument::Object& fields, Node& out) {
    out.kind = Node::Kind::All;
    std::set<std::string_view> seen;
    for (const auto& [name, value] : fields) {
      Segment at(*this, "['" + name + "']");
      // A name appearing twice fails instead of one entry replacing the other.
      if (!seen.insert(name).second) return fail("the key appears twice");
      Node child;
      // $and and $or both take lists and differ only in the node kind, which branches sets.
      if (name == "$and" || name == "$or") {
        if (!branches(name, value, child)) return false;
      } else if (name == "$not") {
        const auto* negated = std::get_if<FilterDocument::Object>(&value.value);
        if (negated == nullptr) return fail("$not takes a filter object");
        child.kind = Node::Kind::Not;
        child.children.emplace_back();
        if (!object(*negated, child.children.back())) return false;
      } else if (!field(name, value, child)) {
        return false;
      }
      out.children.push_back(std::move(child));
    }
    return true;
  }

 private:
  // Adds one step to the path while it lives.
  class Segment {
   public:
    // Pushes its step on construction and pops it on destruction, so the path is restored on every
    // return, including returns through fail.
    Segment(Compiler& compiler, std::string step) : compiler_(compiler) {
      compiler_.path_.push_back(std::move(step));
    }
    ~Segment() { compiler_.path_.pop_back(); }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

   private:
    Compiler& compiler_;
  };

  // Joins the segments into one path. Example: a bad $gt inside the second branch of $or gives
  // "['$or'][1]['age']['$gt']".
  bool fail(std::string reason) {
    std::string path;
    for (const std::string& step : path_) path += step;
    error = FilterError{std::move(path), std::move(reason)};
    return false;
  }

  // Both an empty list and a list item that is not an object fail with the same message.
  bool branches(const std::string& name, const FilterDocument& value, Node& out) {
    const auto* items = std::get_if<FilterDocument::Array>(&value.value);
    if (items == nullptr || items->empty()) {
      return fail(name + " takes a non-empty list of filter objects");
    }
    out.kind = name == "$and" ? Node::Kind::All : Node::Kind::Any;
    for (std::size_t k = 0; k < items->size(); ++k) {
      Segment at(*this, "[" + std::to_string(k) + "]");
      const auto* branch = std::get_if<FilterDocument::Object>(&(*items)[k].value);
      if (branch == nullptr) return fail(name + " takes a non-empty list of filter objects");
      out.children.emplace_back();
      if (!object(*branch, out.children.back())) return false;
    }
    return true;
  }

  // Names starting with '$' must be built-in fields and everything else is a metadata key, so a
  // metadata key cannot start with '$'.
  bool field(const std::string& name, const FilterDocument& value, Node& out) {
    static const std::pair<std::string_view, FieldKind> kBuiltIn[] = {
        {"$id", FieldKind::Id},
        {"$key", FieldKind::Key},
        {"$namespace", FieldKind::Namespace},
        {"$created_at", FieldKind::CreatedAt},
        {"$updated_at", FieldKind::UpdatedAt},
        {"$importance", FieldKind::Importance},
    };
    FieldKind kind = FieldKind::Metadata;
    if (!name.empty() && name.front() == '$') {
      const auto* found = std::find_if(std::begin(kBuiltIn), std::end(kBuiltIn),
                                       [&](const auto& b) { return b.first == name; });
      if (found == std::end(kBuiltIn)) return fail("unknown field or operator '" + name + "'");
      kind = found->second;
    }
    const auto* operators = std::get_if<FilterDocument::Object>(&value.value);
    // A bare value means $eq. For a metadata key that includes an array, which then matches a list
    // value element by element.
    if (operators == nullptr) return test(kind, name, Op::Eq, "$eq", value, out);
    if (operators->empty()) return fail("an operator object needs at least one operator");
    out.kind = Node::Kind::All;
    std::set<std::string_view> seen;
    for (const auto& [op_name, operand] : *operators) {
      Segment at(*this, "['" + op_name + "']");
      if (!seen.insert(op_name).second) return fail("the key appears twice");
      static const std::pair<std::string_view, Op> kOps[] = {
          {"$eq", Op::Eq},   {"$ne", Op::Ne},         {"$gt", Op::Gt},
          {"$gte", Op::Gte}, {"$lt", Op::Lt},         {"$lte", Op::Lte},
          {"$in", Op::In},   {"$nin", Op::Nin},       {"$exists", Op::Exists},
          {"$contains", Op::Contains},
      };
      const auto* op = std::find_if(std::begin(kOps), std::end(kOps),
                                    [&](const auto& o) { return o.first == op_name; });
      if (op == std::end(kOps)) return fail("unknown operator '" + op_name + "'");
      out.children.emplace_back();
      if (!test(kind, name, op->second, op_name, operand, out.children.back())) return false;
    }
    // An operator object holding a single operator becomes that test itself rather than an All of
    // one, which lets node_candidates group it with its siblings.
    if (out.children.size() == 1) {
      Node only = std::move(out.children.front());
      out = std::move(only);
    }
    return true;
  }

  // A metadata value from an operand: a scalar, or (with `allow_list`) an array of scalars.
  std::optional<MetadataValue> value_of(const FilterDocument& document, bool allow_list) {
    // Objects are never operands. Array elements must be scalars, so nested arrays are refused.
    return std::visit(
        [&](const auto& v) -> std::optional<MetadataValue> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, FilterDocument::Object>) {
            return std::nullopt;
          } else if constexpr (std::is_same_v<T, FilterDocument::Array>) {
            if (!allow_list) return std::nullopt;
            MetadataValue::List list;
            for (const FilterDocument& element : v) {
              std::optional<MetadataValue> scalar = value_of(element, false);
              if (!scalar) return std::nullopt;
              list.push_back(*as_scalar(*scalar));
            }
            return MetadataValue(std::move(list));
          } else {
            if constexpr (std::is_same_v<T, double>) {
              // Refusing NaN and infinities keeps NaN out of operands and keeps the key
              // conversions working on finite numbers.
              if (!std::isfinite(v)) return std::nullopt;
            }
            return MetadataValue(v);
          }
        },
        document.value);
  }

  // Does `value` suit a built-in field of `kind`? Metadata fields take any kind.
  static bool suits(FieldKind kind, const MetadataValue& value) {
    // Key and namespace take strings, and every other built-in field takes an int or a float. This
    // is what ordered_candidates relies on when it skips operands that are not numbers.
    switch (kind) {
      case FieldKind::Metadata:
        return true;
      case FieldKind::Key:
      case FieldKind::Namespace:
        return value.is_string();
      default:
        return value.kind() == MetadataValue::Kind::Int ||
               value.kind() == MetadataValue::Kind::Float;
    }
  }

  bool test(FieldKind kind, const std::string& name, Op op, std::string_view op_name,
            const FilterDocument& operand, Node& out) {
    out.kind = Node::Kind::Test;
    out.field = kind;
    // Only metadata tests read `key`; built-in fields are read through `field` alone.
    if (kind == FieldKind::Metadata) out.key = name;
    out.op = op;
    const std::string label(op_name);
    const bool text = kind == FieldKind::Key || kind == FieldKind::Namespace;
    // What one operand and a list of them must be, for messages.
    const std::string one = kind == FieldKind::Metadata ? "a " + std::string(kScalarKinds)
                            : text                      ? "a str"
                                                        : "an int or float";
    const std::string many = kind == FieldKind::Metadata ? "a list of " + std::string(kScalarKinds)
                             : text                      ? "a list of str"
                                                         : "a list of int or float";
    switch (op) {
      case Op::Exists: {
        const auto* flag = std::get_if<bool>(&operand.value);
        if (flag == nullptr) return fail("$exists takes true or false");
        out.exists = *flag;
        return true;
      }
      case Op::In:
      case Op::Nin: {
        const auto* items = std::get_if<FilterDocument::Array>(&operand.value);
        if (items == nullptr) return fail(label + " takes " + many);
        // An empty array is accepted. $in [] then passes nothing and $nin [] passes everything.
        for (const FilterDocument& item : *items) {
          std::optional<MetadataValue> value = value_of(item, false);
          if (!value || !suits(kind, *value)) return fail(label + " takes " + many);
          out.operands.push_back(std::move(*value));
        }
        return true;
      }
      case Op::Eq:
      case Op::Ne: {
        // Only a metadata key may be compared with a list.
        std::optional<MetadataValue> value = value_of(operand, kind == FieldKind::Metadata);
        if (!value || !suits(kind, *value)) {
          return fail(label + " takes " +
                      (kind == FieldKind::Metadata ? one + " or a list of them" : one));
        }
        out.operands.push_back(std::move(*value));
        return true;
      }
      case Op::Contains: {
        std::optional<MetadataValue> value = value_of(operand, false);
        // Numeric built-in fields are refused before the operand is looked at, so their message
        // names the field's type rather than the operand's.
        const bool numeric = kind != FieldKind::Metadata && kind != FieldKind::Key &&
                             kind != FieldKind::Namespace;
        if (numeric) return fail("$contains applies to strings and lists");
        if (!value || !suits(kind, *value)) return fail("$contains takes " + one);
        out.operands.push_back(std::move(*value));
        return true;
      }
      // Gt, Gte, Lt and Lte each take one scalar suited to the field.
      default: {  // the orderings
        std::optional<MetadataValue> value = value_of(operand, false);
        if (!value || !suits(kind, *value)) return fail(label + " takes " + one);
        out.operands.push_back(std::move(*value));
        return true;
      }
    }
  }

  // The steps leading to the part being compiled, kept in step by Segment.
  std::vector<std::string> path_;
};

}  // namespace

// An empty path means the document itself was wrong, so the reason is given alone.
std::string FilterError::message() const {
  return path.empty() ? reason : "at " + path + ": " + reason;
}

// The tree is shared and const, so copies share it and evaluation only reads it.
FilterExpression::FilterExpression(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
FilterExpression::~FilterExpression() = default;

// Evaluates the whole tree for one memory.
bool FilterExpression::matches(const MemoryEntry& entry) const { return evaluate(*root_, entry); }

// Returns none when any memory may pass.
std::optional<FilterCandidates> FilterExpression::candidates(const StateMachine& state) const {
  return node_candidates(*root_, state);
}

// True for trees with no tests, which callers then treat as no filter at all.
bool FilterExpression::keeps_everything() const { return keeps_all(*root_); }

// Only an object can be a filter. A top-level array or scalar fails with an empty path.
Result<FilterPtr, FilterError> compile_filter(const FilterDocument& document) {
  const auto* top = std::get_if<FilterDocument::Object>(&document.value);
  if (top == nullptr) return FilterError{"", "a filter is an object of fields"};
  Compiler compiler;
  auto root = std::make_shared<Node>();
  // object returns false only after fail has run, so error is set here.
  if (!compiler.object(*top, *root)) return std::move(*compiler.error);
  return std::make_shared<const FilterExpression>(std::move(root));
}

// ---- listing --------------------------------------------------------------------------------

std::vector<const MemoryEntry*> scan_memories(const StateMachine& state,
                                              const std::optional<std::string>& namespace_,
                                              const FilterExpression* filter,
                                              std::optional<std::uint64_t> after,
                                              std::size_t limit) {
  // Returns up to `limit` memories with ids above `after`. The order is ascending id in every path
  // except a single candidate list that is not in id order.
  std::vector<const MemoryEntry*> out;
  // Nothing lies above the largest id, and this check also keeps the +1 below from wrapping around
  // to 0.
  if (limit == 0 || (after && *after == std::numeric_limits<std::uint64_t>::max())) return out;
  const std::uint64_t from = after ? *after + 1 : 0;
  const PersistentSet* scope = nullptr;
  // An unknown namespace holds no memories.
  if (namespace_) {
    scope = state.namespace_index().find(*namespace_);
    if (scope == nullptr) return out;
  }
  if (filter != nullptr && filter->keeps_everything()) filter = nullptr;
  // Takes `id` when it passes; false once the page is full.
  const auto take = [&](std::uint64_t id) {
    // The candidate lists ignore the namespace, so it is checked again for each memory. The filter
    // is asked even when the candidates are exact.
    const MemoryEntry* entry = state.get(MemoryId{id});
    if (entry != nullptr && (!namespace_ || entry->namespace_ == *namespace_) &&
        (filter == nullptr || filter->matches(*entry))) {
      out.push_back(entry);
    }
    // Returning false makes the walk stop once the page is full.
    return out.size() < limit;
  };
  if (filter != nullptr) {
    if (const std::optional<FilterCandidates> candidates = filter->candidates(state)) {
      // A single posting list can be walked directly from `from`, and take stops the walk at the
      // limit.
      if (candidates->sets.size() == 1) {
        candidates->sets.front()->for_each_from(from, take);
        return out;
      }
      // A union of lists is not in id order, so every id from `from` onward is gathered, sorted
      // and deduplicated before the page is cut. This holds all of them in memory, whatever the
      // limit.
      std::vector<std::uint64_t> ids;
      for (const PersistentSet* set : candidates->sets) {
        set->for_each_from(from, [&](std::uint64_t id) {
          ids.push_back(id);
          return true;
        });
      }
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      for (const std::uint64_t id : ids) {
        if (!take(id)) break;
      }
      return out;
    }
  }
  // With no candidates, the whole namespace or every memory is walked with the filter applied.
  if (scope != nullptr) {
    scope->for_each_from(from, take);
  } else {
    state.memories().for_each_from(
        from, [&](std::uint64_t id, const StateMachine::EntryPtr&) { return take(id); });
  }
  return out;
}

// Counts the memories in the namespace, if one is given, that pass the filter.
std::size_t count_memories(const StateMachine& state,
                           const std::optional<std::string>& namespace_,
                           const FilterExpression* filter) {
  const PersistentSet* scope = nullptr;
  if (namespace_) {
    scope = state.namespace_index().find(*namespace_);
    if (scope == nullptr) return 0;
  }
  // With no filter, the size of the scope or of the whole state is the answer, without visiting
  // any memory.
  if (filter == nullptr || filter->keeps_everything()) {
    return scope != nullptr ? scope->size() : state.memory_count();
  }
  const std::optional<FilterCandidates> candidates = filter->candidates(state);
  std::size_t count = 0;
  const auto consider = [&](std::uint64_t id) {
    // The candidate lists ignore the namespace, so membership in it is checked for each id.
    if (scope != nullptr && !scope->contains(id)) return;
    const MemoryEntry* entry = state.get(MemoryId{id});
    // Exact candidates pass by definition, so the filter is asked only when they are inexact or
    // absent.
    if (entry != nullptr && ((candidates && candidates->exact) || filter->matches(*entry))) {
      ++count;
    }
  };
  if (candidates) {
    // Exact lists that share no memory, with no namespace to check, have the sum of their sizes as
    // the count.
    if (candidates->exact && scope == nullptr &&
        (candidates->sets.size() <= 1 || candidates->disjoint)) {
      return candidates->estimate();
    }
    // for_each visits each id once even when the lists overlap, so no memory is counted twice.
    candidates->for_each([&](MemoryId id) { consider(id.value); });
  } else if (scope != nullptr) {
    // No index narrowed the search, so every memory in scope is tested.
    scope->for_each(consider);
  } else {
    state.memories().for_each(
        [&](std::uint64_t id, const StateMachine::EntryPtr&) { consider(id); });
  }
  return count;
}

}  // namespace tessaradb
