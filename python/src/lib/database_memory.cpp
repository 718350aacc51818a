// TessaraDB's calls on what a memory is and what can be done to one in place: upsert by key,
// update, lookup by key, the stored vector, removing edges and listing incoming ones. Same rules
// as database.cpp: arguments converted with the interpreter lock held, one facade call (writes
// without the lock), results built once the lock is back.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/conversions.hpp"
#include "lib/database_object.hpp"
#include "lib/error_mapping.hpp"
#include "lib/guarded.hpp"
#include "lib/py_ref.hpp"

namespace tessaradb::python {
namespace {

// Backs the calls on a single memory. upsert_embedding and update write one memory; get_by_key,
// get_embedding and get_incoming read one; disconnect removes edges. Arguments are converted, and
// given embeddings are checked against the handle's dimension, before any facade call. The writes
// and disconnect release the interpreter lock for that call, while the reads keep it. to_key also
// backs the bulk calls' per-row keys, so an empty key is refused there as it is here.
bool is_given(PyObject* value) { return value != nullptr && value != Py_None; }

// A bool argument: True or False only, so that a stray value is not taken for one.
bool to_flag(PyObject* value, const char* name, bool& out) {
  // Used for update's merge_metadata, where an explicit None gets this far and is refused.
  if (!PyBool_Check(value)) return raise_cannot_convert(name, value, "bool");
  out = value == Py_True;
  return true;
}

}  // namespace

bool to_importance(PyObject* value, float& out) {
  // Converts with to_f32 first and then refuses NaN and infinities. `out` has been written even
  // when the value is refused, but the callers ignore it then.
  if (!to_f32(value, "importance", out)) return false;
  if (std::isfinite(out)) return true;
  PyErr_SetString(PyExc_ValueError, "argument 'importance': must be a finite number");
  return false;
}

bool to_key(PyObject* value, const char* name, std::string& out) {
  // Same conversion as to_string plus one rule: an empty key raises ValueError under the given
  // name, such as "keys[2]" for a bulk row.
  if (!to_string(value, name, out)) return false;
  if (!out.empty()) return true;
  PyErr_Format(PyExc_ValueError, "argument '%s': must not be empty", name);
  return false;
}

const char* const kUpsertEmbeddingDoc =
    "upsert_embedding(self, key, embedding, *, namespace='default', metadata=None, content='', "
    "importance=0.0)\n--\n\n"
    "Store a memory under a key of your own: replace the memory holding the key in place, or\n"
    "remember a new one.\n"
    "\n"
    "A replaced memory keeps its id, created_at and edges; its embedding, content, metadata and\n"
    "importance become the given ones and updated_at is stamped.\n"
    "\n"
    "Returns:\n"
    "    The memory ID.\n";

PyObject* database_upsert_embedding(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // key and embedding may be passed positionally; the rest are keyword-only, with the defaults
    // held by the locals below.
    static constexpr Param kParams[] = {
        {"key"},
        {"embedding"},
        {"namespace", ParamKind::KeywordOnly, false},
        {"metadata", ParamKind::KeywordOnly, false},
        {"content", ParamKind::KeywordOnly, false},
        {"importance", ParamKind::KeywordOnly, false},
    };
    PyObject* values[6];
    if (!parse_arguments("TessaraDB.upsert_embedding()", kParams, args, nargs, kwnames,
                         values)) {
      return nullptr;
    }
    DatabaseObject* self = as_database(py_self);
    std::string key, namespace_name = "default", content;
    std::vector<float> embedding;
    std::optional<Metadata> metadata;
    float importance = 0.0f;
    // check_embedding_length runs last, so a wrong-length vector is reported only after every
    // other argument has converted.
    if (!to_key(values[0], "key", key) || !to_embedding(values[1], "embedding", embedding) ||
        (values[2] != nullptr && !to_string(values[2], "namespace", namespace_name)) ||
        !to_optional_metadata(values[3], "metadata", metadata) ||
        (values[4] != nullptr && !to_content(values[4], "content", content)) ||
        (values[5] != nullptr && !to_importance(values[5], importance)) ||
        !check_embedding_length(self, embedding)) {
      return nullptr;
    }
    auto id = [&] {
      // Every conversion is done at this point, so the lock is released only around the write
      // itself.
      GilRelease unlocked;
      return self->db->upsert(std::move(key), std::move(namespace_name), std::move(embedding),
                              std::move(metadata), std::move(content), importance);
    }();
    if (!id) return map_tessaradb_err(state_of(py_self), id.error());
    return PyLong_FromUnsignedLongLong(id->value);
  });
}

