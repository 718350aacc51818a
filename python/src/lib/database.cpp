// The Python class TessaraDB: one open database. Each method converts its arguments while it
// holds the interpreter lock, makes one facade call (releasing the lock around the long ones:
// writes that reach the disk, queries, maintenance), and builds its result or exception once it
// holds the lock again.

#include "lib/database.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "facade/tessaradb.hpp"
#include "lib/arguments.hpp"
#include "lib/config.hpp"
#include "lib/conversions.hpp"
#include "lib/database_object.hpp"
#include "lib/error_mapping.hpp"
#include "lib/filter_conversion.hpp"
#include "lib/guarded.hpp"
#include "lib/logging_bridge.hpp"
#include "lib/module_state.hpp"
#include "lib/py_ref.hpp"
#include "lib/result_types.hpp"

namespace tessaradb::python {
namespace {

// Drops a facade database without holding the interpreter lock: its destructor joins threads
// and writes to disk.
void close_database(std::unique_ptr<TessaraDB> db) {
  // A null pointer owns nothing, so the lock is never released for it.
  if (!db) return;
  {
    GilRelease unlocked;
    // The reset happens inside the scope so the lock is held again before any Python API call
    // below.
    db.reset();
  }
  // Notices queued while the lock was released are emitted now that it is held again.
  emit_queued_notices();
}

// ---- open ----------------------------------------------------------------------------------

// `type` is the TessaraDB class (see open_method).
PyObject* database_open(PyObject* type, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // sync='strict', index_mode='exact' and max_entries=None when not given.
    static constexpr Param kParams[] = {{"path"},
                                        {"dimension"},
                                        {"sync", ParamKind::PositionalOrKeyword, false},
                                        {"index_mode", ParamKind::PositionalOrKeyword, false},
                                        {"max_entries", ParamKind::PositionalOrKeyword, false}};
    // parse_arguments fills these slots in kParams order: path, dimension, sync, index_mode,
    // max_entries.
    PyObject* values[5];
    if (!parse_arguments("TessaraDB.open()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    // open receives the class rather than an instance, so the module state is reached through the
    // type.
    const ModuleState& state = state_of_type(reinterpret_cast<PyTypeObject*>(type));
    std::filesystem::path path;
    TessaraDBConfig config;
    if (!to_open_config(state, values, path, config)) return nullptr;

    // The immediately invoked lambda bounds the GilRelease, so the lock is held again before
    // `opened` is examined.
    auto opened = [&] {
      GilRelease unlocked;  // an open recovers files and may build an index
      return TessaraDB::open_with_config(path, config);
    }();
    // Emitted on success and failure alike, before any exception is raised.
    emit_queued_notices();
    if (!opened) {
      // Stored embeddings of another length: the database's own dimension is the one the index
      // refused. This is the only dimension check at open: the index is built with the
      // requested dimension, so an open that succeeds holds no embedding of another length.
      const auto mismatch = opened.error().dimension_mismatch();
      // Only a mismatch whose expected value is the requested dimension gets this message: with
      // 384-float embeddings stored and dimension=128 requested, the text reads "database has
      // dimension=384, but open() was called with dimension=128".
      if (mismatch && mismatch->expected == config.dimension) {
        raise_config_error(state, "dimension mismatch: database has dimension=" +
                                      std::to_string(mismatch->actual) +
                                      ", but open() was called with dimension=" +
                                      std::to_string(config.dimension));
        return nullptr;
      }
      // Every other open error goes through the shared mapping to exception classes.
      return map_tessaradb_err(state, opened.error());
    }
    std::unique_ptr<TessaraDB> db = std::move(*opened);
    DatabaseObject* self = alloc_object<DatabaseObject>(state.database_type);
    if (self == nullptr) {
      // When the Python object cannot be allocated, the open database is closed again without the
      // lock before returning.
      close_database(std::move(db));
      return nullptr;
    }
    self->db = std::move(db);
    // The dimension is kept on the object, so check_embedding_length and repr read it without a
    // facade call.
    self->dimension = config.dimension;
    // Registered so flush_all_databases can find the handle; database_dealloc removes it.
    state.open_handles->insert(reinterpret_cast<PyObject*>(self));
    return reinterpret_cast<PyObject*>(self);
  });
}

// ---- writes and queries ----------------------------------------------------------------------

PyObject* database_remember_embedding(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kParams[] = {
        {"embedding"},
        {"metadata", ParamKind::KeywordOnly, false},
        {"namespace", ParamKind::KeywordOnly, false},
        {"content", ParamKind::KeywordOnly, false},
        {"importance", ParamKind::KeywordOnly, false},
        {"created_at", ParamKind::KeywordOnly, false},
        {"key", ParamKind::KeywordOnly, false},
    };
    // Slots in kParams order: embedding, metadata, namespace, content, importance, created_at,
    // key.
    PyObject* values[7];
    if (!parse_arguments("TessaraDB.remember_embedding()", kParams, args, nargs, kwnames,
                         values)) {
      return nullptr;
    }
    DatabaseObject* self = as_database(py_self);
    std::vector<float> embedding;
    std::optional<Metadata> metadata;
    std::string namespace_name = "default", content;
    RememberOptions options;
    std::uint64_t created_at = 0;
    std::string key;
    // Passing None for created_at or key counts as not passing it.
    const bool has_created_at = values[5] != nullptr && values[5] != Py_None;
    const bool has_key = values[6] != nullptr && values[6] != Py_None;
    // The conversions run left to right and stop at the first failure, so the error names the
    // earliest bad argument; the length check runs last. namespace=None or content=None are not
    // skipped and raise TypeError from the conversion.
    if (!to_embedding(values[0], "embedding", embedding) ||
        !to_optional_metadata(values[1], "metadata", metadata) ||
        (values[2] != nullptr && !to_string(values[2], "namespace", namespace_name)) ||
        (values[3] != nullptr && !to_content(values[3], "content", content)) ||
        (values[4] != nullptr && !to_importance(values[4], options.importance)) ||
        (has_created_at && !to_u64(values[5], "created_at", created_at)) ||
        (has_key && !to_key(values[6], "key", key)) || !check_embedding_length(self, embedding)) {
      return nullptr;
    }
    // Fields are set only when given, so the facade's own defaults apply otherwise.
    if (has_created_at) options.created_at = created_at;
    if (has_key) options.key = std::move(key);
    // Every converted value is moved into the facade call and is not used afterwards.
    auto id = [&] {
      GilRelease unlocked;
      return self->db->remember(std::move(namespace_name), std::move(content),
                                std::move(embedding), std::move(metadata), std::move(options));
    }();
    if (!id) return map_tessaradb_err(state_of(py_self), id.error());
    return PyLong_FromUnsignedLongLong(id->value);
  });
}

