#pragma once

// ModuleState: strong references to every type object and exception class of one module object.
// The module uses multi-phase initialisation: each import (one per interpreter) builds a module
// object with a state of its own, filled by the module's exec slot and emptied by its clear and
// free slots. Code reaches it from the module (module functions get it as `self`) or from one of
// the module's own types (methods, tp_new, static methods), never through a global.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <unordered_set>

namespace tessaradb::python {

struct ModuleState {
  PyObject* database_type = nullptr;      // TessaraDB
  PyObject* hit_type = nullptr;           // Hit
  PyObject* memory_type = nullptr;        // Memory
  PyObject* stats_type = nullptr;         // Stats
  PyObject* chunk_result_type = nullptr;  // ChunkResult
  PyObject* verify_report_type = nullptr;  // VerifyReport
  PyObject* error = nullptr;              // TessaraDBError
  PyObject* not_found_error = nullptr;    // TessaraDBNotFoundError
  PyObject* config_error = nullptr;       // TessaraDBConfigError
  PyObject* io_error = nullptr;           // TessaraDBIOError
  PyObject* duplicate_key_error = nullptr;  // TessaraDBDuplicateKeyError
  PyObject* corruption_error = nullptr;     // TessaraDBCorruptionError
  // The TessaraDB handles of this module that are alive, for the exit-time flush (borrowed: a
  // handle removes itself when it is deallocated). Touched only while holding the interpreter
  // lock. Owned; deleted by the module's free slot.
  std::unordered_set<PyObject*>* open_handles = nullptr;
};

// The state of the module object `module` (one of ours).
ModuleState& state_of_module(PyObject* module);

// The state of the module that created `type`, one of the module's own heap types (they cannot
// be subclassed, so the type of one of our instances always qualifies).
ModuleState& state_of_type(PyTypeObject* type);

// The state of the module that created the type of `instance`.
inline ModuleState& state_of(PyObject* instance) { return state_of_type(Py_TYPE(instance)); }

// Raises `exception_class` with one argument, the message.
void raise_message(PyObject* exception_class, const char* message);

// The result type objects, one per file (TessaraDB's is in database.hpp), created for `module`;
// each returns a new reference or nullptr with an exception set.
PyObject* create_hit_type(PyObject* module);
PyObject* create_memory_type(PyObject* module);
PyObject* create_stats_type(PyObject* module);
PyObject* create_chunk_result_type(PyObject* module);
PyObject* create_verify_report_type(PyObject* module);

// The tp_new of the classes Python code cannot instantiate: raises TypeError
// "No constructor defined for <class name>".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// tp_dealloc of the plain result classes whose C++ members are destroyed by `destroy_members`.
template <typename Object>
void dealloc_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Object*>(self)->destroy_members();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// Allocates an instance of a heap type and default-constructs its C++ members (which must not
// throw), so that dealloc_object may always destroy them.
template <typename Object>
Object* alloc_object(PyObject* type) {
  auto* type_object = reinterpret_cast<PyTypeObject*>(type);
  PyObject* raw = type_object->tp_alloc(type_object, 0);
  if (raw == nullptr) return nullptr;
  auto* object = reinterpret_cast<Object*>(raw);
  object->construct_members();
  return object;
}

}  // namespace tessaradb::python
