// The Python class Hit: one scored query hit, the only result class Python code may construct.

#include <cstdint>

#include "lib/arguments.hpp"
#include "lib/conversions.hpp"
#include "lib/guarded.hpp"
#include "lib/py_ref.hpp"
#include "lib/result_types.hpp"

namespace tessaradb::python {
namespace {

// The instance layout of Hit. Every field is a plain value, so destroy_members has nothing to
// release, and construct_members zeroes all four, which reads back as rank None.
struct HitObject {
  PyObject_HEAD
  std::uint64_t id;
  float score;
  // 1-based places in a hybrid ask's vector and keyword rankings; 0 for None.
  std::uint64_t vector_rank;
  std::uint64_t keyword_rank;

  void construct_members() noexcept {
    id = 0;
    score = 0.0f;
    vector_rank = 0;
    keyword_rank = 0;
  }
  void destroy_members() noexcept {}
};

// A rank argument: None (0) or an int of at least 1.
bool to_rank(PyObject* value, const char* name, std::uint64_t& out) {
  // out is cleared first, so a missing argument or None yields 0. An explicit 0 is refused because
  // it would read back as None: vector_rank=2 stores 2, while vector_rank=0 raises ValueError.
  out = 0;
  if (value == nullptr || value == Py_None) return true;
  if (!to_u64(value, name, out)) return false;
  if (out == 0) {
    PyErr_Format(PyExc_ValueError, "%s must be None or at least 1, not 0", name);
    return false;
  }
  return true;
}

PyObject* rank_object(std::uint64_t rank) {
  if (rank == 0) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(rank);
}

HitObject* as_hit(PyObject* self) { return reinterpret_cast<HitObject*>(self); }

PyObject* hit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kParams[] = {{"id"},
                                        {"score"},
                                        {"vector_rank", ParamKind::KeywordOnly, false},
                                        {"keyword_rank", ParamKind::KeywordOnly, false}};
    PyObject* values[4];
    // values gets one slot per kParams entry, in order. The two keyword-only ranks may be absent,
    // which to_rank treats as None.
    if (!parse_arguments("Hit.__new__()", kParams, args, kwargs, values)) return nullptr;
    std::uint64_t id = 0;
    float score = 0.0f;
    std::uint64_t vector_rank = 0, keyword_rank = 0;
    // All four arguments are converted before anything is allocated, so a bad argument raises
    // without creating an object. The || chain stops at the first failure.
    if (!to_u64(values[0], "id", id) || !to_f32(values[1], "score", score) ||
        !to_rank(values[2], "vector_rank", vector_rank) ||
        !to_rank(values[3], "keyword_rank", keyword_rank)) {
      return nullptr;
    }
    HitObject* hit = alloc_object<HitObject>(reinterpret_cast<PyObject*>(type));
    if (hit == nullptr) return nullptr;
    hit->id = id;
    hit->score = score;
    hit->vector_rank = vector_rank;
    hit->keyword_rank = keyword_rank;
    return reinterpret_cast<PyObject*>(hit);
  });
}

PyObject* hit_get_id(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_hit(self)->id); }

PyObject* hit_get_score(PyObject* self, void*) {
  return PyFloat_FromDouble(static_cast<double>(as_hit(self)->score));
}

PyObject* hit_get_vector_rank(PyObject* self, void*) {
  return rank_object(as_hit(self)->vector_rank);
}

PyObject* hit_get_keyword_rank(PyObject* self, void*) {
  return rank_object(as_hit(self)->keyword_rank);
}

// "Hit(id=3, score=0.9000)", with the ranks after the score when either is known:
// "Hit(id=3, score=0.0325, vector_rank=2, keyword_rank=None)".
PyObject* hit_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const HitObject* hit = as_hit(self);
    // The score gets four fixed decimals, so 0.9 prints as 0.9000. The buffer comes from PyMem and
    // is freed below on every path.
    char* score = PyOS_double_to_string(static_cast<double>(hit->score), 'f', 4, 0, nullptr);
    if (score == nullptr) return PyErr_NoMemory();
    PyObject* text = nullptr;
    // The short form is used only when both ranks are None. Otherwise both ranks appear, each as
    // an int or None through %R.
    if (hit->vector_rank == 0 && hit->keyword_rank == 0) {
      text = PyUnicode_FromFormat("Hit(id=%llu, score=%s)",
                                  static_cast<unsigned long long>(hit->id), score);
    } else {
      PyRef vector_rank{rank_object(hit->vector_rank)};
      PyRef keyword_rank{rank_object(hit->keyword_rank)};
      // If either rank object failed to build, text stays nullptr. The pending exception is then
      // returned after the score buffer is freed.
      if (vector_rank && keyword_rank) {
        text = PyUnicode_FromFormat("Hit(id=%llu, score=%s, vector_rank=%R, keyword_rank=%R)",
                                    static_cast<unsigned long long>(hit->id), score,
                                    vector_rank.get(), keyword_rank.get());
      }
    }
    PyMem_Free(score);
    return text;
  });
}

