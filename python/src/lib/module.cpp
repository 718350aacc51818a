// The extension module _tessaradb: the module state, initialisation, and the pieces every type
// shares (exception classes, the refusing constructor).

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "facade/tessaradb.hpp"
#include "lib/config.hpp"
#include "lib/database.hpp"
#include "lib/float_text.hpp"
#include "lib/guarded.hpp"
#include "lib/logging_bridge.hpp"
#include "lib/module_state.hpp"
#include "lib/py_ref.hpp"
#include "lib/result_types.hpp"

namespace tessaradb::python {
namespace {

PyObject* flush_all_function(PyObject* module, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (!flush_all_databases(state_of_module(module))) return nullptr;
    Py_RETURN_NONE;
  });
}

// The vector length of the database in a directory, read from its first stored record without
// opening it, or None: the command line's probe before an open (which still checks it).
PyObject* stored_dimension_function(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    std::filesystem::path path;
    if (!to_path(arg, "path", path)) return nullptr;
    std::optional<std::size_t> found;
    {
      GilRelease unlocked;
      found = TessaraDB::stored_dimension(path);
    }
    if (!found) Py_RETURN_NONE;
    return PyLong_FromSize_t(*found);
  });
}

PyMethodDef module_methods[] = {
    {"chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chunk_function)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_flush_all", flush_all_function, METH_NOARGS,
     "_flush_all($module, /)\n--\n\n"
     "Flush every database opened by this process that is still open. The tessaradb package\n"
     "runs it at interpreter exit. Raises the first failure after trying every database."},
    {"_float32_text", float32_text_function, METH_O, nullptr},
    {"_parse_float32_text", parse_float32_text_function, METH_O, nullptr},
    {"_stored_dimension", stored_dimension_function, METH_O,
     "_stored_dimension($module, path, /)\n--\n\n"
     "The vector length of the database in `path`, read from its first stored record without\n"
     "opening it (nothing is locked, created or changed), or None when no record holds one."},
    {nullptr, nullptr, 0, nullptr},
};

// Binds `name` in the module to `object` (borrowed; may be nullptr after a failed creation).
bool add_object(PyObject* module, const char* name, PyObject* object) {
  if (object == nullptr) return false;
  Py_INCREF(object);
  if (PyModule_AddObject(module, name, object) == 0) return true;  // steals on success only
  Py_DECREF(object);
  return false;
}

// Keeps `object` (a new reference, or nullptr after a failed creation) in the module state's
// `slot` and binds it to `name` in the module.
bool add_owned(PyObject* module, const char* name, PyObject* object, PyObject*& slot) {
  if (object == nullptr) return false;
  Py_XSETREF(slot, object);
  return add_object(module, name, object);
}

// The function's `self` is the module, so the function finds the module's state.
bool add_function(PyObject* module, PyMethodDef& method) {
  PyRef module_name{PyModule_GetNameObject(module)};
  if (!module_name) return false;
  PyRef function{PyCFunction_NewEx(&method, module, module_name.get())};
  return function && add_object(module, method.ml_name, function.get());
}

