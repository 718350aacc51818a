// The Python class VerifyReport, and `TessaraDB.verify`: one name that checks an open database
// when read from a handle (`db.verify()`) and a closed one when read from the class
// (`TessaraDB.verify(path)`), through a small descriptor.

#include <new>
#include <string>
#include <utility>

#include "lib/arguments.hpp"
#include "lib/config.hpp"
#include "lib/database.hpp"
#include "lib/database_object.hpp"
#include "lib/error_mapping.hpp"
#include "lib/guarded.hpp"
#include "lib/logging_bridge.hpp"
#include "lib/py_ref.hpp"

namespace tessaradb::python {
namespace {

// ---- VerifyReport ---------------------------------------------------------------------------

struct VerifyReportObject {
  PyObject_HEAD
  VerifyReport report;

  // Placement new builds the report in raw object storage, and destroy_members runs its destructor
  // by hand without freeing the memory; the two must be paired once each per object.
  void construct_members() noexcept { new (&report) VerifyReport(); }
  void destroy_members() noexcept { report.~VerifyReport(); }
};

// The cast is unchecked, so `self` must be a VerifyReport object; every getter and the repr reach
// the report this way.
const VerifyReport& report_of(PyObject* self) {
  return reinterpret_cast<VerifyReportObject*>(self)->report;
}

PyObject* to_py_text(const std::string& text) {
  // The "replace" handler turns invalid UTF-8 bytes into U+FFFD instead of failing, so a path or
  // problem text with stray bytes still decodes.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* to_py_list(const std::vector<std::string>& texts) {
  // The list is created at its final length and each slot is filled exactly once below; an early
  // return on a failed item leaves the partly filled list to `list`.
  PyRef list{PyList_New(static_cast<Py_ssize_t>(texts.size()))};
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = to_py_text(texts[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list.release();
}

// PyBool_FromLong maps any nonzero value to True.
PyObject* report_ok(PyObject* self, void*) { return PyBool_FromLong(report_of(self).ok()); }

PyObject* report_files(PyObject* self, void*) {
  // A new dict is built on every read, so changing it in Python does not touch the report. For
  // example, two checked files, one with a single problem, give a two-entry dict whose clean file
  // maps to an empty list.
  return guarded([&]() -> PyObject* {
    PyRef files{PyDict_New()};
    if (!files) return nullptr;
    for (const auto& [file, problems] : report_of(self).files) {
      PyRef key{to_py_text(file)}, value{to_py_list(problems)};
      // The checks short-circuit, so PyDict_SetItem runs only once both conversions have
      // succeeded. Any failure returns null with the Python error set, and the partly built dict
      // is dropped.
      if (!key || !value || PyDict_SetItem(files.get(), key.get(), value.get()) < 0) {
        return nullptr;  // does not steal
      }
    }
    return files.release();
  });
}

PyObject* report_problems(PyObject* self, void*) {
  // problems() is computed again from the report on each read, then converted into a new list.
  return guarded([&]() -> PyObject* { return to_py_list(report_of(self).problems()); });
}

PyObject* report_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const VerifyReport& report = report_of(self);
    // The list's repr supplies Python quoting of the problem texts, and %U inserts that str. For
    // example, a clean report of 5 files prints VerifyReport(ok=True, files=5, problems=[]).
    PyRef problems{to_py_list(report.problems())};
    if (!problems) return nullptr;
    PyRef listed{PyObject_Repr(problems.get())};
    if (!listed) return nullptr;
    return PyUnicode_FromFormat("VerifyReport(ok=%s, files=%zd, problems=%U)",
                                report.ok() ? "True" : "False",
                                static_cast<Py_ssize_t>(report.files.size()), listed.get());
  });
}

// No setters are given, so all three attributes are read-only. The array ends with the required
// terminating entry.
PyGetSetDef report_getset[] = {
    {"ok", report_ok, nullptr, "True when no checked file has a problem.", nullptr},
    {"files", report_files, nullptr,
     "Every checked file, by path relative to the database directory, with its problems (an "
     "empty list when clean).",
     nullptr},
    {"problems", report_problems, nullptr,
     "Every problem, each starting with its file's relative path.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kReportDoc[] =
    "What `TessaraDB.verify` found. Returned by `db.verify()` and `TessaraDB.verify(path)`.\n"
    "\n"
    "Attributes:\n"
    "    ok (bool): True when no checked file has a problem.\n"
    "    files (dict[str, list[str]]): Every checked file, by path relative to the database\n"
    "        directory, with its problems (an empty list when clean).\n"
    "    problems (list[str]): Every problem, each starting with its file's relative path.\n";

PyType_Slot report_slots[] = {
    {Py_tp_doc, const_cast<char*>(kReportDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<VerifyReportObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(report_repr)},
    {Py_tp_getset, report_getset},
    {0, nullptr},
};

PyType_Spec report_spec = {
    "tessaradb.VerifyReport", sizeof(VerifyReportObject), 0, Py_TPFLAGS_DEFAULT, report_slots,
};

PyObject* new_report(const ModuleState& state, VerifyReport report) {
  VerifyReportObject* object = alloc_object<VerifyReportObject>(state.verify_report_type);
  if (object == nullptr) return nullptr;
  // This is move-assignment, not construction, so it relies on the member already holding a
  // constructed report when alloc_object returns.
  object->report = std::move(report);
  return reinterpret_cast<PyObject*>(object);
}

// ---- TessaraDB.verify ---------------------------------------------------------------------------

PyObject* verify_open(PyObject* py_self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    if (!parse_no_arguments("TessaraDB.verify()", args, nargs, kwnames)) return nullptr;
    // The GIL is dropped only while the check reads the files, so nothing in this lambda may touch
    // Python objects. It is taken back when `unlocked` leaves scope, before the result is used.
    auto report = [&] {
      GilRelease unlocked;  // reads every file of the database
      return as_database(py_self)->db->verify();
    }();
    // Notices queued during the check are emitted with the GIL held. This happens before the
    // result is inspected, so they appear whether the check failed or not.
    emit_queued_notices();
    // Only a failure to run the check raises here; damage that was found travels inside the
    // report.
    if (!report) return map_tessaradb_err(state_of(py_self), report.error());
    return new_report(state_of(py_self), std::move(*report));
  });
}

PyObject* verify_closed(PyObject* type, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param kParams[] = {{"path"}};
    PyObject* values[1];
    if (!parse_arguments("TessaraDB.verify()", kParams, args, nargs, kwnames, values)) {
      return nullptr;
    }
    std::filesystem::path path;
    if (!to_path(values[0], "path", path)) return nullptr;
    // With no handle to read from, the module state comes from the class that verify_closed was
    // bound to by descriptor_get.
    const ModuleState& state = state_of_type(reinterpret_cast<PyTypeObject*>(type));
    auto report = [&] {
      GilRelease unlocked;
      return TessaraDB::verify_directory(path);
    }();
    emit_queued_notices();
    if (!report) return map_tessaradb_err(state, report.error());
    return new_report(state, std::move(*report));
  });
}

