// TessaraDB's listing calls and deletes by filter: scan, count, namespaces, delete_where and
// drop_namespace, each taking the filter language. Same
// rules as database.cpp: arguments converted with the interpreter lock held, one facade call
// without it, results built once the lock is back.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/conversions.hpp"
#include "lib/database_object.hpp"
#include "lib/error_mapping.hpp"
#include "lib/filter_conversion.hpp"
#include "lib/guarded.hpp"
#include "lib/py_ref.hpp"

namespace tessaradb::python {

// Backs the listing calls scan, count and namespaces, and the filter-driven deletes delete_where
// and drop_namespace. Each call parses its arguments, converts namespace, filter and paging values
// with the interpreter lock held, and makes one facade call. It then turns the result into a list,
// an int or a dict. scan, count and delete_where share to_optional_namespace, where an absent or
// None namespace leaves the optional empty. The lock is released around scan, count and both
// deletes, while namespaces reads with it held.
bool to_optional_namespace(PyObject* value, std::optional<std::string>& out) {
  if (value == nullptr || value == Py_None) return true;
  std::string name;
  if (!to_string(value, "namespace", name)) return false;
  out = std::move(name);
  return true;
}

const char* const kScanDoc =
    "scan(self, *, namespace=None, filter=None, after=None, limit=1000)\n--\n\n"
    "List memories in ascending id order, a page at a time.\n"
    "\n"
    "Args:\n"
    "    namespace: Only this namespace (default: every namespace).\n"
    "    filter: Only memories passing this filter (see README, \"Filters\").\n"
    "    after: Start after this id: pass the last id of a page to get the next one.\n"
    "    limit: Largest number of memories returned (default 1000).\n"
    "\n"
    "Returns:\n"
    "    list[Memory]; an empty list past the last page.\n";

const char* const kCountDoc =
    "count(self, *, namespace=None, filter=None)\n--\n\n"
    "Count the memories of a namespace (default: all) that pass the filter (default: all).\n";

const char* const kNamespacesDoc =
    "namespaces(self)\n--\n\n"
    "Every namespace holding a memory, with its number of memories.\n"
    "\n"
    "Returns:\n"
    "    dict[str, int], ordered by name.\n";

PyObject* database_scan(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // All four parameters are keyword-only, so scan accepts no positional arguments.
    static constexpr Param kParams[] = {
        {"namespace", ParamKind::KeywordOnly, false},
        {"filter", ParamKind::KeywordOnly, false},
        {"after", ParamKind::KeywordOnly, false},
        {"limit", ParamKind::KeywordOnly, false},
    };
    PyObject* values[4];
    if (!parse_arguments("TessaraDB.scan()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    DatabaseObject* self = as_database(py_self);
    std::optional<std::string> namespace_name;
    FilterPtr filter;
    std::optional<std::uint64_t> after;
    // cursor receives the converted id. `after` is set from it only once every argument has
    // converted; when after is absent or None it stays empty.
    std::uint64_t cursor = 0;
    std::size_t limit = 1000;
    if (!to_optional_namespace(values[0], namespace_name) ||
        !to_filter(values[1], "filter", filter) ||
        (values[2] != nullptr && values[2] != Py_None && !to_u64(values[2], "after", cursor)) ||
        (values[3] != nullptr && !to_size(values[3], "limit", limit))) {
      return nullptr;
    }
    if (values[2] != nullptr && values[2] != Py_None) after = cursor;
    auto page = [&] {
      GilRelease unlocked;
      // The namespace and filter are moved into the call; after and limit are passed as plain
      // values.
      return self->db->scan(std::move(namespace_name), std::move(filter), after, limit);
    }();
    if (!page) return map_tessaradb_err(state_of(py_self), page.error());
    // The page size fixes the list length up front. If one Memory fails to convert, the PyRef
    // frees the list and every object already placed.
    PyRef list{PyList_New(static_cast<Py_ssize_t>(page->size()))};
    if (!list) return nullptr;
    for (std::size_t i = 0; i < page->size(); ++i) {
      PyObject* memory = to_memory_object(state_of(py_self), std::move((*page)[i]));
      if (memory == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), memory);  // steals `memory`
    }
    return list.release();
  });
}

