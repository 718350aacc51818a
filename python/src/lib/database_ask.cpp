// TessaraDB's asks: by vector (ask_embedding, ask_in_namespace), by keywords (ask_text) and by
// both fused (ask_hybrid), each with the ranking options hops, weights and time_range. Same
// rules as database.cpp: arguments converted with the interpreter lock held, one facade call
// without it, results built once the lock is back.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/conversions.hpp"
#include "lib/database_object.hpp"
#include "lib/error_mapping.hpp"
#include "lib/filter_conversion.hpp"
#include "lib/guarded.hpp"
#include "lib/py_ref.hpp"
#include "lib/result_types.hpp"

namespace tessaradb::python {
namespace {

// Upper bound enforced by to_hops; both of its error messages spell out "0 and 3" by hand, so
// changing this value means changing that text too.
constexpr std::uint64_t kMaxHops = 3;

// Builds a new Python list of Hit objects in the order the facade returned them. If any new_hit
// call fails, the PyRef drops the partly filled list, and the items already stored go with it.
PyObject* to_hit_list(const ModuleState& state, const std::vector<AskHit>& hits) {
  PyRef list{PyList_New(static_cast<Py_ssize_t>(hits.size()))};
  if (!list) return nullptr;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const AskHit& hit = hits[i];
    // A rank the hit does not have is passed on as 0, so new_hit receives 0 for a ranking the
    // memory was not in.
    PyObject* item = new_hit(state, hit.id.value, hit.score, hit.vector_rank.value_or(0),
                             hit.keyword_rank.value_or(0));
    if (item == nullptr) return nullptr;
    // The index is always within the length given to PyList_New, so no error check is needed here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  // Hands the list's one new reference to the caller.
  return list.release();
}

// An int of 0 to 3.
bool to_hops(PyObject* value, std::uint64_t& out) {
  // to_u64 has already set an exception here; only its OverflowError is rewritten, and any other
  // failure, such as a non-int, passes through unchanged.
  if (!to_u64(value, "hops", out)) {
    // A negative int is out of range like 4, not of the wrong type.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "hops must be between 0 and 3");
    }
    return false;
  }
  // For example, hops=4 passes to_u64 and is refused here with "hops must be between 0 and 3, not
  // 4".
  if (out > kMaxHops) {
    PyErr_Format(PyExc_ValueError, "hops must be between 0 and 3, not %llu",
                 static_cast<unsigned long long>(out));
    return false;
  }
  return true;
}

// The items of a sequence of exactly two or three ints (a tuple or a list), as Python ints, for
// weights and time_range; a TypeError naming `name` and `shape` otherwise.
bool to_int_items(PyObject* value, const char* name, const char* shape, Py_ssize_t count,
                  std::vector<PyRef>& items) {
  // Only a real tuple or list is accepted; any other sequence or iterable gets this TypeError,
  // even when it holds the right number of ints.
  if (!PyTuple_Check(value) && !PyList_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be %s, not %.200s", name, shape,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  // For example, a list of four items given as weights gives "not a sequence of 4 items". Size
  // cannot fail for a tuple or list, so it is called again just to format the message.
  if (PySequence_Size(value) != count) {
    PyErr_Format(PyExc_TypeError, "%s must be %s, not a sequence of %zd items", name, shape,
                 PySequence_Size(value));
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef item{PySequence_GetItem(value, i)};
    if (!item) return false;
    // bool is a subclass of int, so True and False are refused explicitly rather than being read
    // as 1 and 0.
    if (!PyLong_Check(item.get()) || PyBool_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "%s must be %s, not holding %.200s", name, shape,
                   Py_TYPE(item.get())->tp_name);
      return false;
    }
    // Keeps owned references so the caller can convert the values after this returns.
    items.push_back(std::move(item));
  }
  return true;
}

// (similarity, importance, recency): whole percentages adding up to 100. A sum other than 100
// is refused with the query's own message for bad weights.
bool to_weights(PyObject* value, AskWeights& out) {
  static constexpr const char* kShape = "a tuple of three ints (similarity, importance, recency)";
  std::vector<PyRef> items;
  if (!to_int_items(value, "weights", kShape, 3, items)) return false;
  long long parts[3];
  for (int i = 0; i < 3; ++i) {
    int overflow = 0;
    // An int too large for long long yields -1 with `overflow` set and no exception, which the
    // check below catches.
    parts[i] = PyLong_AsLongLongAndOverflow(items[i].get(), &overflow);
    // -1 with an exception set is a real failure. A plain -1 is a genuine value and is refused by
    // the range check below.
    if (parts[i] == -1 && PyErr_Occurred()) return false;
    // Each part is checked on its own first, so (150, -25, -25) is refused here even though it
    // sums to 100. The sum check below therefore only ever sees parts from 0 to 100.
    if (overflow != 0 || parts[i] < 0 || parts[i] > 100) {
      PyErr_SetString(PyExc_ValueError,
                      "weights must be percentages between 0 and 100 adding up to 100");
      return false;
    }
  }
  // For example, (50, 30, 10) sums to 90 and raises "Invalid score weights: similarity=50,
  // importance=30, recency=10".
  if (parts[0] + parts[1] + parts[2] != 100) {
    PyErr_Format(PyExc_ValueError, "Invalid score weights: similarity=%lld, importance=%lld, recency=%lld",
                 parts[0], parts[1], parts[2]);
    return false;
  }
  // Every part is known to be from 0 to 100 here, so each cast to uint8_t keeps its value.
  out = AskWeights{static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                   static_cast<std::uint8_t>(parts[2])};
  return true;
}

// (start, end) in whole seconds, both included; end before start is refused with the query's
// own message for a bad time range.
bool to_time_range(PyObject* value, std::pair<std::uint64_t, std::uint64_t>& out) {
  static constexpr const char* kShape = "a tuple of two ints (start, end)";
  std::vector<PyRef> items;
  // Checks run in order (shape, then start, then end) and stop at the first failure. `out` may
  // already be partly written when false is returned.
  if (!to_int_items(value, "time_range", kShape, 2, items) ||
      !to_u64(items[0].get(), "time_range start", out.first) ||
      !to_u64(items[1].get(), "time_range end", out.second)) {
    return false;
  }
  // start equal to end passes, since both ends are included, so (5, 5) selects memories created in
  // that one second.
  if (out.second < out.first) {
    PyErr_Format(PyExc_ValueError, "Invalid time range: start=%llu, end=%llu",
                 static_cast<unsigned long long>(out.first),
                 static_cast<unsigned long long>(out.second));
    return false;
  }
  return true;
}

// The keywords every ask shares, in this order: top_k, filter, hops, weights, time_range.
constexpr Param kAskKeywords[] = {
    {"top_k", ParamKind::KeywordOnly, false},      {"filter", ParamKind::KeywordOnly, false},
    {"hops", ParamKind::KeywordOnly, false},       {"weights", ParamKind::KeywordOnly, false},
    {"time_range", ParamKind::KeywordOnly, false},
};
// Five shared keywords. parse_ask and every ask size their value arrays with this count.
constexpr std::size_t kAskKeywordCount = std::size(kAskKeywords);

// Converts the shared keywords (`values` in kAskKeywords order; nullptr: not passed).
bool to_ask_options(PyObject* const* values, AskOptions& out) {
  // An absent top_k leaves the default already in `out`. Note that None is not treated as absent
  // here; it goes to to_size.
  if (values[0] != nullptr && !to_size(values[0], "top_k", out.top_k)) return false;
  // Unlike the others, filter is passed on even when absent (nullptr), so to_filter decides what
  // "not passed" means.
  if (!to_filter(values[1], "filter", out.filter)) return false;
  if (values[2] != nullptr && !to_hops(values[2], out.hops)) return false;
  // For weights and time_range, None means the same as not passed and leaves the optional unset.
  // top_k and hops get no such None check here.
  if (values[3] != nullptr && values[3] != Py_None) {
    AskWeights weights;
    if (!to_weights(values[3], weights)) return false;
    out.weights = weights;
  }
  if (values[4] != nullptr && values[4] != Py_None) {
    std::pair<std::uint64_t, std::uint64_t> range;
    if (!to_time_range(values[4], range)) return false;
    out.time_range = range;
  }
  return true;
}

// Parses `leading` (the ask's own parameters, then `namespace` when `with_namespace`) followed
// by the shared keywords into `values`, and converts the shared ones into `options`.
template <std::size_t N>
bool parse_ask(const char* function, const Param (&leading)[N], bool with_namespace,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values,
               AskOptions& options) {
  // Sized for the namespace slot even when it is unused; `count` holds the number of entries
  // actually filled.
  Param params[N + 1 + kAskKeywordCount];
  std::size_t count = 0;
  for (const Param& param : leading) params[count++] = param;
  // namespace is keyword-only and goes after the ask's own parameters but before the shared
  // keywords, matching the order in the docstrings.
  if (with_namespace) params[count++] = {"namespace", ParamKind::KeywordOnly, false};
  for (const Param& param : kAskKeywords) params[count++] = param;
  // `values` must have room for `count` pointers. Each caller sizes its array as N, plus 1 when
  // with_namespace, plus kAskKeywordCount; ask_text, for example, uses 1 + 1 + 5 = 7.
  if (!parse_arguments(function, std::span<const Param>(params, count), args, nargs, kwnames,
                       std::span<PyObject*>(values, count))) {
    return false;
  }
  // values[N] is the namespace slot, right after the leading parameters.
  if (with_namespace && !to_optional_namespace(values[N], options.namespace_)) return false;
  // The shared keywords start after the leading and namespace slots. For ask_text (N=1, with
  // namespace) that is values + 2.
  return to_ask_options(values + N + (with_namespace ? 1 : 0), options);
}

// Runs `ask` (a facade call returning the hits) without the interpreter lock and builds the list.
template <typename Ask>
PyObject* run_ask(PyObject* py_self, Ask&& ask) {
  // The lambda is called at once, so `unlocked` is destroyed and the interpreter lock is held
  // again before `hits` is examined. Both map_tessaradb_err and to_hit_list call the Python API,
  // so they must run after that point.
  auto hits = [&] {
    GilRelease unlocked;
    // Runs without the lock, so `ask` must work only on values already converted to C++ and must
    // not touch Python objects.
    return ask(*as_database(py_self)->db);
  }();
  if (!hits) return map_tessaradb_err(state_of(py_self), hits.error());
  return to_hit_list(state_of(py_self), *hits);
}

}  // namespace

