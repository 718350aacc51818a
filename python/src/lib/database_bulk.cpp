// TessaraDB's bulk calls: remember_many, upsert_many, get_many and delete_many. Same rules as
// database.cpp: every argument is converted and every row checked with the interpreter lock
// held, before the one facade call (a write, made without the lock); results are built once the
// lock is back. A refused row leaves nothing written.

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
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

// Converts the arguments of the four bulk calls into per-row structures and refuses the whole call
// at the first bad argument or row. Only after that does it make one facade call. For the two
// writes, the embeddings are read first, because their row count is the length every PerRow list
// must match. to_rows then moves each embedding into a NewMemory and fills its optional fields,
// and the caller adds keys (and, for remember_many, created_ats). check_keys_unique runs last,
// before the lock is released for the write. get_many and delete_many take their ids through
// to_ids, and written ids come back through to_id_list.
bool is_given(PyObject* value) { return value != nullptr && value != Py_None; }

// Builds the per-row name used in error messages: row_name("keys", 3) gives "keys[3]".
std::string row_name(const char* name, std::size_t row) {
  return std::string(name) + "[" + std::to_string(row) + "]";
}

// A list argument with one item per row: nothing when not given (or None), else a sequence of
// exactly `rows` items (ValueError naming the argument otherwise). A str or bytes is refused
// rather than taken for a sequence of characters.
class PerRow {
 public:
  // Returns true with nothing stored when the argument is absent or None, so given() stays false
  // and every row keeps its default. On false, a Python error is set.
  bool read(PyObject* value, const char* name, std::size_t rows) {
    if (!is_given(value)) return true;
    if (PyUnicode_Check(value) || PyBytes_Check(value)) {
      return raise_cannot_convert(name, value, "Sequence");
    }
    // PySequence_Fast yields a list or tuple whose items can be indexed directly. Its own message
    // is dropped by the PyErr_Clear below, so the refusal names the argument instead.
    items_.reset(PySequence_Fast(value, ""));
    if (!items_) {
      PyErr_Clear();
      return raise_cannot_convert(name, value, "Sequence");
    }
    // The length must equal the embedding row count, so at(row) never indexes past the end. For
    // example, with 3 embeddings, contents=["a", "b"] raises ValueError "has 2 items, but there
    // are 3 rows".
    const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items_.get()));
    if (count == rows) return true;
    PyErr_Format(PyExc_ValueError, "argument '%s': has %zu items, but there are %zu rows", name,
                 count, rows);
    return false;
  }
  // True only after read() stored a sequence; at() may be called only then.
  bool given() const { return static_cast<bool>(items_); }
  // A borrowed reference to the item of `row`; only when given().
  PyObject* at(std::size_t row) const {
    return PySequence_Fast_GET_ITEM(items_.get(), static_cast<Py_ssize_t>(row));
  }

 private:
  // Holds the fast sequence, which keeps its items alive for as long as at() hands out borrowed
  // references.
  PyRef items_;
};

// Whether no value of `row` is a NaN or an infinity (all exponent bits set). Without a branch
// per value, so that the compiler checks many values an instruction.
bool all_finite(const std::vector<float>& row) {
  std::uint32_t not_finite = 0;
  for (const float x : row) {
    // A float is NaN or infinite exactly when its eight exponent bits are all ones. For example,
    // 1.0f is 0x3f800000, which masks to 0x3f800000 and adds 0, while +inf is 0x7f800000 and sets
    // the flag. OR-ing in 0 or 1 keeps the loop free of branches.
    not_finite |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(x) & 0x7f800000u) ==
                                             0x7f800000u);
  }
  return not_finite == 0;
}

