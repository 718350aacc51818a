#pragma once

// The configuration TessaraDB.open() takes: the directory path, the dimension, the sync policy,
// the index mode and the capacity limit, converted from Python values into a TessaraDBConfig.
//
// Each function returns false with a Python exception set when a value does not convert:
// TypeError/OverflowError naming the argument for a value of the wrong type or range,
// ValueError "embedded null byte" for a path holding a NUL, TessaraDBConfigError for a value of
// the right type that names no known setting.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <filesystem>
#include <string>

#include "facade/tessaradb.hpp"
#include "lib/module_state.hpp"

namespace tessaradb::python {

// Raises TessaraDBConfigError with `text`. Always returns false.
bool raise_config_error(const ModuleState& state, const std::string& text);

// A file-system path: a str, or an os.PathLike giving a str. Encoded with the file-system
// encoding, so names that are not valid UTF-8 reach the disk unchanged.
bool to_path(PyObject* value, const char* name, std::filesystem::path& out);

// The values of open()'s parameters (path, dimension, sync, index_mode, max_entries), in that
// order, as the directory and its configuration. Checks run in this order, so the first mistake
// is the one reported: the path, the dimension as an unsigned integer, sync as a str,
// max_entries (None or an unsigned integer), a dimension of 0 ("dimension must be > 0"), the
// sync policy's name, the index mode.
//
//   sync        "strict", "batch" or "async" in any case; Batch and Async take the store's
//               default parameters. Anything else: "unknown sync policy '<lowered>'. Valid
//               values: 'strict', 'async', 'batch'".
//   index_mode  "exact" or "hnsw" in any case ("unknown index_mode '<lowered>'. Valid: 'exact',
//               'hnsw'"), or a dict with str keys: "type" ("hnsw" when absent or not a str) and
//               for HNSW the optional "m", "ef_construction", "ef_search", each falling back to
//               its default when it is not an unsigned integer. Any other shape: "index_mode
//               must be a string ('exact'/'hnsw') or dict with 'type' key". Everything the dict
//               holds that is not used (a "type" that is not a str, a value that falls back, a
//               key that is no setting or not one of the chosen mode) is named in a WARNING on
//               the "tessaradb" logger. Values out of range (m of 0, a dimension beyond 65536)
//               are refused by the facade's open (TessaraDBConfig's bounds).
//
// sync, index_mode and max_entries may be absent (nullptr): strict, exact and None. The
// checkpoint policy is Disabled and there is no byte limit.
bool to_open_config(const ModuleState& state, PyObject* const values[5],
                    std::filesystem::path& path, TessaraDBConfig& config);

}  // namespace tessaradb::python