PyObject* database_get(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    MemoryId id;
    if (!parse_id("TessaraDB.get()", "mid", args, nargs, kwnames, id)) return nullptr;
    // get runs with the interpreter lock held.
    auto memory = as_database(py_self)->db->get_memory(id);
    if (!memory) return map_tessaradb_err(state_of(py_self), memory.error());
    // The Memory is moved into the Python result object.
    return to_memory_object(state_of(py_self), std::move(*memory));
  });
}

PyObject* database_delete_memory(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    DatabaseObject* self = as_database(py_self);
    MemoryId id;
    if (!parse_id("TessaraDB.delete_memory()", "mid", args, nargs, kwnames, id)) return nullptr;
    auto deleted = [&] {
      GilRelease unlocked;
      return self->db->delete_memory(id);
    }();
    if (!deleted) return map_tessaradb_err(state_of(py_self), deleted.error());
    Py_RETURN_NONE;
  });
}

PyObject* database_connect(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kParams[] = {{"from_id"}, {"to_id"}, {"relation"}};
    PyObject* values[3];
    if (!parse_arguments("TessaraDB.connect()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    DatabaseObject* self = as_database(py_self);
    std::uint64_t from = 0, to = 0;
    std::string relation;
    if (!to_u64(values[0], "from_id", from) || !to_u64(values[1], "to_id", to) ||
        !to_string(values[2], "relation", relation)) {
      return nullptr;
    }
    auto connected = [&] {
      GilRelease unlocked;  // under strict sync the edge is synced before this returns
      return self->db->connect(MemoryId{from}, MemoryId{to}, std::move(relation));
    }();
    if (!connected) return map_tessaradb_err(state_of(py_self), connected.error());
    Py_RETURN_NONE;
  });
}