constexpr const char* kVerifyDoc =
    "verify(self) / TessaraDB.verify(path)\n--\n\n"
    "Check every file of a database and its state against them, changing nothing.\n"
    "\n"
    "On a handle, checks the open database: writes wait until the check ends. On the class,\n"
    "checks the closed database in `path` (one this process has open is checked through its\n"
    "open store; one another process has open raises TessaraDBIOError).\n"
    "\n"
    "Reads the log's frames, the segment files' frames, the checkpoint, the HNSW file and the\n"
    "manifest, and checks that every memory the state holds is readable from its record and\n"
    "equal to it. Damage is reported, not raised.\n"
    "\n"
    "Returns:\n"
    "    A VerifyReport: ok, files (problems per file) and problems.\n";

// The cast goes through void(*)() to pass between unrelated function pointer types. METH_FASTCALL
// | METH_KEYWORDS matches the four-parameter signature.
PyMethodDef verify_open_def = {"verify", reinterpret_cast<PyCFunction>(
                                             reinterpret_cast<void (*)()>(verify_open)),
                               METH_FASTCALL | METH_KEYWORDS, kVerifyDoc};
PyMethodDef verify_closed_def = {"verify", reinterpret_cast<PyCFunction>(
                                               reinterpret_cast<void (*)()>(verify_closed)),
                                 METH_FASTCALL | METH_KEYWORDS, kVerifyDoc};

// The descriptor: read from a handle it gives verify_open bound to the handle, read from the
// class verify_closed bound to the class.
PyObject* descriptor_get(PyObject*, PyObject* instance, PyObject* owner) {
  // Access through a handle passes that handle as `instance`; access through the class passes null
  // or None. So `db.verify` binds verify_open to db, and `TessaraDB.verify` binds verify_closed to
  // the class. A new bound function is made on each access.
  if (instance != nullptr && instance != Py_None) {
    return PyCFunction_NewEx(&verify_open_def, instance, nullptr);
  }
  return PyCFunction_NewEx(&verify_closed_def, owner, nullptr);
}

void descriptor_dealloc(PyObject* self) {
  // The type is read before the object is freed and released after, because each instance of a
  // heap type holds a reference to its type.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot descriptor_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(descriptor_get)},
    {Py_tp_dealloc, reinterpret_cast<void*>(descriptor_dealloc)},
    {Py_tp_doc, const_cast<char*>(kVerifyDoc)},
    {0, nullptr},
};

PyType_Spec descriptor_spec = {
    "tessaradb._VerifyDescriptor", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, descriptor_slots,
};

}  // namespace

PyObject* create_verify_report_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &report_spec, nullptr);
}

bool install_verify(PyObject* module, PyObject* database_type) {
  // The descriptor type exists for a single instance. The class attribute keeps that instance
  // alive, and the instance keeps its type alive after descriptor_type is released.
  PyRef descriptor_type{PyType_FromModuleAndSpec(module, &descriptor_spec, nullptr)};
  if (!descriptor_type) return false;
  auto* as_type = reinterpret_cast<PyTypeObject*>(descriptor_type.get());
  // The descriptor carries no state beyond the object header, so the bare allocation is complete.
  PyRef descriptor{as_type->tp_alloc(as_type, 0)};
  // Returns false with a Python error set if allocation or the assignment fails. Otherwise the
  // database class's `verify` attribute is replaced by the descriptor.
  return descriptor && PyObject_SetAttrString(database_type, "verify", descriptor.get()) == 0;
}

}  // namespace tessaradb::python