// Conversion order is: parse the arguments, convert the embedding, then check its length against
// the database. Only after all three pass is the facade called.
PyObject* database_ask_embedding(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kLeading[] = {{"embedding"}};
    PyObject* values[1 + kAskKeywordCount];
    AskOptions options;
    std::vector<float> embedding;
    if (!parse_ask("TessaraDB.ask_embedding()", kLeading, false, args, nargs, kwnames, values,
                   options) ||
        !to_embedding(values[0], "embedding", embedding) ||
        !check_embedding_length(as_database(py_self), embedding)) {
      return nullptr;
    }
    // The embedding is moved into the facade call. `options` is captured by reference and stays
    // alive for the whole call.
    return run_ask(py_self,
                   [&](TessaraDB& db) { return db.ask_vector(std::move(embedding), options); });
  });
}

// namespace is a required leading parameter here, so parse_ask is called with with_namespace false
// to avoid a second namespace keyword.
PyObject* database_ask_in_namespace(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kLeading[] = {{"namespace"}, {"embedding"}};
    PyObject* values[2 + kAskKeywordCount];
    AskOptions options;
    std::string namespace_name;
    std::vector<float> embedding;
    if (!parse_ask("TessaraDB.ask_in_namespace()", kLeading, false, args, nargs, kwnames, values,
                   options) ||
        !to_string(values[0], "namespace", namespace_name) ||
        !to_embedding(values[1], "embedding", embedding) ||
        !check_embedding_length(as_database(py_self), embedding)) {
      return nullptr;
    }
    // parse_ask left options.namespace_ untouched because with_namespace was false, so this
    // required name becomes the scope of the ask.
    options.namespace_ = std::move(namespace_name);
    return run_ask(py_self,
                   [&](TessaraDB& db) { return db.ask_vector(std::move(embedding), options); });
  });
}

