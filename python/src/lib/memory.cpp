// The Python class Memory: a full stored memory as `TessaraDB.get()` returns it. Read-only; the
// content and the metadata are handed out as new objects on every access, so a caller that
// mutates them never changes the memory.

#include <new>
#include <utility>

#include "lib/conversions.hpp"
#include "lib/guarded.hpp"
#include "lib/py_ref.hpp"
#include "lib/result_types.hpp"

namespace tessaradb::python {
namespace {

// Python's object header followed by the C++ fields. tp_alloc returns raw storage without running
// C++ constructors, so alloc_object calls construct_members on a new instance and dealloc_object
// calls destroy_members; every MemoryObject passes through both, exactly once.
struct MemoryObject {
  PyObject_HEAD
  MemoryFields fields;

  // Placement new builds the strings, the optional key and the metadata in the storage tp_alloc
  // returned. It must stay noexcept because alloc_object cannot report a failure after allocating.
  void construct_members() noexcept { new (&fields) MemoryFields(); }
  void destroy_members() noexcept { fields.~MemoryFields(); }
};

// The cast holds because the type has no Py_TPFLAGS_BASETYPE flag, so every instance reaching
// these slots is a MemoryObject.
const MemoryFields& fields_of(PyObject* self) {
  return reinterpret_cast<MemoryObject*>(self)->fields;
}

// The id and the timestamps go out as unsigned 64-bit values, so ids and timestamps above 2^63
// still come back as positive ints.
PyObject* memory_get_id(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(fields_of(self).id);
}

PyObject* memory_get_namespace(PyObject* self, void*) {
  return guarded([&] { return to_py_str(fields_of(self).namespace_); });
}

PyObject* memory_get_created_at(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(fields_of(self).created_at);
}

PyObject* memory_get_importance(PyObject* self, void*) {
  // Widening float to double is exact, so Python sees the stored float32 value unchanged.
  return PyFloat_FromDouble(static_cast<double>(fields_of(self).importance));
}

// A new bytes object is built from a copy of the content, so embedded zero bytes are kept.
PyObject* memory_get_content(PyObject* self, void*) {
  const std::string& content = fields_of(self).content;
  return PyBytes_FromStringAndSize(content.data(), static_cast<Py_ssize_t>(content.size()));
}

PyObject* memory_get_metadata(PyObject* self, void*) {
  return guarded([&] { return to_py_metadata(fields_of(self).metadata); });
}

PyObject* memory_get_key(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const std::optional<std::string>& key = fields_of(self).key;
    // A memory stored without a key reads as None, not as an empty string.
    if (!key) Py_RETURN_NONE;
    return to_py_str(*key);
  });
}

PyObject* memory_get_updated_at(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(fields_of(self).updated_at);
}

// With "replace", invalid UTF-8 becomes U+FFFD instead of raising, so this getter and memory_repr
// fail only on memory errors. For example, the bytes 0x61 0xFF decode to 'a' followed by U+FFFD.
PyObject* memory_get_text(PyObject* self, void*) {
  const std::string& content = fields_of(self).content;
  return PyUnicode_DecodeUTF8(content.data(), static_cast<Py_ssize_t>(content.size()), "replace");
}

// What a repr shows of the content, at most, in characters of its text (see memory_get_text).
constexpr Py_ssize_t kReprContentChars = 40;