// The embeddings argument, each row checked: the handle's dimension (TessaraDBError, as a
// single write reports it, naming the row) and finite values (ValueError naming the row).
bool to_checked_rows(DatabaseObject* self, PyObject* value,
                     std::vector<std::vector<float>>& rows) {
  // The rows are converted before any other argument, because their count is the length that every
  // per-row list is checked against.
  if (!to_embedding_rows(value, "embeddings", rows)) return false;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The dimension is checked before finiteness, so a row that is both the wrong length and holds
    // a NaN reports the dimension mismatch.
    if (rows[r].size() != self->dimension) {
      const std::string text = "embeddings[" + std::to_string(r) +
                               "]: embedding dimension mismatch: expected " +
                               std::to_string(self->dimension) + ", got " +
                               std::to_string(rows[r].size());
      raise_message(state_of(reinterpret_cast<PyObject*>(self)).error, text.c_str());
      return false;
    }
    if (all_finite(rows[r])) continue;
    PyErr_Format(PyExc_ValueError, "argument 'embeddings[%zu]': holds a value that is not finite",
                 r);
    return false;
  }
  return true;
}

// The per-row fields both writes take: contents, metadatas and importances (each item None or
// a value of the single call's argument), filled into `out` (one NewMemory per embedding row).
bool to_rows(const PerRow& contents, const PerRow& metadatas, const PerRow& importances,
             std::vector<std::vector<float>>& embeddings, std::vector<NewMemory>& out) {
  // Makes one NewMemory per embedding row. A field that is not given keeps whatever the default
  // NewMemory holds.
  out.resize(embeddings.size());
  for (std::size_t r = 0; r < out.size(); ++r) {
    NewMemory& row = out[r];
    // The embedding is moved out, which leaves the caller's row moved-from; the callers do not
    // read embeddings again.
    row.embedding = std::move(embeddings[r]);
    // A field is skipped when its whole list is absent or this row's item is None. For example,
    // contents=[None, "x"] leaves row 0 at its default and converts row 1 under the name
    // "contents[1]".
    if (contents.given() && is_given(contents.at(r)) &&
        !to_content(contents.at(r), row_name("contents", r).c_str(), row.content)) {
      // Returning here leaves `out` partly filled; the callers discard it and return nullptr.
      return false;
    }
    if (metadatas.given() && is_given(metadatas.at(r)) &&
        !to_metadata(metadatas.at(r), row_name("metadatas", r).c_str(), row.metadata)) {
      return false;
    }
    if (importances.given() && is_given(importances.at(r))) {
      const std::string name = row_name("importances", r);
      // After the float conversion, NaN and infinities are refused, the same rule to_importance
      // applies to a single write.
      if (!to_f32(importances.at(r), name.c_str(), row.importance)) return false;
      if (!std::isfinite(row.importance)) {
        PyErr_Format(PyExc_ValueError, "argument '%s': must be a finite number", name.c_str());
        return false;
      }
    }
  }
  return true;
}

// Two rows with one key: TessaraDBDuplicateKeyError naming both rows, before anything is written.
bool check_keys_unique(PyObject* py_self, const std::vector<NewMemory>& rows) {
  // Maps each key seen so far to the first row holding it. The views point into the strings of
  // `rows`, which are not changed while the map exists.
  std::unordered_map<std::string_view, std::size_t> first_row;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Rows without a key are never compared, so any number of them may be in one batch.
    if (!rows[r].key) continue;
    const auto [at, inserted] = first_row.emplace(*rows[r].key, r);
    // Example: with keys ["a", None, "a"], row 0 is inserted and row 1 is skipped. Row 2 then
    // finds "a" at row 0, so the error reads "rows 0 and 2".
    if (inserted) continue;
    const std::string text = "key '" + *rows[r].key + "' is given twice in the batch (rows " +
                             std::to_string(at->second) + " and " + std::to_string(r) + ")";
    raise_message(state_of(py_self).duplicate_key_error, text.c_str());
    return false;
  }
  return true;
}