const char* const kUpdateDoc =
    "update(self, id, *, embedding=None, content=None, metadata=None, importance=None, "
    "merge_metadata=False)\n--\n\n"
    "Change the given fields of a memory in place: its id, namespace, key, created_at and edges\n"
    "stay, and updated_at is stamped.\n"
    "\n"
    "Args:\n"
    "    metadata: Replaces the stored metadata, or with merge_metadata=True is merged into it\n"
    "        (a given key's value replaces the stored one).\n"
    "\n"
    "Raises:\n"
    "    TessaraDBNotFoundError: If no memory has the id.\n";

PyObject* database_update(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kParams[] = {
        {"id"},
        {"embedding", ParamKind::KeywordOnly, false},
        {"content", ParamKind::KeywordOnly, false},
        {"metadata", ParamKind::KeywordOnly, false},
        {"importance", ParamKind::KeywordOnly, false},
        {"merge_metadata", ParamKind::KeywordOnly, false},
    };
    PyObject* values[6];
    if (!parse_arguments("TessaraDB.update()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    DatabaseObject* self = as_database(py_self);
    std::uint64_t id = 0;
    // change receives only the fields that were given; the docstring's "given fields" are the ones
    // set on it below.
    MemoryUpdate change;
    std::vector<float> embedding;
    std::string content;
    float importance = 0.0f;
    // None and absence mean the same for every field except merge_metadata. metadata is converted
    // straight into change.metadata.
    if (!to_u64(values[0], "id", id) ||
        (is_given(values[1]) && !to_embedding(values[1], "embedding", embedding)) ||
        (is_given(values[2]) && !to_content(values[2], "content", content)) ||
        !to_optional_metadata(values[3], "metadata", change.metadata) ||
        (is_given(values[4]) && !to_importance(values[4], importance)) ||
        (values[5] != nullptr && !to_flag(values[5], "merge_metadata", change.merge_metadata)) ||
        (is_given(values[1]) && !check_embedding_length(self, embedding))) {
      return nullptr;
    }
    // The fields are set only after every argument has converted, so a failing argument leaves
    // change unused and nothing is written.
    if (is_given(values[1])) change.embedding = std::move(embedding);
    if (is_given(values[2])) change.content = std::move(content);
    if (is_given(values[4])) change.importance = importance;
    auto updated = [&] {
      GilRelease unlocked;
      return self->db->update(MemoryId{id}, std::move(change));
    }();
    if (!updated) return map_tessaradb_err(state_of(py_self), updated.error());
    Py_RETURN_NONE;
  });
}

const char* const kGetByKeyDoc =
    "get_by_key(self, key, *, namespace='default')\n--\n\n"
    "Retrieve the memory holding a key of your own.\n"
    "\n"
    "Raises:\n"
    "    TessaraDBNotFoundError: If no memory of the namespace holds the key.\n";

PyObject* database_get_by_key(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kParams[] = {
        {"key"},
        {"namespace", ParamKind::KeywordOnly, false},
    };
    PyObject* values[2];
    if (!parse_arguments("TessaraDB.get_by_key()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    std::string key, namespace_name = "default";
    // The key goes through to_string, not to_key, so an empty key is passed on to the lookup
    // rather than refused with ValueError.
    if (!to_string(values[0], "key", key) ||
        (values[1] != nullptr && !to_string(values[1], "namespace", namespace_name))) {
      return nullptr;
    }
    // The lookup runs with the interpreter lock held.
    auto memory = as_database(py_self)->db->get_by_key(namespace_name, key);
    if (!memory) return map_tessaradb_err(state_of(py_self), memory.error());
    return to_memory_object(state_of(py_self), std::move(*memory));
  });
}

