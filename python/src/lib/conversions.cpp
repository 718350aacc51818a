// Conversions between Python values and C++ values; see conversions.hpp for the contracts.

#include "lib/conversions.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "lib/py_ref.hpp"

namespace tessaradb::python {
namespace {

// The type's own name without its module ("NoneType", "ndarray").
std::string short_type_name(PyObject* value) {
  // Python's tp_name can carry a dotted module path; only the text after the last dot is kept, and
  // a name with no dot is returned whole.
  const char* full = Py_TYPE(value)->tp_name;
  const char* dot = std::strrchr(full, '.');
  return dot != nullptr ? dot + 1 : full;
}

// Releases a buffer view on every path out of a scope.
class BufferView {
 public:
  // Succeeds for exporters that can describe their memory with shape, strides and format.
  bool acquire(PyObject* exporter) {
    // The flags ask for shape, strides and a format string but not for writability, so read-only
    // exporters qualify too.
    if (PyObject_GetBuffer(exporter, &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      PyErr_Clear();  // not every exporter can: the element-by-element path still works
      return false;
    }
    // held_ lets the destructor skip PyBuffer_Release after a failed acquire, which leaves nothing
    // to release.
    held_ = true;
    return true;
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  const Py_buffer& view() const { return view_; }

 private:
  // Value-initialised so the view holds null pointers until acquire fills it.
  Py_buffer view_{};
  bool held_ = false;
};

// Unsupported makes both buffer readers return false, so the caller falls back to reading element
// by element.
enum class ElementType { Unsupported, Float32, Float64 };

// Only native byte order: anything else takes the element-by-element path, which gives the same
// values through the exporter's own element access.
ElementType element_type(const Py_buffer& view) {
  // Without a format string the element type cannot be known, so the buffer is refused.
  if (view.format == nullptr) return ElementType::Unsupported;
  std::string_view format = view.format;
  // '@' and '=' mean native order, and '<' is native only on a little-endian host; the prefix is
  // dropped in those cases. For example, "<d" on such a host becomes "d", while ">f" keeps its
  // prefix and ends as Unsupported.
  if (!format.empty() && (format[0] == '@' || format[0] == '=' ||
                          (format[0] == '<' && std::endian::native == std::endian::little))) {
    format.remove_prefix(1);
  }
  // The itemsize check ties each format to the 4- and 8-byte widths that read_floats copies.
  if (format == "f" && view.itemsize == 4) return ElementType::Float32;
  if (format == "d" && view.itemsize == 8) return ElementType::Float64;
  return ElementType::Unsupported;
}

// Reads `count` elements of `type` that lie `stride` bytes apart from `start` into `out`, float64
// narrowed as the hardware rounds. Elements may be unaligned.
void read_floats(ElementType type, const char* start, Py_ssize_t stride, std::size_t count,
                 float* out) {
  // A contiguous float32 run is copied in one memcpy. The copy is skipped for zero elements
  // because an empty vector's data() may be null, and memcpy requires valid pointers even for size
  // zero.
  if (type == ElementType::Float32 && stride == sizeof(float)) {
    if (count != 0) std::memcpy(out, start, count * sizeof(float));
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // The offset is computed in signed Py_ssize_t because a stride may be negative (a reversed
    // view): with stride -4, element 2 lies at start - 8.
    const char* element = start + static_cast<Py_ssize_t>(i) * stride;
    if (type == ElementType::Float32) {
      // memcpy instead of a pointer cast reads unaligned elements without undefined behaviour.
      std::memcpy(&out[i], element, sizeof(float));
    } else {
      double d;
      std::memcpy(&d, element, sizeof(double));
      // Narrowing through narrow_to_float gives the same float that to_embedding's
      // element-by-element path produces for the same double.
      out[i] = narrow_to_float(d);
    }
  }
}

// Reads a one-dimensional float32 or float64 buffer. Returns false (nothing set) when the object
// is no such buffer.
bool read_float_buffer(PyObject* value, std::vector<float>& out) {
  // This cheap check avoids a failing PyObject_GetBuffer for objects that export no buffer at all.
  if (!PyObject_CheckBuffer(value)) return false;
  BufferView buffer;
  if (!buffer.acquire(value)) return false;
  const Py_buffer& view = buffer.view();
  const ElementType type = element_type(view);
  // On this early return the BufferView destructor still releases the view, and `out` is left
  // untouched.
  if (view.ndim != 1 || type == ElementType::Unsupported) return false;
  const auto count = static_cast<std::size_t>(view.shape[0]);
  // Without a strides array the buffer is contiguous, so consecutive elements are itemsize bytes
  // apart.
  const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
  // The vector is sized first so that out.data() addresses `count` floats before read_floats
  // writes into it.
  out.resize(count);
  read_floats(type, static_cast<const char*>(view.buf), stride, count, out.data());
  return true;
}

}  // namespace

float narrow_to_float(double value) noexcept {
  // The negated comparison also lets NaN through (every comparison with NaN is false), so NaN,
  // infinities' neighbours below FLT_MAX and all in-range values take the plain cast, which is
  // defined for them.
  if (!(std::fabs(value) > static_cast<double>(FLT_MAX))) return static_cast<float>(value);
  // Above FLT_MAX, round to nearest still gives FLT_MAX until half an ulp (2^103) beyond it; the
  // tie goes to the even neighbour, which is infinity.
  const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  // Worked example: 1e39 lies far above the limit and becomes infinity, while FLT_MAX + 2^102 is
  // still below it and stays FLT_MAX; an infinite input also reaches infinity here.
  const float magnitude = std::fabs(value) >= limit ? std::numeric_limits<float>::infinity()
                                                    : FLT_MAX;
  // signbit keeps the sign, so -1e39 gives negative infinity.
  return std::signbit(value) ? -magnitude : magnitude;
}

bool argument_error(const char* name) {
  // Only these two classes are rewritten; any other pending exception, such as MemoryError or
  // UnicodeEncodeError, is left exactly as it was.
  const bool is_type_error = PyErr_ExceptionMatches(PyExc_TypeError);
  if (!is_type_error && !PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  PyObject* kind = is_type_error ? PyExc_TypeError : PyExc_OverflowError;
#if PY_VERSION_HEX >= 0x030C0000
  // Taking the exception out clears the error indicator; `cause` now owns the instance.
  PyRef cause{PyErr_GetRaisedException()};
#else
  PyObject *type = nullptr, *raw_value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &raw_value, &traceback);
  // Normalising turns the fetched value into an exception instance, and the traceback is attached
  // to it so the cause keeps it once the separate references are dropped.
  PyErr_NormalizeException(&type, &raw_value, &traceback);
  if (traceback != nullptr && raw_value != nullptr) PyException_SetTraceback(raw_value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyRef cause{raw_value};
#endif
  if (!cause) return false;
  // Each failing step below leaves its own new exception pending in place of the original one.
  PyRef text{PyObject_Str(cause.get())};
  if (!text) return false;
  // %U inserts a str object, so an original text "X" becomes "argument 'mid': X".
  PyRef wrapped{PyUnicode_FromFormat("argument '%s': %U", name, text.get())};
  if (!wrapped) return false;
  // A new instance of the same class as the original is built around the prefixed text.
  PyRef error{PyObject_CallOneArg(kind, wrapped.get())};
  if (!error) return false;
  // release() hands the reference to PyException_SetCause so the PyRef does not drop it a second
  // time.
  PyException_SetCause(error.get(), cause.release());  // steals the cause
  PyErr_SetObject(kind, error.get());
  // Returning false lets callers write `return argument_error(name);`.
  return false;
}

bool raise_cannot_convert(const char* name, PyObject* value, const char* target) {
  const std::string message = std::string("argument '") + name + "': '" + short_type_name(value) +
                              "' object cannot be converted to '" + target + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  // Always false, so callers can return the call's result directly.
  return false;
}

bool to_u64(PyObject* value, const char* name, std::uint64_t& out) {
  PyRef index;
  if (PyLong_Check(value)) {
    // An int or int subclass is used as it is, with no conversion call.
    index = PyRef::borrow(value);
  } else if (PyIndex_Check(value)) {
    // PyNumber_Index runs the object's __index__, which may fail; for example numpy.int64(5)
    // becomes the int 5. A float has no __index__ and falls to the branch below.
    index = PyRef{PyNumber_Index(value)};
    if (!index) return argument_error(name);
  } else {
    return raise_cannot_convert(name, value, "int");
  }
  // Negative ints and values of 2^64 or more raise OverflowError here, which argument_error then
  // prefixes with the name.
  const unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
  // -1 cast to unsigned is also the legitimate result 2^64 - 1, so only a pending exception marks
  // a failure.
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return argument_error(name);
  }
  out = converted;
  return true;
}

bool to_size(PyObject* value, const char* name, std::size_t& out) {
  std::uint64_t wide = 0;
  if (!to_u64(value, name, wide)) return false;
  // This can only fire where size_t is narrower than 64 bits; with a 32-bit size_t, 2^32 is
  // refused here.
  if (wide > std::numeric_limits<std::size_t>::max()) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': int too big to convert", name);
    return false;
  }
  out = static_cast<std::size_t>(wide);
  return true;
}

bool to_f32(PyObject* value, const char* name, float& out) {
  // PyFloat_AsDouble also accepts objects with __float__ or __index__, so ints pass as well.
  const double d = PyFloat_AsDouble(value);
  // -1.0 is a valid value, so only a pending exception marks a failure.
  if (d == -1.0 && PyErr_Occurred()) return argument_error(name);
  out = narrow_to_float(d);
  return true;
}

bool to_utf8_view(PyObject* value, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(value)) return raise_cannot_convert(name, value, "str");
  Py_ssize_t size = 0;
  // The pointer refers to UTF-8 data the str object keeps, which is why the view is only valid
  // while `value` lives. A str with lone surrogates fails with UnicodeEncodeError, which
  // argument_error passes through unchanged.
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) return argument_error(name);
  out = std::string_view(utf8, static_cast<std::size_t>(size));
  return true;
}