PyObject* to_id_list(const std::vector<MemoryId>& ids) {
  // The list starts with empty slots. If an int cannot be made, dropping the PyRef frees the list
  // together with the ids already placed in it.
  PyRef list{PyList_New(static_cast<Py_ssize_t>(ids.size()))};
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = PyLong_FromUnsignedLongLong(ids[i].value);
    if (id == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference to `id`, so it is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id);
  }
  return list.release();
}

// A sequence of ids (ints, or objects with __index__ such as numpy.int64).
bool to_ids(PyObject* value, const char* name, std::vector<MemoryId>& out) {
  // A str or bytes is itself a sequence, so it is refused first rather than read as one id per
  // character.
  if (PyUnicode_Check(value) || PyBytes_Check(value)) {
    return raise_cannot_convert(name, value, "Sequence");
  }
  PyRef items{PySequence_Fast(value, "")};
  if (!items) {
    PyErr_Clear();
    return raise_cannot_convert(name, value, "Sequence");
  }
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  // An empty sequence gives an empty id vector, which is still passed on to the facade.
  out.resize(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    std::uint64_t id = 0;
    const std::string item_name = row_name(name, static_cast<std::size_t>(i));
    // Each item is converted under its own name, such as "ids[2]", so a bad item is reported by
    // position; conversion stops at the first one.
    if (!to_u64(PySequence_Fast_GET_ITEM(items.get(), i), item_name.c_str(), id)) return false;
    out[static_cast<std::size_t>(i)] = MemoryId{id};
  }
  return true;
}

}  // namespace

// The text before "--" is the signature line that Python exposes as __text_signature__; the rest
// is the docstring.
const char* const kRememberManyDoc =
    "remember_many(self, embeddings, *, contents=None, metadatas=None, namespace='default', "
    "importances=None, keys=None, created_ats=None)\n--\n\n"
    "Store many new memories in one write: all of them or, when any row is refused, none.\n"
    "\n"
    "Args:\n"
    "    embeddings: A two-dimensional float32 or float64 array (one row per memory, read\n"
    "        straight from its buffer) or a sequence of vectors.\n"
    "    contents, metadatas, importances, keys, created_ats: Optional lists with one item per\n"
    "        row (None for a row's default), as for remember_embedding.\n"
    "    namespace: Namespace of every memory (default \"default\").\n"
    "\n"
    "Returns:\n"
    "    The assigned memory IDs, in row order.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If a list's length differs from the number of rows, or a row holds a value\n"
    "        that is not finite.\n"
    "    TessaraDBDuplicateKeyError: If two rows share a key or a memory of the namespace holds\n"
    "        one.\n";