PyObject* database_get_neighbors(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    MemoryId id;
    if (!parse_id("TessaraDB.get_neighbors()", "id", args, nargs, kwnames, id)) return nullptr;
    // get_neighbors runs with the interpreter lock held.
    auto neighbors = as_database(py_self)->db->get_neighbors(id);
    if (!neighbors) return map_tessaradb_err(state_of(py_self), neighbors.error());
    return to_edge_list(*neighbors);
  });
}

// ---- maintenance -----------------------------------------------------------------------------

// compact / flush / checkpoint: no arguments, one facade call without the interpreter lock.
template <Result<void, TessaraDBError> (TessaraDB::*Operation)()>
PyObject* maintenance(const char* function, PyObject* py_self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    if (!parse_no_arguments(function, args, nargs, kwnames)) return nullptr;
    DatabaseObject* self = as_database(py_self);
    auto done = [&] {
      GilRelease unlocked;
      // Calls the member function named by the template argument; each of compact, flush and
      // checkpoint gets its own instantiation.
      return ((*self->db).*Operation)();
    }();
    if (!done) return map_tessaradb_err(state_of(py_self), done.error());
    Py_RETURN_NONE;
  });
}

PyObject* database_compact(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return maintenance<&TessaraDB::compact>("TessaraDB.compact()", self, args, nargs, kwnames);
}
PyObject* database_flush(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return maintenance<&TessaraDB::flush>("TessaraDB.flush()", self, args, nargs, kwnames);
}
PyObject* database_checkpoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return maintenance<&TessaraDB::checkpoint>("TessaraDB.checkpoint()", self, args, nargs,
                                             kwnames);
}

PyObject* database_backup(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kParams[] = {{"dest"}};
    // Zero-initialised, so the slot is null if parsing leaves it unset.
    PyObject* values[1] = {};
    if (!parse_arguments("TessaraDB.backup()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    std::filesystem::path destination;
    if (!to_path(values[0], "dest", destination)) return nullptr;
    DatabaseObject* self = as_database(py_self);
    auto copied = [&] {
      GilRelease unlocked;
      return self->db->backup(destination);
    }();
    if (!copied) return map_tessaradb_err(state_of(py_self), copied.error());
    // The facade's result is the number of bytes copied.
    return PyLong_FromUnsignedLongLong(*copied);
  });
}

// ---- statistics and protocols ----------------------------------------------------------------

PyObject* database_stats(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    if (!parse_no_arguments("TessaraDB.stats()", args, nargs, kwnames)) return nullptr;
    // stats runs with the interpreter lock held.
    const auto stats = as_database(py_self)->db->stats();
    if (!stats) return map_tessaradb_err(state_of(py_self), stats.error());
    return new_stats(state_of(py_self),
                     StatsFields{stats->entries, stats->indexed_embeddings, stats->wal_length,
                                 stats->vector_dimension, stats->storage_version});
  });
}

PyObject* database_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    if (!parse_no_arguments("TessaraDB.__enter__()", args, nargs, kwnames)) return nullptr;
    // The new reference returned is what `with TessaraDB.open(...) as db` binds to `db`.
    Py_INCREF(self);
    return self;
  });
}

// Closes the handle without the interpreter lock (the last handle on a store waits for its
// threads and writes files). Returns false with the exception set when the flush failed.
bool close_handle(PyObject* py_self) {
  TessaraDB& db = *as_database(py_self)->db;
  auto closed = [&] {
    GilRelease unlocked;
    return db.close();
  }();
  // Notices are emitted whether or not the close succeeded.
  emit_queued_notices();
  if (closed) return true;
  // Only the exception this sets matters; the mapping's return value is not needed.
  map_tessaradb_err(state_of(py_self), closed.error());
  return false;
}