bool to_string(PyObject* value, const char* name, std::string& out) {
  std::string_view utf8;
  if (!to_utf8_view(value, name, utf8)) return false;
  // The bytes are copied, so the result outlives the str.
  out.assign(utf8);
  return true;
}

bool to_embedding(PyObject* value, const char* name, std::vector<float>& out) {
  // A str is itself a sequence (of one-character strs), so it is refused explicitly before the
  // sequence path could try it.
  if (PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': Can't extract `str` to `Vec`", name);
    return false;
  }
  // A refused buffer sets no exception and falls through to the sequence path, which reads the
  // same values more slowly.
  if (read_float_buffer(value, out)) return true;
  if (!PySequence_Check(value)) return raise_cannot_convert(name, value, "Sequence");
  // A __len__ that fails gives -1 with its exception set.
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) return argument_error(name);
  // Any earlier contents of a reused `out` are dropped before appending.
  out.clear();
  // A sequence may claim any length; memory grows with the elements actually read.
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(size), 1 << 16));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item{PySequence_GetItem(value, i)};
    if (!item) return argument_error(name);
    // Exact floats are read without a call; anything else (ints, numpy scalars, objects with
    // __float__) goes through PyFloat_AsDouble.
    const double d =
        PyFloat_CheckExact(item.get()) ? PyFloat_AS_DOUBLE(item.get()) : PyFloat_AsDouble(item.get());
    if (d == -1.0 && PyErr_Occurred()) return argument_error(name);
    out.push_back(narrow_to_float(d));
  }
  return true;
}