// Text only, with an optional namespace keyword. There is no embedding, so no length check is
// made.
PyObject* database_ask_text(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kLeading[] = {{"text"}};
    // Two slots, for text and namespace, followed by the five shared keywords.
    PyObject* values[2 + kAskKeywordCount];
    AskOptions options;
    std::string text;
    if (!parse_ask("TessaraDB.ask_text()", kLeading, true, args, nargs, kwnames, values,
                   options) ||
        !to_string(values[0], "text", text)) {
      return nullptr;
    }
    return run_ask(py_self, [&](TessaraDB& db) { return db.ask_text(std::move(text), options); });
  });
}

PyObject* database_ask_hybrid(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kLeading[] = {{"embedding"}, {"text"}};
    PyObject* values[3 + kAskKeywordCount];
    AskOptions options;
    std::vector<float> embedding;
    std::string text;
    // Conversions stop at the first failure: embedding, then text, then length. A non-string text
    // is therefore reported before an embedding of the wrong length.
    if (!parse_ask("TessaraDB.ask_hybrid()", kLeading, true, args, nargs, kwnames, values,
                   options) ||
        !to_embedding(values[0], "embedding", embedding) || !to_string(values[1], "text", text) ||
        !check_embedding_length(as_database(py_self), embedding)) {
      return nullptr;
    }
    return run_ask(py_self, [&](TessaraDB& db) {
      return db.ask_hybrid(std::move(embedding), std::move(text), options);
    });
  });
}