PyObject* database_count(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kParams[] = {
        {"namespace", ParamKind::KeywordOnly, false},
        {"filter", ParamKind::KeywordOnly, false},
    };
    PyObject* values[2];
    if (!parse_arguments("TessaraDB.count()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    DatabaseObject* self = as_database(py_self);
    std::optional<std::string> namespace_name;
    FilterPtr filter;
    if (!to_optional_namespace(values[0], namespace_name) ||
        !to_filter(values[1], "filter", filter)) {
      return nullptr;
    }
    // The namespace and filter are moved into the facade call, which runs without the lock.
    auto counted = [&] {
      GilRelease unlocked;
      return self->db->count(std::move(namespace_name), std::move(filter));
    }();
    if (!counted) return map_tessaradb_err(state_of(py_self), counted.error());
    return PyLong_FromSize_t(*counted);
  });
}

PyObject* database_namespaces(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    if (!parse_no_arguments("TessaraDB.namespaces()", args, nargs, kwnames)) return nullptr;
    // This read runs with the interpreter lock held, unlike scan and count.
    auto listed = as_database(py_self)->db->namespaces();
    if (!listed) return map_tessaradb_err(state_of(py_self), listed.error());
    PyRef dict{PyDict_New()};
    if (!dict) return nullptr;
    // Python dicts keep insertion order, so the dict follows the order in which the facade lists
    // the namespaces.
    for (const auto& [name, count] : *listed) {
      PyRef key{to_py_str(name)};
      PyRef value{PyLong_FromSize_t(count)};
      // PyDict_SetItem adds its own references, so each round's key and value are released by
      // their PyRefs. On any failure, the partly filled dict is freed.
      if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) {
        return nullptr;
      }
    }
    return dict.release();
  });
}

const char* const kDeleteWhereDoc =
    "delete_where(self, filter, *, namespace=None)\n--\n\n"
    "Delete every memory (of one namespace, when given) that passes the filter, all or nothing:\n"
    "one log write and, under sync=\"strict\", one sync. The edges touching them go too.\n"
    "\n"
    "Args:\n"
    "    filter: A filter dict (see README, \"Filters\"); {} deletes every memory in scope.\n"
    "    namespace: Only this namespace (default: every namespace).\n"
    "\n"
    "Returns:\n"
    "    The number of memories deleted.\n";

const char* const kDropNamespaceDoc =
    "drop_namespace(self, namespace)\n--\n\n"
    "Delete every memory of the namespace, all or nothing, as delete_where does.\n"
    "\n"
    "Returns:\n"
    "    The number of memories deleted (0 for a namespace holding none).\n";

PyObject* database_delete_where(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // filter is the only positional parameter; namespace is keyword-only.
    static constexpr Param kParams[] = {
        {"filter"},
        {"namespace", ParamKind::KeywordOnly, false},
    };
    PyObject* values[2];
    if (!parse_arguments("TessaraDB.delete_where()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    DatabaseObject* self = as_database(py_self);
    std::optional<std::string> namespace_name;
    FilterPtr filter;
    // None is refused: deleting everything takes an explicit {}.
    if (values[0] == Py_None) {
      raise_cannot_convert("filter", values[0], "dict");
      return nullptr;
    }
    // The None check above has to come first, because scan and count also hand None to to_filter.
    // filter is converted before namespace, so when both are bad, the filter error is the one
    // raised.
    if (!to_filter(values[0], "filter", filter) ||
        !to_optional_namespace(values[1], namespace_name)) {
      return nullptr;
    }
    auto deleted = [&] {
      GilRelease unlocked;
      // The facade takes the filter before the namespace, the reverse order of scan and count.
      return self->db->delete_where(std::move(filter), std::move(namespace_name));
    }();
    if (!deleted) return map_tessaradb_err(state_of(py_self), deleted.error());
    return PyLong_FromSize_t(*deleted);
  });
}

PyObject* database_drop_namespace(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kParams[] = {{"namespace"}};
    PyObject* values[1];
    if (!parse_arguments("TessaraDB.drop_namespace()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    DatabaseObject* self = as_database(py_self);
    std::string namespace_name;
    // The namespace is required, and unlike the other calls no "default" namespace is assumed.
    if (!to_string(values[0], "namespace", namespace_name)) return nullptr;
    auto deleted = [&] {
      GilRelease unlocked;
      return self->db->drop_namespace(std::move(namespace_name));
    }();
    if (!deleted) return map_tessaradb_err(state_of(py_self), deleted.error());
    return PyLong_FromSize_t(*deleted);
  });
}

}  // namespace tessaradb::python
