#pragma once

// The Python class TessaraDB: one open database handle.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "lib/module_state.hpp"

namespace tessaradb::python {

// The type object, created for `module`; a new reference or nullptr with an exception set.
PyObject* create_database_type(PyObject* module);

// Sets `verify` on the TessaraDB type: a descriptor that reads as the handle's verify() on an
// instance and as verify(path) of a closed directory on the class. False with an exception set.
bool install_verify(PyObject* module, PyObject* database_type);

// Flushes every handle of `state`'s module that this process opened and that is still alive.
// Tries all of them; returns false with the first failure raised (as a TessaraDB exception)
// after the last one was tried.
bool flush_all_databases(const ModuleState& state);

}  // namespace tessaradb::python
