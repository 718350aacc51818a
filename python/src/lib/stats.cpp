// The Python class Stats: database statistics as `TessaraDB.stats()` returns them.

#include <string>

#include "lib/guarded.hpp"
#include "lib/result_types.hpp"

namespace tessaradb::python {
namespace {

// Every field is an integer, so an instance owns nothing that needs destroying.
struct StatsObject {
  PyObject_HEAD
  StatsFields fields;

  // Assigning a value-initialised StatsFields zeroes every counter. Because all members are
  // integers, this assignment over raw storage is enough.
  void construct_members() noexcept { fields = StatsFields{}; }
  // Left empty on purpose: dealloc_object calls it, but integers need no destruction.
  void destroy_members() noexcept {}
};

const StatsFields& fields_of(PyObject* self) {
  return reinterpret_cast<StatsObject*>(self)->fields;
}

// One getter per member pointer. The 32-bit storage_version widens to an unsigned long long like
// the 64-bit counters.
template <auto Field>
PyObject* get_field(PyObject* self, void*) {
  // `.*Field` reads the member that the template argument points to.
  return PyLong_FromUnsignedLongLong(fields_of(self).*Field);
}

// Shows five fields; log_quarantines is readable only as an attribute. Example output:
// Stats(entries=3, indexed_embeddings=3, wal_length=0, vector_dimension=384, storage_version=1).
PyObject* stats_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const StatsFields& f = fields_of(self);
    const std::string text = "Stats(entries=" + std::to_string(f.entries) +
                             ", indexed_embeddings=" + std::to_string(f.indexed_embeddings) +
                             ", wal_length=" + std::to_string(f.wal_length) +
                             ", vector_dimension=" + std::to_string(f.vector_dimension) +
                             ", storage_version=" + std::to_string(f.storage_version) + ")";
    // The text holds only ASCII digits, letters and punctuation, so decoding it as UTF-8 cannot
    // fail.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// All six attributes are read-only; the all-null entry ends the table.
PyGetSetDef stats_getset[] = {
    {"entries", get_field<&StatsFields::entries>, nullptr, "Total number of stored memories.",
     nullptr},
    {"indexed_embeddings", get_field<&StatsFields::indexed_embeddings>, nullptr,
     "Number of indexed vector embeddings.", nullptr},
    {"wal_length", get_field<&StatsFields::wal_length>, nullptr,
     "Number of entries in the write-ahead log.", nullptr},
    {"vector_dimension", get_field<&StatsFields::vector_dimension>, nullptr,
     "Configured vector dimension.", nullptr},
    {"storage_version", get_field<&StatsFields::storage_version>, nullptr,
     "Storage format version (for forward compatibility).", nullptr},
    {"log_quarantines", get_field<&StatsFields::log_quarantines>, nullptr,
     "Number of quarantine files beside the log (bytes recovery cut at a damaged frame).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kStatsDoc[] =
    "Database statistics. Returned by `TessaraDB.stats()`.\n"
    "\n"
    "Attributes:\n"
    "    entries (int): Total number of stored memories.\n"
    "    indexed_embeddings (int): Number of indexed vector embeddings.\n"
    "    wal_length (int): Number of entries in the write-ahead log.\n"
    "    vector_dimension (int): Configured vector dimension.\n"
    "    storage_version (int): Storage format version (for forward compatibility).\n"
    "    log_quarantines (int): Number of quarantine files beside the log: each holds the bytes\n"
    "        recovery cut from the log at a damaged frame.\n";

// No Python constructor is offered; new_stats is the only way an instance is made.
PyType_Slot stats_slots[] = {
    {Py_tp_doc, const_cast<char*>(kStatsDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<StatsObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(stats_repr)},
    {Py_tp_getset, stats_getset},
    {0, nullptr},
};

// Not subclassable, so fields_of may cast any instance it receives.
PyType_Spec stats_spec = {
    "tessaradb.Stats", sizeof(StatsObject), 0, Py_TPFLAGS_DEFAULT, stats_slots,
};

}  // namespace

PyObject* create_stats_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &stats_spec, nullptr);
}

// Copies the caller's fields into a new instance, or returns nullptr with an exception set if
// allocation fails.
PyObject* new_stats(const ModuleState& state, const StatsFields& fields) {
  StatsObject* stats = alloc_object<StatsObject>(state.stats_type);
  if (stats == nullptr) return nullptr;
  stats->fields = fields;
  return reinterpret_cast<PyObject*>(stats);
}

}  // namespace tessaradb::python
