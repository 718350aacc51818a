#pragma once

// The instance layout of the Python class TessaraDB and the helpers its methods share. The
// methods live in database.cpp (the original calls, open and the type), database_memory.cpp
// (keys, updates in place, stored vectors, edge removal and incoming edges),
// database_bulk.cpp (the bulk calls), database_ask.cpp (the asks by vector, keywords or both)
// and database_listing.cpp (scans, counts, namespaces and deletes by filter).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "facade/tessaradb.hpp"
#include "lib/module_state.hpp"

namespace tessaradb::python {

struct DatabaseObject {
  PyObject_HEAD
  std::unique_ptr<TessaraDB> db;
  std::uint64_t dimension;

  void construct_members() noexcept {
    new (&db) std::unique_ptr<TessaraDB>();
    dimension = 0;
  }
  void destroy_members() noexcept { db.~unique_ptr<TessaraDB>(); }
};

inline DatabaseObject* as_database(PyObject* self) {
  return reinterpret_cast<DatabaseObject*>(self);
}

// The one check of an embedding's length against the handle's dimension, before any facade call:
// TessaraDBError "embedding dimension mismatch: expected {}, got {}".
bool check_embedding_length(DatabaseObject* self, const std::vector<float>& embedding);

// Parses the single id argument of get / delete_memory / get_neighbors and the like.
bool parse_id(const char* function, const char* name, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames, MemoryId& out);

// A new list of (int, str) tuples, one per (id, label) pair.
PyObject* to_edge_list(const std::vector<std::pair<MemoryId, std::string>>& edges);

// A new Memory object holding a copy of `memory`'s fields (its embedding is not carried).
PyObject* to_memory_object(const ModuleState& state, Memory memory);

// The methods of database_memory.cpp, in the signature of METH_FASTCALL | METH_KEYWORDS.
PyObject* database_upsert_embedding(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* database_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* database_get_by_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* database_get_embedding(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* database_disconnect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* database_get_incoming(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);

// Docstrings of those methods, each starting with its text signature.
extern const char* const kUpsertEmbeddingDoc;
extern const char* const kUpdateDoc;
extern const char* const kGetByKeyDoc;
extern const char* const kGetEmbeddingDoc;
extern const char* const kDisconnectDoc;
extern const char* const kGetIncomingDoc;

// ---- the asks (database_ask.cpp) ----
PyObject* database_ask_embedding(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* database_ask_in_namespace(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* database_ask_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* database_ask_hybrid(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
extern const char* const kAskEmbeddingDoc;
extern const char* const kAskInNamespaceDoc;
extern const char* const kAskTextDoc;
extern const char* const kAskHybridDoc;

// The `namespace` keyword of the listing calls and the keyword asks: None (or not passed,
// nullptr) for every namespace, which leaves `out` as it is.
bool to_optional_namespace(PyObject* value, std::optional<std::string>& out);

// ---- the bulk calls (database_bulk.cpp) ----
PyObject* database_remember_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* database_upsert_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* database_get_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* database_delete_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
extern const char* const kRememberManyDoc;
extern const char* const kUpsertManyDoc;
extern const char* const kGetManyDoc;
extern const char* const kDeleteManyDoc;
// ---- end of the bulk calls ----
// ---- listing and the filter language (database_listing.cpp) ----
PyObject* database_scan(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* database_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* database_namespaces(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
extern const char* const kScanDoc;
extern const char* const kCountDoc;
PyObject* database_delete_where(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* database_drop_namespace(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
extern const char* const kNamespacesDoc;
extern const char* const kDeleteWhereDoc;
extern const char* const kDropNamespaceDoc;
// ---- end of listing ----

// Conversions of the keyword arguments remember_embedding and upsert_embedding share: an
// importance (a finite number narrowed to 32-bit float; NaN and infinities raise ValueError
// naming the argument) and a key (a non-empty str).
bool to_importance(PyObject* value, float& out);
bool to_key(PyObject* value, const char* name, std::string& out);

}  // namespace tessaradb::python