PyObject* database_remember_many(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Only embeddings may be passed positionally. A value left nullptr means the argument was not
    // passed, and is_given also treats None as not given.
    static constexpr Param kParams[] = {
        {"embeddings"},
        {"contents", ParamKind::KeywordOnly, false},
        {"metadatas", ParamKind::KeywordOnly, false},
        {"namespace", ParamKind::KeywordOnly, false},
        {"importances", ParamKind::KeywordOnly, false},
        {"keys", ParamKind::KeywordOnly, false},
        {"created_ats", ParamKind::KeywordOnly, false},
    };
    PyObject* values[7];
    if (!parse_arguments("TessaraDB.remember_many()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    DatabaseObject* self = as_database(py_self);
    std::vector<std::vector<float>> embeddings;
    std::string namespace_name = "default";
    // The checks below run in the order written, and the first failure ends the call with nothing
    // written.
    PerRow contents, metadatas, importances, keys, created_ats;
    if (!to_checked_rows(self, values[0], embeddings) ||
        !contents.read(values[1], "contents", embeddings.size()) ||
        !metadatas.read(values[2], "metadatas", embeddings.size()) ||
        (is_given(values[3]) && !to_string(values[3], "namespace", namespace_name)) ||
        !importances.read(values[4], "importances", embeddings.size()) ||
        !keys.read(values[5], "keys", embeddings.size()) ||
        !created_ats.read(values[6], "created_ats", embeddings.size())) {
      return nullptr;
    }
    std::vector<NewMemory> rows;
    if (!to_rows(contents, metadatas, importances, embeddings, rows)) return nullptr;
    // Keys and created_ats exist only for remember_many, so they are filled here rather than in
    // to_rows. to_key also refuses an empty key.
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (keys.given() && is_given(keys.at(r))) {
        std::string key;
        if (!to_key(keys.at(r), row_name("keys", r).c_str(), key)) return nullptr;
        rows[r].key = std::move(key);
      }
      if (created_ats.given() && is_given(created_ats.at(r))) {
        std::uint64_t created_at = 0;
        if (!to_u64(created_ats.at(r), row_name("created_ats", r).c_str(), created_at)) {
          return nullptr;
        }
        rows[r].created_at = created_at;
      }
    }
    // Duplicates within the batch are caught here, before the lock is released. A clash with a
    // memory already stored in the namespace is reported by the facade call.
    if (!check_keys_unique(py_self, rows)) return nullptr;
    // The lock is released only for the write. The namespace and rows are moved in, so neither is
    // read after this point.
    auto ids = [&] {
      GilRelease unlocked;
      return self->db->remember_many(std::move(namespace_name), std::move(rows));
    }();
    // A failed write is turned into the matching Python exception by map_tessaradb_err.
    if (!ids) return map_tessaradb_err(state_of(py_self), ids.error());
    return to_id_list(*ids);
  });
}

const char* const kUpsertManyDoc =
    "upsert_many(self, keys, embeddings, *, contents=None, metadatas=None, "
    "namespace='default', importances=None)\n--\n\n"
    "upsert_embedding for many keys in one write: all of them or, when any row is refused,\n"
    "none.\n"
    "\n"
    "Args:\n"
    "    keys: One key per row, no key twice.\n"
    "    embeddings, contents, metadatas, importances: As for remember_many.\n"
    "\n"
    "Returns:\n"
    "    The memory IDs, in row order (a replaced memory keeps its ID).\n"
    "\n"
    "Raises:\n"
    "    ValueError: If a list's length differs from the number of rows, or a row holds a value\n"
    "        that is not finite.\n"
    "    TessaraDBDuplicateKeyError: If two rows share a key.\n";

PyObject* database_upsert_many(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // keys comes first positionally, but it is read after the embeddings because its length must
    // match their row count.
    static constexpr Param kParams[] = {
        {"keys"},
        {"embeddings"},
        {"contents", ParamKind::KeywordOnly, false},
        {"metadatas", ParamKind::KeywordOnly, false},
        {"namespace", ParamKind::KeywordOnly, false},
        {"importances", ParamKind::KeywordOnly, false},
    };
    PyObject* values[6];
    if (!parse_arguments("TessaraDB.upsert_many()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    DatabaseObject* self = as_database(py_self);
    std::vector<std::vector<float>> embeddings;
    std::string namespace_name = "default";
    PerRow keys, contents, metadatas, importances;
    if (!to_checked_rows(self, values[1], embeddings) ||
        !keys.read(values[0], "keys", embeddings.size()) ||
        !contents.read(values[2], "contents", embeddings.size()) ||
        !metadatas.read(values[3], "metadatas", embeddings.size()) ||
        (is_given(values[4]) && !to_string(values[4], "namespace", namespace_name)) ||
        !importances.read(values[5], "importances", embeddings.size())) {
      return nullptr;
    }
    // An explicit keys=None gets through PerRow::read with nothing stored, so it is refused here
    // as not a Sequence.
    if (!keys.given()) {
      raise_cannot_convert("keys", values[0], "Sequence");
      return nullptr;
    }
    std::vector<NewMemory> rows;
    if (!to_rows(contents, metadatas, importances, embeddings, rows)) return nullptr;
    // Unlike remember_many, every row needs a key here: a None item is not skipped but handed to
    // to_key.
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::string key;
      if (!to_key(keys.at(r), row_name("keys", r).c_str(), key)) return nullptr;
      rows[r].key = std::move(key);
    }
    // Two rows that upsert the same key are refused rather than applied one after the other.
    if (!check_keys_unique(py_self, rows)) return nullptr;
    auto ids = [&] {
      GilRelease unlocked;
      return self->db->upsert_many(std::move(namespace_name), std::move(rows));
    }();
    if (!ids) return map_tessaradb_err(state_of(py_self), ids.error());
    return to_id_list(*ids);
  });
}