// Shared argument text spliced into each docstring by string-literal concatenation; it is
// undefined again after the last docstring.
#define TESSARADB_ASK_OPTIONS_DOC                                                              \
  "    top_k: Number of results to return (default 5).\n"                                     \
  "    filter: Optional filter (see README, \"Filters\"): a dict such as {\"kind\": \"note\"}\n" \
  "        or {\"$created_at\": {\"$gte\": 1700000000}}; hits are the best that pass it.\n"   \
  "    hops: How many graph edges expansion follows from the memories found, 0 to 3\n"        \
  "        (default 1; 0: no expansion). Other values raise ValueError.\n"                    \
  "    weights: Optional (similarity, importance, recency) percentages adding up to 100;\n"  \
  "        hits are then ranked by the weighted score (see README, \"Ranking\"). Other\n"     \
  "        sums raise ValueError.\n"                                                          \
  "    time_range: Optional (start, end) in whole Unix seconds: only memories with\n"         \
  "        start <= created_at <= end (both ends included).\n"

// The "name(signature)\n--\n\n" first line follows CPython's __text_signature__ convention, which
// lets inspect report the signature. Its keyword order should match the parse order.
const char* const kAskEmbeddingDoc =
    "ask_embedding(self, embedding, *, top_k=5, filter=None, hops=1, weights=None, "
    "time_range=None)\n--\n\n"
    "Query the database by embedding vector similarity.\n"
    "\n"
    "Args:\n"
    "    embedding: The query vector.\n" TESSARADB_ASK_OPTIONS_DOC
    "\n"
    "Returns:\n"
    "    list[Hit] sorted by descending relevance.\n";

const char* const kAskInNamespaceDoc =
    "ask_in_namespace(self, namespace, embedding, *, top_k=5, filter=None, hops=1, "
    "weights=None, time_range=None)\n--\n\n"
    "Search within a single namespace. The namespace filtering is done in the engine before\n"
    "results are returned.\n"
    "\n"
    "Args:\n"
    "    namespace: The namespace to search.\n"
    "    embedding: The query vector.\n" TESSARADB_ASK_OPTIONS_DOC
    "\n"
    "Returns:\n"
    "    list[Hit] ranked by score, scoped to the namespace.\n";

const char* const kAskTextDoc =
    "ask_text(self, text, *, top_k=5, namespace=None, filter=None, hops=1, weights=None, "
    "time_range=None)\n--\n\n"
    "Keyword search over the memories' content, scored by BM25 (k1 = 1.2, b = 0.75).\n"
    "\n"
    "Terms are runs of Unicode letters and digits, case-folded; a memory holding none of the\n"
    "query's terms is not found, and a text without terms finds nothing.\n"
    "\n"
    "Args:\n"
    "    text: The query text.\n"
    "    namespace: Only this namespace (default: every namespace).\n" TESSARADB_ASK_OPTIONS_DOC
    "\n"
    "Returns:\n"
    "    list[Hit], best first; without weights the score is the BM25 score.\n";

// As this docstring states it, a memory at vector_rank 1 and keyword_rank 3 scores 1/61 + 1/63 ≈
// 0.0323. With top_k 5, each ranking is taken 70 deep.
const char* const kAskHybridDoc =
    "ask_hybrid(self, embedding, text, *, top_k=5, namespace=None, filter=None, hops=1, "
    "weights=None, time_range=None)\n--\n\n"
    "Vector and keyword search fused by reciprocal rank: a memory scores\n"
    "1 / (60 + vector_rank) + 1 / (60 + keyword_rank), each term only when it is in that\n"
    "ranking (each ranking is taken 2 * top_k + 60 deep).\n"
    "\n"
    "Args:\n"
    "    embedding: The query vector.\n"
    "    text: The query text.\n"
    "    namespace: Only this namespace (default: every namespace).\n" TESSARADB_ASK_OPTIONS_DOC
    "\n"
    "Returns:\n"
    "    list[Hit], best first; each tells its vector_rank and keyword_rank (None when not in\n"
    "    that ranking); without weights the score is the fused score.\n";

#undef TESSARADB_ASK_OPTIONS_DOC

}  // namespace tessaradb::python