// Builds "Memory(id=..., namespace='...', created_at=..., content=...)". For content "hi", id 1,
// namespace ns and created_at 5, the result is Memory(id=1, namespace='ns', created_at=5,
// content='hi').
PyObject* memory_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const MemoryFields& f = fields_of(self);
    PyRef text{memory_get_text(self, nullptr)};
    if (!text) return nullptr;
    // The cut is decided from the full text's length before the text is shortened. A 50-character
    // text keeps 40 characters and gets "..."; a 40-character text is shown whole, with no "...".
    const bool cut = PyUnicode_GET_LENGTH(text.get()) > kReprContentChars;
    // PyUnicode_Substring clamps the end to the text's length, so a text shorter than 40
    // characters comes back whole.
    PyRef start{PyUnicode_Substring(text.get(), 0, kReprContentChars)};
    if (!start) return nullptr;
    // The content's start as a Python literal, so quotes and control characters stay visible.
    PyRef shown{PyObject_Repr(start.get())};
    if (!shown) return nullptr;
    PyRef head{to_py_str("Memory(id=" + std::to_string(f.id) + ", namespace='" + f.namespace_ +
                         "', created_at=" + std::to_string(f.created_at) + ", content=")};
    if (!head) return nullptr;
    // The two %U arguments are str objects and %s takes the C string, which is either "..." or
    // empty.
    return PyUnicode_FromFormat("%U%U%s)", head.get(), shown.get(), cut ? "..." : "");
  });
}

// Every setter is nullptr, so assigning any attribute raises AttributeError. The all-null entry
// ends the table.
PyGetSetDef memory_getset[] = {
    {"id", memory_get_id, nullptr, "Memory identifier.", nullptr},
    {"namespace", memory_get_namespace, nullptr, "Namespace the memory belongs to.", nullptr},
    {"metadata", memory_get_metadata, nullptr, "Key-value metadata (a new dict on every access).",
     nullptr},
    {"created_at", memory_get_created_at, nullptr, "Creation time as a Unix timestamp.", nullptr},
    {"importance", memory_get_importance, nullptr, "Importance score.", nullptr},
    {"content", memory_get_content, nullptr, "Raw content bytes.", nullptr},
    {"key", memory_get_key, nullptr, "The caller's key, unique within the namespace, or None.",
     nullptr},
    {"updated_at", memory_get_updated_at, nullptr,
     "Time of the last update in place as a Unix timestamp (created_at until then).", nullptr},
    {"text", memory_get_text, nullptr,
     "The content decoded as UTF-8, invalid bytes replaced by U+FFFD.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kMemoryDoc[] =
    "A full memory entry. Returned by `TessaraDB.get()`.\n"
    "\n"
    "Attributes:\n"
    "    id (int): Memory identifier.\n"
    "    namespace (str): Namespace the memory belongs to.\n"
    "    metadata (dict[str, str | int | float | bool | list]): Key-value metadata, each value\n"
    "        with the type it was stored with.\n"
    "    created_at (int): Creation time as a Unix timestamp.\n"
    "    importance (float): Importance score.\n"
    "    content (bytes): Raw content bytes.\n"
    "    text (str): The content decoded as UTF-8 (invalid bytes replaced).\n"
    "    key (str | None): The caller's key, unique within the namespace.\n"
    "    updated_at (int): Time of the last update in place (created_at until then).\n";

// Python code cannot instantiate the class; instances come only from new_memory.
PyType_Slot memory_slots[] = {
    {Py_tp_doc, const_cast<char*>(kMemoryDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<MemoryObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(memory_repr)},
    {Py_tp_getset, memory_getset},
    {0, nullptr},
};

// Default flags only: the type cannot be subclassed, which fields_of relies on.
PyType_Spec memory_spec = {
    "tessaradb.Memory", sizeof(MemoryObject), 0, Py_TPFLAGS_DEFAULT, memory_slots,
};

}  // namespace

// Binding the type to the module lets state_of_type find this module's state from an instance.
PyObject* create_memory_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &memory_spec, nullptr);
}

// The fields are moved over the default-constructed members. When allocation fails, nullptr is
// returned with the allocator's exception set.
PyObject* new_memory(const ModuleState& state, MemoryFields fields) {
  MemoryObject* memory = alloc_object<MemoryObject>(state.memory_type);
  if (memory == nullptr) return nullptr;
  memory->fields = std::move(fields);
  return reinterpret_cast<PyObject*>(memory);
}

}  // namespace tessaradb::python