// The exec slot: fills a new module's state and binds its names, in the order `dir` shows them.
int exec_module(PyObject* module) {
  return guarded<int>(-1, [&]() -> int {
    module_methods[0].ml_doc = kChunkDoc;
    module_methods[2].ml_doc = kFloat32TextDoc;
    module_methods[3].ml_doc = kParseFloat32TextDoc;
    ModuleState& state = state_of_module(module);
    state.open_handles = new std::unordered_set<PyObject*>();
    const bool added =
        add_owned(module, "TessaraDB", create_database_type(module), state.database_type) &&
        add_owned(module, "Hit", create_hit_type(module), state.hit_type) &&
        add_owned(module, "Memory", create_memory_type(module), state.memory_type) &&
        add_owned(module, "Stats", create_stats_type(module), state.stats_type) &&
        add_owned(module, "ChunkResult", create_chunk_result_type(module),
                  state.chunk_result_type) &&
        add_owned(module, "VerifyReport", create_verify_report_type(module),
                  state.verify_report_type) &&
        add_function(module, module_methods[0]) &&
        add_owned(module, "TessaraDBError",
                  PyErr_NewException("tessaradb.TessaraDBError", PyExc_Exception, nullptr),
                  state.error) &&
        add_owned(module, "TessaraDBNotFoundError",
                  PyErr_NewException("tessaradb.TessaraDBNotFoundError", state.error, nullptr),
                  state.not_found_error) &&
        add_owned(module, "TessaraDBConfigError",
                  PyErr_NewException("tessaradb.TessaraDBConfigError", state.error, nullptr),
                  state.config_error) &&
        add_owned(module, "TessaraDBIOError",
                  PyErr_NewException("tessaradb.TessaraDBIOError", state.error, nullptr),
                  state.io_error) &&
        add_owned(module, "TessaraDBDuplicateKeyError",
                  PyErr_NewException("tessaradb.TessaraDBDuplicateKeyError", state.error, nullptr),
                  state.duplicate_key_error) &&
        add_owned(module, "TessaraDBCorruptionError",
                  PyErr_NewException("tessaradb.TessaraDBCorruptionError", state.error, nullptr),
                  state.corruption_error) &&
        add_function(module, module_methods[1]) &&
        add_function(module, module_methods[2]) && add_function(module, module_methods[3]) &&
        add_function(module, module_methods[4]) &&
        PyModule_AddStringConstant(module, "__version__", TESSARADB_VERSION) == 0 &&
        install_log_bridge();
    return added ? 0 : -1;
  });
}

// The state's references, for the cycle collector: each type refers back to the module.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
  ModuleState& state = state_of_module(module);
  for (PyObject* object : {state.database_type, state.hit_type, state.memory_type,
                           state.stats_type, state.chunk_result_type, state.verify_report_type,
                           state.error,
                           state.not_found_error, state.config_error, state.io_error,
                           state.duplicate_key_error, state.corruption_error}) {
    Py_VISIT(object);
  }
  return 0;
}

int clear_module(PyObject* module) {
  ModuleState& state = state_of_module(module);
  for (PyObject** slot : {&state.database_type, &state.hit_type, &state.memory_type,
                          &state.stats_type, &state.chunk_result_type,
                          &state.verify_report_type, &state.error,
                          &state.not_found_error, &state.config_error, &state.io_error,
                          &state.duplicate_key_error, &state.corruption_error}) {
    Py_CLEAR(*slot);
  }
  return 0;
}

// Runs once no instance of the module's types is left (each holds its type, which holds the
// module), so no handle can still be in `open_handles`.
void free_module(void* module) {
  clear_module(static_cast<PyObject*>(module));
  ModuleState& state = state_of_module(static_cast<PyObject*>(module));
  delete state.open_handles;
  state.open_handles = nullptr;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tessaradb",
    "TessaraDB \xe2\x80\x94 embedded vector + graph memory for AI agents.",
    sizeof(ModuleState),
    nullptr,  // the functions are added by exec_module, in registration order
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

ModuleState& state_of_module(PyObject* module) {
  // The state is zero-filled when the module object is created, which is a valid empty state.
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

ModuleState& state_of_type(PyTypeObject* type) {
  return *static_cast<ModuleState*>(PyType_GetModuleState(type));
}

void raise_message(PyObject* exception_class, const char* message) {
  PyRef text{PyUnicode_FromString(message)};
  if (text) PyErr_SetObject(exception_class, text.get());
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  const char* dot = std::strrchr(type->tp_name, '.');
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s",
               dot != nullptr ? dot + 1 : type->tp_name);
  return nullptr;
}

}  // namespace tessaradb::python

PyMODINIT_FUNC PyInit__tessaradb(void) {
  return PyModuleDef_Init(&tessaradb::python::module_def);
}