namespace {

// Reads a two-dimensional float32 or float64 buffer row by row. Returns false (nothing set) when
// the object is no such buffer.
bool read_float_matrix(PyObject* value, std::vector<std::vector<float>>& out) {
  if (!PyObject_CheckBuffer(value)) return false;
  BufferView buffer;
  if (!buffer.acquire(value)) return false;
  const Py_buffer& view = buffer.view();
  const ElementType type = element_type(view);
  if (view.ndim != 2 || type == ElementType::Unsupported) return false;
  const auto rows = static_cast<std::size_t>(view.shape[0]);
  const auto columns = static_cast<std::size_t>(view.shape[1]);
  const Py_ssize_t row_stride =
      view.strides != nullptr ? view.strides[0] : view.itemsize * view.shape[1];
  const Py_ssize_t column_stride = view.strides != nullptr ? view.strides[1] : view.itemsize;
  const auto* base = static_cast<const char*>(view.buf);
  // Resets `out` to `rows` empty vectors, whatever it held before.
  out.assign(rows, {});
  for (std::size_t r = 0; r < rows; ++r) {
    out[r].resize(columns);
    // Each row goes through the one-dimensional reader, so a transposed array, whose column stride
    // differs from itemsize, takes the element loop.
    read_floats(type, base + static_cast<Py_ssize_t>(r) * row_stride, column_stride, columns,
                out[r].data());
  }
  return true;
}

}  // namespace

