#pragma once

// map_tessaradb_err: raises the Python exception for a facade error.
//
//   MemoryNotFound(id)                   TessaraDBNotFoundError  "Memory ID <id> not found"
//   KeyNotFound(namespace, key)          TessaraDBNotFoundError  "Key '<key>' not found in
//                                                                 namespace '<namespace>'"
//   Io                                   TessaraDBIOError        the I/O error's own text
//   Store wrapping the vector index's
//     DimensionMismatch(expected, got)   TessaraDBConfigError    "Dimension mismatch: expected
//                                                                 <expected>, got <got>"
//   Store wrapping the state machine's
//     DuplicateKey(namespace, key, id)   TessaraDBDuplicateKeyError  "key '<key>' already names
//                                                                 memory <id> in namespace
//                                                                 '<namespace>'"
//   any other Store error                TessaraDBError          the store error's text, without
//                                                                 the "Store error: " prefix
//   StateMachine                         TessaraDBError          "State machine error: <text>"
//   Closed                               TessaraDBError          "Database is closed"
//   InvalidConfig                        TessaraDBConfigError    its text, e.g. "index_mode m
//                                                                 must be between 2 and 256, not 0"
//   ConfigMismatch                       TessaraDBConfigError    "database directory <path> is
//                                                                 already open in this process
//                                                                 with <option>=<value>, not ..."

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "facade/tessaradb.hpp"
#include "lib/module_state.hpp"

namespace tessaradb::python {

// Sets the exception (a class of `state`'s module) and returns nullptr, so entry points can
// `return map_tessaradb_err(state, e);`.
std::nullptr_t map_tessaradb_err(const ModuleState& state, const TessaraDBError& error);

}  // namespace tessaradb::python