const char* const kGetEmbeddingDoc =
    "get_embedding(self, id)\n--\n\n"
    "The stored vector of a memory as a read-only float32 memoryview (numpy.asarray wraps it\n"
    "without a copy).\n"
    "\n"
    "Raises:\n"
    "    TessaraDBNotFoundError: If no memory has the id.\n";

PyObject* database_get_embedding(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    MemoryId id;
    if (!parse_id("TessaraDB.get_embedding()", "id", args, nargs, kwnames, id)) return nullptr;
    auto vector = as_database(py_self)->db->get_embedding(id);
    if (!vector) return map_tessaradb_err(state_of(py_self), vector.error());
    // An immutable bytes object owns the floats; the view over it is cast to float32.
    PyRef bytes{PyBytes_FromStringAndSize(reinterpret_cast<const char*>(vector->data()),
                                          static_cast<Py_ssize_t>(vector->size() * sizeof(float)))};
    if (!bytes) return nullptr;
    PyRef view{PyMemoryView_FromObject(bytes.get())};
    if (!view) return nullptr;
    // cast returns a new memoryview in format "f". The byte-format view is released by its PyRef,
    // while the new view keeps the bytes object alive.
    return PyObject_CallMethod(view.get(), "cast", "s", "f");
  });
}

const char* const kDisconnectDoc =
    "disconnect(self, from_id, to_id, label=None)\n--\n\n"
    "Remove the edge from one memory to another with the given label, or every edge between\n"
    "them when label is None.\n"
    "\n"
    "Returns:\n"
    "    How many edges were removed (0 is not an error).\n"
    "\n"
    "Raises:\n"
    "    TessaraDBNotFoundError: If either memory does not exist.\n";

PyObject* database_disconnect(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // label is an optional positional parameter, so disconnect(a, b, "x") works as well as
    // label="x".
    static constexpr Param kParams[] = {{"from_id"}, {"to_id"}, {"label", ParamKind::PositionalOrKeyword, false}};
    PyObject* values[3];
    if (!parse_arguments("TessaraDB.disconnect()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    DatabaseObject* self = as_database(py_self);
    std::uint64_t from = 0, to = 0;
    std::string label;
    if (!to_u64(values[0], "from_id", from) || !to_u64(values[1], "to_id", to) ||
        (is_given(values[2]) && !to_string(values[2], "label", label))) {
      return nullptr;
    }
    std::optional<std::string> relation;
    // Only a given label becomes relation. None or absence leaves relation empty, so every edge
    // between the two memories is removed, while an empty string is still passed as a label.
    if (is_given(values[2])) relation = std::move(label);
    auto removed = [&] {
      GilRelease unlocked;
      return self->db->disconnect(MemoryId{from}, MemoryId{to}, std::move(relation));
    }();
    if (!removed) return map_tessaradb_err(state_of(py_self), removed.error());
    return PyLong_FromSize_t(*removed);
  });
}

const char* const kGetIncomingDoc =
    "get_incoming(self, id)\n--\n\n"
    "The edges that point at a memory.\n"
    "\n"
    "Returns:\n"
    "    A list of (source_id, relation_label) tuples, by source and then label.\n"
    "\n"
    "Raises:\n"
    "    TessaraDBNotFoundError: If no memory has the id.\n";

PyObject* database_get_incoming(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    MemoryId id;
    if (!parse_id("TessaraDB.get_incoming()", "id", args, nargs, kwnames, id)) return nullptr;
    // This read runs with the lock held, and to_edge_list turns the result into the list of
    // (source_id, relation_label) tuples.
    auto incoming = as_database(py_self)->db->get_incoming(id);
    if (!incoming) return map_tessaradb_err(state_of(py_self), incoming.error());
    return to_edge_list(*incoming);
  });
}

}  // namespace tessaradb::python