bool to_embedding_rows(PyObject* value, const char* name, std::vector<std::vector<float>>& out) {
  if (read_float_matrix(value, out)) return true;
  // Having no buffer path left, these objects are refused here rather than iterated; otherwise a
  // bytes object or a one-dimensional array would be read as a sequence of rows.
  if (PyUnicode_Check(value) || PyBytes_Check(value) || PyObject_CheckBuffer(value)) {
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': expected a two-dimensional float32 or float64 array or a "
                 "sequence of sequences, not '%s'",
                 name, short_type_name(value).c_str());
    return false;
  }
  // For a list or tuple PySequence_Fast gives the object itself, otherwise a new list. Its error
  // message is empty because the exception is cleared and replaced just below.
  PyRef items{PySequence_Fast(value, "")};
  if (!items) {
    PyErr_Clear();
    return raise_cannot_convert(name, value, "Sequence");
  }
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  // Pre-sizing lets each row be converted in place.
  out.assign(static_cast<std::size_t>(count), {});
  for (Py_ssize_t i = 0; i < count; ++i) {
    // For example, row 2 of "embeddings" is named "embeddings[2]", so any error from to_embedding
    // names the row.
    const std::string row_name = std::string(name) + "[" + std::to_string(i) + "]";
    if (!to_embedding(PySequence_Fast_GET_ITEM(items.get(), i), row_name.c_str(),
                      out[static_cast<std::size_t>(i)])) {
      return false;
    }
  }
  return true;
}

namespace {

// Ends the TypeError text raised for an unsupported metadata value.
constexpr const char* kMetadataTypes = "str, int, float, bool or a list of them";

}  // namespace