PyObject* database_close(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    if (!parse_no_arguments("TessaraDB.close()", args, nargs, kwnames)) return nullptr;
    if (!close_handle(py_self)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* database_exit(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kParams[] = {{"_exc_type"}, {"_exc_value"}, {"_traceback"}};
    PyObject* values[3];
    if (!parse_arguments("TessaraDB.__exit__()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    // Leaving the block closes the handle. A failed flush is raised only when the block itself
    // did not raise: the block's exception is the one the caller needs to see.
    if (!close_handle(py_self) && values[0] != Py_None) PyErr_Clear();
    // The only exception that can still be pending here is the one from close_handle.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_FALSE;  // exceptions of the block are never swallowed
  });
}

PyObject* database_repr(PyObject* py_self) {
  return guarded([&]() -> PyObject* {
    DatabaseObject* self = as_database(py_self);
    // A failed counts() call is read as a closed handle, and repr still returns a string rather
    // than raising.
    const auto counts = self->db->counts();
    const std::string dimension = "dimension=" + std::to_string(self->dimension);
    if (!counts) return to_py_str("TessaraDB(closed, " + dimension + ")");
    const std::string text = "TessaraDB(entries=" + std::to_string(counts->entries) + ", " +
                             dimension + ", indexed=" + std::to_string(counts->indexed_embeddings) +
                             ")";
    // For example, "TessaraDB(entries=3, dimension=128, indexed=3)".
    return to_py_str(text);
  });
}

Py_ssize_t database_length(PyObject* py_self) {
  // -1 is the length slot's failure value, given with an exception set.
  return guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    const auto counts = as_database(py_self)->db->counts();
    if (!counts) {
      map_tessaradb_err(state_of(py_self), counts.error());
      return -1;
    }
    const std::uint64_t entries = counts->entries;
    // Counts above PY_SSIZE_T_MAX cannot be returned from the length slot, so they raise
    // OverflowError instead of wrapping to a negative length.
    if (entries > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_SetString(PyExc_OverflowError, "entries count does not fit in a Py_ssize_t");
      return -1;
    }
    return static_cast<Py_ssize_t>(entries);
  });
}

void database_dealloc(PyObject* py_self) {
  // Removed from the registry before closing, so flush_all_databases no longer finds a handle that
  // is being destroyed.
  state_of(py_self).open_handles->erase(py_self);
  // In a forked child the facade leaves the parent's store alone (see ~TessaraDB).
  close_database(std::move(as_database(py_self)->db));
  dealloc_object<DatabaseObject>(py_self);
}

// ---- the type ------------------------------------------------------------------------------