const char* const kGetManyDoc =
    "get_many(self, ids)\n--\n\n"
    "Retrieve many memories at once, all from the same moment of the database.\n"
    "\n"
    "Returns:\n"
    "    One item per ID, in order: the Memory, or None where no memory has the ID.\n";

PyObject* database_get_many(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kParams[] = {{"ids"}};
    PyObject* values[1];
    if (!parse_arguments("TessaraDB.get_many()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    std::vector<MemoryId> ids;
    if (!to_ids(values[0], "ids", ids)) return nullptr;
    // Unlike the writes, this read runs with the interpreter lock held.
    auto memories = as_database(py_self)->db->get_many(ids);
    if (!memories) return map_tessaradb_err(state_of(py_self), memories.error());
    PyRef list{PyList_New(static_cast<Py_ssize_t>(memories->size()))};
    if (!list) return nullptr;
    for (std::size_t i = 0; i < memories->size(); ++i) {
      std::optional<Memory>& memory = (*memories)[i];
      PyObject* item = nullptr;
      if (memory) {
        // Each Memory is moved into its Python object, so the result vector is emptied as the list
        // is built. On failure, the PyRef frees the list and the objects already set.
        item = to_memory_object(state_of(py_self), std::move(*memory));
        if (item == nullptr) return nullptr;
      } else {
        // An id with no memory gets None in its slot, so the list lines up one to one with `ids`.
        item = Py_NewRef(Py_None);
      }
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

const char* const kDeleteManyDoc =
    "delete_many(self, ids, *, missing_ok=False)\n--\n\n"
    "Delete many memories (and every edge touching them) in one write: all of them or none.\n"
    "\n"
    "Args:\n"
    "    missing_ok: Skip IDs that no memory has, instead of refusing the whole call.\n"
    "\n"
    "Returns:\n"
    "    How many memories were deleted (an ID given twice counts once).\n"
    "\n"
    "Raises:\n"
    "    TessaraDBNotFoundError: If an ID has no memory and missing_ok is False; nothing is\n"
    "        deleted then.\n";

PyObject* database_delete_many(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kParams[] = {{"ids"}, {"missing_ok", ParamKind::KeywordOnly, false}};
    PyObject* values[2];
    if (!parse_arguments("TessaraDB.delete_many()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    DatabaseObject* self = as_database(py_self);
    std::vector<MemoryId> ids;
    bool missing_ok = false;
    if (!to_ids(values[0], "ids", ids)) return nullptr;
    // missing_ok must be an actual bool. An explicit None or 1 is refused, because only True and
    // False pass PyBool_Check.
    if (values[1] != nullptr) {
      if (!PyBool_Check(values[1])) {
        raise_cannot_convert("missing_ok", values[1], "bool");
        return nullptr;
      }
      missing_ok = values[1] == Py_True;
    }
    auto deleted = [&] {
      GilRelease unlocked;
      // ids is captured by reference and stays alive for the whole call; missing_ok decides
      // whether an unknown id refuses the batch.
      return self->db->delete_many(ids, missing_ok);
    }();
    if (!deleted) return map_tessaradb_err(state_of(py_self), deleted.error());
    return PyLong_FromSize_t(*deleted);
  });
}

}  // namespace tessaradb::python