bool to_metadata_scalar(PyObject* item, const char* name, const std::string& key,
                        std::optional<MetadataScalar>& out) {
  // Reset first, so an item of an unsupported type comes back as true with `out` empty.
  out.reset();
  if (PyUnicode_Check(item)) {
    std::string text;
    if (!to_string(item, name, text)) return false;
    out.emplace(std::in_place_type<std::string>, std::move(text));
  } else if (PyBool_Check(item)) {
    out.emplace(std::in_place_type<bool>, item == Py_True);
  } else if (PyFloat_Check(item)) {
    const double d = PyFloat_AsDouble(item);
    if (d == -1.0 && PyErr_Occurred()) return false;
    // NaN and both infinities are refused with ValueError naming the key.
    if (!std::isfinite(d)) {
      PyErr_Format(PyExc_ValueError, "argument '%s': value of key '%s' is not a finite number",
                   name, key.c_str());
      return false;
    }
    out.emplace(std::in_place_type<double>, d);
  } else if (PyLong_Check(item) || PyIndex_Check(item)) {
    PyRef number{PyNumber_Index(item)};
    if (!number) return false;
    int overflow = 0;
    // Out-of-range values set `overflow` instead of raising: 2**63 gives overflow = 1 and -2**63 -
    // 1 gives -1.
    const long long v = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0) {
      PyErr_Format(PyExc_OverflowError,
                   "argument '%s': value of key '%s' does not fit a signed 64-bit integer", name,
                   key.c_str());
      return false;
    }
    out.emplace(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v));
  }
  return true;
}

namespace {

bool unsupported_metadata_value(PyObject* item, const char* name, const std::string& key) {
  const std::string message = std::string("argument '") + name + "': value of key '" + key +
                              "' has type '" + short_type_name(item) + "'; expected " +
                              kMetadataTypes;
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

}  // namespace

bool to_metadata_value(PyObject* item, const char* name, const std::string& key,
                       MetadataValue& out) {
  std::optional<MetadataScalar> scalar;
  // A scalar is tried first; a list only gets this far with `scalar` empty.
  if (!to_metadata_scalar(item, name, key, scalar)) return false;
  if (scalar) {
    // The held alternative is moved into a MetadataValue of the same kind.
    out = std::visit([](auto&& v) { return MetadataValue(std::move(v)); }, std::move(*scalar));
    return true;
  }
  // Only a list is accepted as a compound value: a tuple or a dict raises TypeError naming the
  // key.
  if (!PyList_Check(item)) return unsupported_metadata_value(item, name, key);
  // A copy of the list: converting an element may run Python code that changes the original.
  PyRef elements{PySequence_List(item)};
  if (!elements) return false;
  const Py_ssize_t size = PyList_GET_SIZE(elements.get());
  MetadataValue::List list;
  list.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* element = PyList_GET_ITEM(elements.get(), i);  // borrowed from our copy
    if (!to_metadata_scalar(element, name, key, scalar)) return false;
    // Elements must be scalars: [[1]] raises TypeError naming the key with type 'list'.
    if (!scalar) return unsupported_metadata_value(element, name, key);
    list.push_back(std::move(*scalar));
  }
  out = MetadataValue(std::move(list));
  return true;
}

namespace {

PyObject* to_py_scalar(const MetadataScalar& scalar) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return to_py_str(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return PyLong_FromLongLong(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return PyFloat_FromDouble(v);
        } else {
          // Any other alternative is a bool.
          return PyBool_FromLong(v ? 1 : 0);
        }
      },
      scalar);
}

PyObject* to_py_metadata_value(const MetadataValue& value) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MetadataValue::List>) {
          // The list is sized first and each slot filled once; releasing it with unfilled slots
          // after a failure is allowed.
          PyRef list{PyList_New(static_cast<Py_ssize_t>(v.size()))};
          if (!list) return nullptr;
          for (std::size_t i = 0; i < v.size(); ++i) {
            PyObject* element = to_py_scalar(v[i]);
            if (element == nullptr) return nullptr;
            // PyList_SET_ITEM takes over `element`, so no PyRef is kept for it.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), element);  // steals
          }
          return list.release();
        } else {
          // Non-list alternatives are wrapped back into a MetadataScalar of the same type so that
          // to_py_scalar does the work.
          return to_py_scalar(MetadataScalar(std::in_place_type<T>, v));
        }
      },
      value.variant());
}

}  // namespace