template <typename Function>
PyCFunction as_method(Function function) {
  // The cast through a generic function pointer turns the fast-call signature into the PyCFunction
  // type the table needs; CPython calls it back with the signature the flags declare.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Every method uses the vectorcall convention: an argument array, its count and a tuple of keyword
// names.
constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

// TessaraDB.open, a static method. CPython calls a METH_STATIC function without the class, but
// open needs the class to reach its module's state; so the type holds instead a staticmethod
// around this function bound to the class (see create_database_type).
PyMethodDef open_method = {"open", as_method(database_open), kFastKeywords,
     "open(path, *, dimension, sync='strict', index_mode='exact', max_entries=None)\n--\n\n"
     "Open or create a TessaraDB database.\n"
     "\n"
     "Args:\n"
     "    path: Directory path for the database files.\n"
     "    dimension: Vector embedding dimension (required, 1 to 65536).\n"
     "    sync: Durability policy: \"strict\" (sync every write, the default), \"batch\" or\n"
     "        \"async\".\n"
     "    index_mode: \"exact\" (the default), \"hnsw\", or a dict such as {\"type\": \"hnsw\",\n"
     "        \"m\": 16, \"ef_construction\": 200, \"ef_search\": 50}.\n"
     "    max_entries: Largest number of memories kept (the oldest are evicted), or None (the\n"
     "        default).\n"
     "\n"
     "Returns:\n"
     "    A TessaraDB handle.\n"
     "\n"
     "A directory already open in this process gives a handle on the same store; opening it\n"
     "with another configuration raises TessaraDBConfigError.\n"
     "\n"
     "Raises:\n"
     "    TessaraDBError: If the database cannot be opened or the dimension mismatches an\n"
     "        existing database.\n"
     "    TessaraDBIOError: If the operating system refuses (EACCES, EROFS, ENOSPC, EIO, ...) or\n"
     "        another process has the directory open.\n"};

// Each docstring begins with "name(signature)\n--\n\n", from which CPython builds
// __text_signature__; the table ends with an all-null sentinel.
PyMethodDef database_methods[] = {
    {"remember_embedding", as_method(database_remember_embedding), kFastKeywords,
     "remember_embedding(self, embedding, *, metadata=None, namespace='default', content='', "
     "importance=0.0, created_at=None, key=None)\n"
     "--\n\n"
     "Store a new memory with the given embedding vector.\n"
     "\n"
     "Args:\n"
     "    embedding: The vector; its length must match the configured dimension.\n"
     "    metadata: Optional dict of key-value pairs; values are str, int, float, bool or a list\n"
     "        of them, and come back with their types.\n"
     "    namespace: Namespace of the memory (default \"default\").\n"
     "    content: Optional text (stored as UTF-8 bytes) or bytes.\n"
     "    importance: Importance score (default 0.0); the least important of the oldest\n"
     "        memories are evicted first.\n"
     "    created_at: Creation time in whole Unix seconds (default: now), for imports.\n"
     "    key: Optional id of your own, unique within the namespace.\n"
     "\n"
     "Returns:\n"
     "    The assigned memory ID.\n"
     "\n"
     "Raises:\n"
     "    TessaraDBDuplicateKeyError: If another memory of the namespace holds the key.\n"},
    {"ask_embedding", as_method(database_ask_embedding), kFastKeywords, kAskEmbeddingDoc},
    {"ask_in_namespace", as_method(database_ask_in_namespace), kFastKeywords,
     kAskInNamespaceDoc},
    {"ask_text", as_method(database_ask_text), kFastKeywords, kAskTextDoc},
    {"ask_hybrid", as_method(database_ask_hybrid), kFastKeywords, kAskHybridDoc},
    {"get", as_method(database_get), kFastKeywords,
     "get(self, mid)\n--\n\nRetrieve a full memory by ID.\n"},
    {"delete_memory", as_method(database_delete_memory), kFastKeywords,
     "delete_memory(self, mid)\n--\n\nDelete a memory by ID.\n"
     "\n"
     "Raises:\n"
     "    TessaraDBNotFoundError: If no memory has the id.\n"},
    {"connect", as_method(database_connect), kFastKeywords,
     "connect(self, from_id, to_id, relation)\n--\n\nCreate an edge between two memories.\n"
     "\n"
     "Raises:\n"
     "    TessaraDBNotFoundError: If either memory does not exist.\n"},
    {"get_neighbors", as_method(database_get_neighbors), kFastKeywords,
     "get_neighbors(self, id)\n--\n\n"
     "Retrieve the outgoing graph connections from a specific memory.\n"
     "\n"
     "Returns:\n"
     "    A list of (target_id, relation_label) tuples.\n"
     "\n"
     "Raises:\n"
     "    TessaraDBNotFoundError: If no memory has the id.\n"},
    {"upsert_embedding", as_method(database_upsert_embedding), kFastKeywords,
     kUpsertEmbeddingDoc},
    {"update", as_method(database_update), kFastKeywords, kUpdateDoc},
    {"get_by_key", as_method(database_get_by_key), kFastKeywords, kGetByKeyDoc},
    {"get_embedding", as_method(database_get_embedding), kFastKeywords, kGetEmbeddingDoc},
    {"disconnect", as_method(database_disconnect), kFastKeywords, kDisconnectDoc},
    {"get_incoming", as_method(database_get_incoming), kFastKeywords, kGetIncomingDoc},
    // ---- the bulk calls ----
    {"remember_many", as_method(database_remember_many), kFastKeywords, kRememberManyDoc},
    {"upsert_many", as_method(database_upsert_many), kFastKeywords, kUpsertManyDoc},
    {"get_many", as_method(database_get_many), kFastKeywords, kGetManyDoc},
    {"delete_many", as_method(database_delete_many), kFastKeywords, kDeleteManyDoc},
    // ---- end of the bulk calls ----
    // ---- listing and the filter language (database_listing.cpp) ----
    {"scan", as_method(database_scan), kFastKeywords, kScanDoc},
    {"count", as_method(database_count), kFastKeywords, kCountDoc},
    {"namespaces", as_method(database_namespaces), kFastKeywords, kNamespacesDoc},
    {"delete_where", as_method(database_delete_where), kFastKeywords, kDeleteWhereDoc},
    {"drop_namespace", as_method(database_drop_namespace), kFastKeywords, kDropNamespaceDoc},
    // ---- end of listing ----
    {"compact", as_method(database_compact), kFastKeywords,
     "compact(self)\n--\n\nCompact on-disk segment storage (removes tombstoned entries).\n"},
    {"flush", as_method(database_flush), kFastKeywords,
     "flush(self)\n--\n\nFlush all pending WAL writes to disk.\n"},
    {"checkpoint", as_method(database_checkpoint), kFastKeywords,
     "checkpoint(self)\n--\n\nForce a checkpoint (snapshot state + truncate WAL).\n"},
    {"backup", as_method(database_backup), kFastKeywords,
     "backup(self, dest)\n--\n\n"
     "Copy the database into the new directory `dest` (missing or empty) while writes go on.\n"
     "The copy holds every write that returned before the call (and possibly later ones, as a\n"
     "prefix of the writes) and opens as a database of its own. Returns the bytes copied.\n"
     "Raises TessaraDBIOError when `dest` is a file or a non-empty directory.\n"},
    {"stats", as_method(database_stats), kFastKeywords,
     "stats(self)\n--\n\nGet database statistics.\n"},
    {"close", as_method(database_close), kFastKeywords,
     "close(self)\n--\n\n"
     "Close the handle: flush, and close the store when this was its last handle in the\n"
     "process (background threads stop, the directory lock is released). Calling it again\n"
     "does nothing; any other call on a closed handle raises TessaraDBError.\n"},
    {"__enter__", as_method(database_enter), kFastKeywords, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(database_exit), kFastKeywords,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const char kDatabaseDoc[] =
    "Embedded vector + graph memory database for AI agents.\n"
    "\n"
    "Example:\n"
    "    db = TessaraDB.open(\"/tmp/agent.mem\", dimension=128)\n"
    "    mid = db.remember_embedding([0.1] * 128)\n"
    "    hits = db.ask_embedding([0.1] * 128, top_k=5)\n"
    "    print(hits[0].score)\n";

// Py_mp_length makes len(db) call database_length.
PyType_Slot database_slots[] = {
    {Py_tp_doc, const_cast<char*>(kDatabaseDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(database_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(database_repr)},
    {Py_mp_length, reinterpret_cast<void*>(database_length)},
    {Py_tp_methods, database_methods},
    {0, nullptr},
};

// The flags lack Py_TPFLAGS_BASETYPE, so Python code cannot subclass TessaraDB.
PyType_Spec database_spec = {
    "tessaradb.TessaraDB", sizeof(DatabaseObject), 0, Py_TPFLAGS_DEFAULT, database_slots,
};

}  // namespace

bool check_embedding_length(DatabaseObject* self, const std::vector<float>& embedding) {
  // Only exact equality passes: with dimension 128, a 127-float embedding raises "embedding
  // dimension mismatch: expected 128, got 127" as the module's error class.
  if (embedding.size() == self->dimension) return true;
  const std::string text = "embedding dimension mismatch: expected " +
                           std::to_string(self->dimension) + ", got " +
                           std::to_string(embedding.size());
  raise_message(state_of(reinterpret_cast<PyObject*>(self)).error, text.c_str());
  return false;
}

bool parse_id(const char* function, const char* name, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames, MemoryId& out) {
  // The table is built per call because the parameter name differs between callers ("mid" or
  // "id").
  const Param params[] = {{name}};
  PyObject* values[1];
  std::uint64_t id = 0;
  // The parse runs before the conversion; a negative id raises OverflowError naming the parameter.
  if (!parse_arguments(function, params, args, nargs, kwnames, values) ||
      !to_u64(values[0], name, id)) {
    return false;
  }
  out = MemoryId{id};
  return true;
}

PyObject* to_edge_list(const std::vector<std::pair<MemoryId, std::string>>& edges) {
  // Pre-sized, so each slot is filled exactly once below; on any early return the PyRef releases
  // the partly filled list.
  PyRef list{PyList_New(static_cast<Py_ssize_t>(edges.size()))};
  if (!list) return nullptr;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& [id, label] = edges[i];
    PyRef id_object{PyLong_FromUnsignedLongLong(id.value)};
    PyRef label_object{to_py_str(label)};
    if (!id_object || !label_object) return nullptr;
    // PyTuple_Pack takes its own references; the PyRefs drop theirs at the end of the iteration,
    // leaving the tuple as the owner.
    PyObject* pair = PyTuple_Pack(2, id_object.get(), label_object.get());  // no steal
    if (pair == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);  // steals `pair`
  }
  return list.release();
}

// The Memory is taken by value so its strings and metadata can be moved into the fields rather
// than copied.
PyObject* to_memory_object(const ModuleState& state, Memory memory) {
  MemoryFields fields;
  fields.id = memory.id.value;
  fields.namespace_ = std::move(memory.namespace_);
  fields.created_at = memory.created_at;
  fields.importance = memory.importance;
  fields.content = std::move(memory.content);
  fields.metadata = std::move(memory.metadata);
  fields.key = std::move(memory.key);
  // updated_at comes from updated_time().
  fields.updated_at = memory.updated_time();
  return new_memory(state, std::move(fields));
}

PyObject* create_database_type(PyObject* module) {
  // Creating the type from the module links the two, which is how state_of_type later reaches the
  // module state.
  PyRef type{PyType_FromModuleAndSpec(module, &database_spec, nullptr)};
  if (!type) return nullptr;
  // Binding the function with the type as its self makes CPython pass the class as database_open's
  // first argument.
  PyRef function{PyCFunction_NewEx(&open_method, type.get(), nullptr)};
  if (!function) return nullptr;
  // The staticmethod wrapper stops the function from being rebound, so TessaraDB.open(...) and
  // db.open(...) both call it with the class.
  PyRef static_method{PyStaticMethod_New(function.get())};
  if (!static_method || PyObject_SetAttrString(type.get(), "open", static_method.get()) < 0) {
    return nullptr;
  }
  // The caller receives a new reference to the type.
  return type.release();
}

bool flush_all_databases(const ModuleState& state) {
  // Strong references first: a handle dropped by another thread while one is being flushed
  // stays alive until its flush returns. A forked child's inherited handles are not its own to
  // flush.
  std::vector<PyRef> handles;
  for (PyObject* handle : *state.open_handles) {
    const TessaraDB* db = as_database(handle)->db.get();
    // Handles whose database pointer is null are skipped, as are those the current process did not
    // open.
    if (db != nullptr && db->opened_by_this_process()) handles.push_back(PyRef::borrow(handle));
  }
  std::optional<TessaraDBError> first_error;
  for (const PyRef& handle : handles) {
    TessaraDB* db = as_database(handle.get())->db.get();
    // A handle may have lost its database between the two loops.
    if (db == nullptr) continue;
    auto flushed = [&] {
      GilRelease unlocked;
      return db->flush();
    }();
    // A handle closed meanwhile has nothing left to flush.
    if (!flushed && !std::holds_alternative<TessaraDBError::Closed>(flushed.error().kind) &&
        !first_error) {
      first_error = std::move(flushed).error();
    }
  }
  if (first_error) {
    // The kept error is raised only after every flush has run.
    map_tessaradb_err(state, *first_error);
    return false;
  }
  return true;
}

}  // namespace tessaradb::python
