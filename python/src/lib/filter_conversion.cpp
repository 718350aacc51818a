// Python filter dicts to compiled filters; see filter_conversion.hpp for the contract.

#include "lib/filter_conversion.hpp"

#include <string>
#include <utility>
#include <vector>

#include "lib/conversions.hpp"
#include "lib/py_ref.hpp"

namespace tessaradb::python {
namespace {

// Turns a converted metadata value into document form. A list becomes an Array with each scalar
// wrapped separately, and a scalar becomes a single FilterDocument. For example, metadata [1, "a"]
// gives an Array of the documents 1 and "a".
FilterDocument document_of(const MetadataValue& value) {
  return std::visit(
      [](const auto& v) -> FilterDocument {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MetadataValue::List>) {
          FilterDocument::Array items;
          items.reserve(v.size());
          for (const MetadataScalar& element : v) {
            items.push_back(std::visit([](const auto& x) { return FilterDocument{x}; }, element));
          }
          return FilterDocument{std::move(items)};
        } else {
          return FilterDocument{v};
        }
      },
      value.variant());
}

// Reads a Python dict recursively. path_ holds the chain of keys and indexes leading to the value
// being read, so fail can say where a bad value sits. name_ is the argument name used in every
// message.
class DocumentReader {
 public:
  explicit DocumentReader(const char* name) : name_(name) {}

  // The top-level dict: the fields of today's equality filters convert as metadata values.
  bool read_top(PyObject* value, FilterDocument& out) {
    if (!PyDict_Check(value)) return raise_cannot_convert(name_, value, "dict");
    return read_dict(value, out, /*top=*/true);
  }

 private:
  bool read_dict(PyObject* value, FilterDocument& out, bool top) {
    // The items are copied first: converting a value may run Python code (__index__).
    PyRef items{PyDict_Items(value)};
    if (!items) return false;
    FilterDocument::Object fields;
    const Py_ssize_t size = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      std::string key;
      if (!to_string(PyTuple_GET_ITEM(pair, 0), name_, key)) return false;
      PyObject* item = PyTuple_GET_ITEM(pair, 1);
      FilterDocument converted;
      path_.push_back("['" + key + "']");
      // Only a non-dict value under a top-level key that does not start with '$' takes the
      // metadata route, and an empty key counts as a plain field. So in {"age": 3} the 3 converts
      // as metadata, while {"$or": [...]} and {"age": {"$gt": 3}} go through read_value.
      const bool legacy = top && !PyDict_Check(item) && (key.empty() || key.front() != '$');
      bool ok = true;
      if (legacy) {
        MetadataValue metadata;
        ok = to_metadata_value(item, name_, key, metadata);
        if (ok) converted = document_of(metadata);
      } else {
        ok = read_value(item, key, converted);
      }
      // The step is popped before ok is checked, so path_ stays balanced on both outcomes. On
      // failure the exception is already set.
      path_.pop_back();
      if (!ok) return false;
      // Fields keep the dict's item order, stored as an Object of (key, document) pairs.
      fields.emplace_back(std::move(key), std::move(converted));
    }
    out.value = std::move(fields);
    return true;
  }

  bool read_value(PyObject* value, const std::string& key, FilterDocument& out) {
    if (PyDict_Check(value)) return read_dict(value, out, /*top=*/false);
    if (PyList_Check(value)) {
      // PySequence_List gives a new list, so the loop indexes that copy rather than the caller's
      // list.
      PyRef elements{PySequence_List(value)};
      if (!elements) return false;
      FilterDocument::Array items;
      const Py_ssize_t size = PyList_GET_SIZE(elements.get());
      for (Py_ssize_t i = 0; i < size; ++i) {
        // Each index joins path_ while its element is read, so an error in a nested element names
        // its position down to the index.
        path_.push_back("[" + std::to_string(i) + "]");
        items.emplace_back();
        const bool ok = read_value(PyList_GET_ITEM(elements.get(), i), key, items.back());
        path_.pop_back();
        if (!ok) return false;
      }
      out.value = std::move(items);
      return true;
    }
    std::optional<MetadataScalar> scalar;
    if (!to_metadata_scalar(value, name_, key, scalar)) {
      // OverflowError and ValueError from the scalar conversion are replaced by a ValueError
      // naming the path. Any other exception, such as a TypeError, is returned unchanged.
      const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
      if (!overflow && !PyErr_ExceptionMatches(PyExc_ValueError)) return false;
      PyErr_Clear();
      return fail(overflow ? "an int that does not fit a signed 64-bit integer"
                           : "a number that is not finite");
    }
    // A successful conversion that yields no scalar means the value's type has no meaning in the
    // filter language.
    if (!scalar) {
      return fail(std::string("a value of type '") + Py_TYPE(value)->tp_name +
                  "' has no meaning in a filter; expected a dict, a list, str, int, float or "
                  "bool");
    }
    out = std::visit([](auto&& v) { return FilterDocument{std::move(v)}; }, std::move(*scalar));
    return true;
  }

  // Raises ValueError "argument '<name>': at <path>: <reason>".
  bool fail(const std::string& reason) {
    std::string where;
    for (const std::string& step : path_) where += step;
    PyErr_Format(PyExc_ValueError, "argument '%s': at %s: %s", name_, where.c_str(),
                 reason.c_str());
    return false;
  }

  const char* name_;
  std::vector<std::string> path_;
};

}  // namespace

// out is reset first, so after None, a missing argument or any failure it holds no filter. A
// compile failure is reported as a ValueError carrying the argument name.
bool to_filter(PyObject* value, const char* name, FilterPtr& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  FilterDocument document;
  if (!DocumentReader(name).read_top(value, document)) return false;
  auto compiled = compile_filter(document);
  if (!compiled) {
    PyErr_Format(PyExc_ValueError, "argument '%s': %s", name, compiled.error().message().c_str());
    return false;
  }
  out = std::move(*compiled);
  return true;
}

}  // namespace tessaradb::python