bool to_metadata(PyObject* value, const char* name, Metadata& out) {
  // Dict subclasses pass this check too.
  if (!PyDict_Check(value)) return raise_cannot_convert(name, value, "dict");
  // PyDict_Items returns a new list of (key, value) tuples, a snapshot of the dict.
  PyRef items{PyDict_Items(value)};
  if (!items) return false;
  // If a later item fails, `out` keeps the entries converted up to that point.
  out.clear();
  const Py_ssize_t size = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);  // a (key, value) tuple we hold
    std::string key;
    // A non-str key raises the TypeError with target 'str', naming the argument.
    if (!to_string(PyTuple_GET_ITEM(pair, 0), name, key)) return false;
    MetadataValue converted;
    if (!to_metadata_value(PyTuple_GET_ITEM(pair, 1), name, key, converted)) return false;
    // insert_or_assign lets an equal later key overwrite the earlier one.
    out.insert_or_assign(std::move(key), std::move(converted));
  }
  return true;
}

bool to_optional_metadata(PyObject* value, const char* name, std::optional<Metadata>& out) {
  // nullptr is what a parameter that was not passed gives.
  if (value == nullptr || value == Py_None) {
    out.reset();
    return true;
  }
  Metadata map;
  // Converted into a local map, so `out` is only set when the whole dict converts.
  if (!to_metadata(value, name, map)) return false;
  out = std::move(map);
  return true;
}

bool to_content(PyObject* value, const char* name, std::string& out) {
  if (PyBytes_Check(value)) {
    // Bytes and bytes subclasses are stored byte for byte.
    out.assign(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
    return true;
  }
  // The message names str, as it did when content could only be one.
  if (!PyUnicode_Check(value)) return raise_cannot_convert(name, value, "str");
  if (PyUnicode_IS_ASCII(value)) return to_string(value, name, out);  // its own bytes, no copy
  // Encoded by code point: the size first, then the bytes. A surrogate cannot be encoded; the
  // conversion Python does raises the UnicodeEncodeError it deserves.
  const int kind = PyUnicode_KIND(value);
  const void* data = PyUnicode_DATA(value);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
  std::size_t size = 0;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    // A surrogate is handed to to_string, whose UTF-8 conversion raises UnicodeEncodeError.
    if (c >= 0xD800 && c <= 0xDFFF) return to_string(value, name, out);
    // For example, 'é' (U+00E9) takes 2 bytes, '€' (U+20AC) takes 3 and U+1F600 takes 4.
    size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  // Resized once to the exact total, so the second pass writes straight into `out` without
  // reallocating.
  out.resize(size);
  char* at = out.data();
  const auto put = [&](unsigned bits) { *at++ = static_cast<char>(bits); };
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      // 'é' 0xE9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // '€' 0x20AC gives 0xE2, 0x82, 0xAC.
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      // A code point is at most 0x10FFFF, so c >> 18 is at most 4 and fits the lead byte.
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  return true;
}

PyObject* to_py_metadata(const Metadata& metadata) {
  PyRef dict{PyDict_New()};
  if (!dict) return nullptr;
  for (const auto& [key, value] : metadata) {
    PyRef k{to_py_str(key)}, v{to_py_metadata_value(value)};
    // PyDict_SetItem keeps its own references; the PyRefs drop theirs each iteration, and on
    // failure the partly built dict is released.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;  // no steal
  }
  return dict.release();
}

PyObject* to_py_str(std::string_view text) {
  // A null errors argument means strict decoding: invalid UTF-8 raises UnicodeDecodeError and
  // returns nullptr.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

PyObject* to_py_dict(const StrMap& map) {
  PyRef dict{PyDict_New()};
  if (!dict) return nullptr;
  for (const auto& [key, value] : map) {
    PyRef k{to_py_str(key)}, v{to_py_str(value)};
    // The same reference handling as to_py_metadata, with both keys and values decoded as strict
    // UTF-8.
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;  // no steal
  }
  return dict.release();
}

}  // namespace tessaradb::python
