// The Python class Hit: one scored query hit, the only result class Python code may construct.

#include <cstdint>

#include "lib/arguments.hpp"
#include "lib/conversions.hpp"
#include "lib/guarded.hpp"
#include "lib/py_ref.hpp"
#include "lib/result_types.hpp"

namespace tessaradb::python {
namespace {

struct HitObject {
  PyObject_HEAD
  std::uint64_t id;
  float score;

  void construct_members() noexcept {
    id = 0;
    score = 0.0f;
  }
  void destroy_members() noexcept {}
};

HitObject* as_hit(PyObject* self) { return reinterpret_cast<HitObject*>(self); }

PyObject* hit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kParams[] = {{"id"}, {"score"}};
    PyObject* values[2];
    if (!parse_arguments("Hit.__new__()", kParams, args, kwargs, values)) return nullptr;
    std::uint64_t id = 0;
    float score = 0.0f;
    if (!to_u64(values[0], "id", id) || !to_f32(values[1], "score", score)) return nullptr;
    HitObject* hit = alloc_object<HitObject>(reinterpret_cast<PyObject*>(type));
    if (hit == nullptr) return nullptr;
    hit->id = id;
    hit->score = score;
    return reinterpret_cast<PyObject*>(hit);
  });
}

PyObject* hit_get_id(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_hit(self)->id); }

PyObject* hit_get_score(PyObject* self, void*) {
  return PyFloat_FromDouble(static_cast<double>(as_hit(self)->score));
}

PyObject* hit_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    char* score = PyOS_double_to_string(static_cast<double>(as_hit(self)->score), 'f', 4, 0,
                                        nullptr);
    if (score == nullptr) return PyErr_NoMemory();
    PyObject* text = PyUnicode_FromFormat("Hit(id=%llu, score=%s)",
                                          static_cast<unsigned long long>(as_hit(self)->id), score);
    PyMem_Free(score);
    return text;
  });
}

// Hits are values: equal when both id and score are (a NaN score equals nothing), hashed to
// match.
PyObject* hit_richcompare(PyObject* self, PyObject* other, int op) {
  if (Py_TYPE(other) != Py_TYPE(self) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const bool equal =
      as_hit(self)->id == as_hit(other)->id && as_hit(self)->score == as_hit(other)->score;
  return PyBool_FromLong(equal == (op == Py_EQ));
}

Py_hash_t hit_hash(PyObject* self) {
  PyRef pair{Py_BuildValue("(Kd)", static_cast<unsigned long long>(as_hit(self)->id),
                           static_cast<double>(as_hit(self)->score))};
  if (!pair) return -1;
  return PyObject_Hash(pair.get());
}

PyGetSetDef hit_getset[] = {
    {"id", hit_get_id, nullptr, "Memory identifier.", nullptr},
    {"score", hit_get_score, nullptr, "Relevance score (higher is better).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kHitDoc[] =
    "Hit(id, score)\n--\n\n"
    "A scored query hit. Returned by `TessaraDB.ask_embedding()`.\n"
    "\n"
    "Attributes:\n"
    "    id (int): Memory identifier.\n"
    "    score (float): Relevance score (higher is better).\n"
    "\n"
    "Hits compare equal when their id and score are equal, and hash alike then.\n";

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

PyType_Spec hit_spec = {
    "tessaradb.Hit", sizeof(HitObject), 0, Py_TPFLAGS_DEFAULT, hit_slots,
};

}  // namespace

PyObject* create_hit_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &hit_spec, nullptr);
}

PyObject* new_hit(const ModuleState& state, std::uint64_t id, float score) {
  HitObject* hit = alloc_object<HitObject>(state.hit_type);
  if (hit == nullptr) return nullptr;
  hit->id = id;
  hit->score = score;
  return reinterpret_cast<PyObject*>(hit);
}

}  // namespace tessaradb::python