// Hits are values: equal when id, score and ranks are (a NaN score equals nothing). The hash
// covers id and score, so hits that are equal hash alike.
PyObject* hit_richcompare(PyObject* self, PyObject* other, int op) {
  // Only an object of exactly the same type compares. Ordering operators and other types get
  // NotImplemented, so Python falls back to its defaults.
  if (Py_TYPE(other) != Py_TYPE(self) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const HitObject* a = as_hit(self);
  const HitObject* b = as_hit(other);
  // Scores compare as float32 values. Two hits that differ only in a rank are unequal yet hash
  // alike.
  const bool equal = a->id == b->id && a->score == b->score && a->vector_rank == b->vector_rank &&
                     a->keyword_rank == b->keyword_rank;
  return PyBool_FromLong(equal == (op == Py_EQ));
}

Py_hash_t hit_hash(PyObject* self) {
  // Hashes the tuple (id, score widened to double) and leaves the ranks out. Equal hits share id
  // and score, so they hash alike. If building the tuple fails, -1 is returned with the exception
  // set.
  PyRef pair{Py_BuildValue("(Kd)", static_cast<unsigned long long>(as_hit(self)->id),
                           static_cast<double>(as_hit(self)->score))};
  if (!pair) return -1;
  return PyObject_Hash(pair.get());
}

// Every entry has a getter and no setter, so all attributes are read-only after construction.
PyGetSetDef hit_getset[] = {
    {"id", hit_get_id, nullptr, "Memory identifier.", nullptr},
    {"score", hit_get_score, nullptr, "Relevance score (higher is better).", nullptr},
    {"vector_rank", hit_get_vector_rank, nullptr,
     "1-based place in a hybrid ask's vector ranking, or None.", nullptr},
    {"keyword_rank", hit_get_keyword_rank, nullptr,
     "1-based place in a hybrid ask's keyword ranking, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kHitDoc[] =
    "Hit(id, score, *, vector_rank=None, keyword_rank=None)\n--\n\n"
    "A scored query hit. Returned by `TessaraDB.ask_embedding()`.\n"
    "\n"
    "Attributes:\n"
    "    id (int): Memory identifier.\n"
    "    score (float): Relevance score (higher is better).\n"
    "    vector_rank (int | None): On a hit of `ask_hybrid()`, its 1-based place in the vector\n"
    "        ranking that was fused, None when it was not in it. None on hits of other asks.\n"
    "    keyword_rank (int | None): Likewise in the keyword ranking.\n"
    "\n"
    "Every ask returns hits: ask_embedding, ask_in_namespace, ask_text and ask_hybrid.\n"
    "Hits compare equal when their id, score and ranks are equal; equal hits hash alike.\n";

PyType_Slot hit_slots[] = {
    {Py_tp_doc, const_cast<char*>(kHitDoc)},
    {Py_tp_new, reinterpret_cast<void*>(hit_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<HitObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(hit_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(hit_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(hit_hash)},
    {Py_tp_getset, hit_getset},
    {0, nullptr},
};

// The flags leave out Py_TPFLAGS_BASETYPE, so Python code cannot subclass Hit.
PyType_Spec hit_spec = {
    "tessaradb.Hit", sizeof(HitObject), 0, Py_TPFLAGS_DEFAULT, hit_slots,
};

}  // namespace

// Builds Hit as a heap type associated with module.
PyObject* create_hit_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &hit_spec, nullptr);
}

// Builds a hit from native results without parsing or checks. Callers pass 0 for a rank that is
// None, the same encoding to_rank produces.
PyObject* new_hit(const ModuleState& state, std::uint64_t id, float score,
                  std::uint64_t vector_rank, std::uint64_t keyword_rank) {
  HitObject* hit = alloc_object<HitObject>(state.hit_type);
  if (hit == nullptr) return nullptr;
  hit->id = id;
  hit->score = score;
  hit->vector_rank = vector_rank;
  hit->keyword_rank = keyword_rank;
  return reinterpret_cast<PyObject*>(hit);
}

}  // namespace tessaradb::python
