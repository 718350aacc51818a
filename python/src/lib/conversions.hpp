#pragma once

// Conversions between Python values and the C++ values the database takes and returns.
//
// The Python-to-C++ functions return false with a Python exception set when the value does not
// convert. A TypeError or OverflowError then names the argument: "argument 'namespace': 'NoneType'
// object cannot be converted to 'str'". Negative integers raise OverflowError. Other exceptions
// raised while converting (MemoryError, an exception from a user's __float__) pass unchanged.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata.hpp"

namespace tessaradb::python {

using StrMap = std::map<std::string, std::string>;

// Rewrites the pending TypeError or OverflowError as the same class with "argument '<name>': "
// in front of its text (the original becomes its cause). Always returns false.
bool argument_error(const char* name);

// Raises TypeError "argument '<name>': '<type of value>' object cannot be converted to '<target>'".
bool raise_cannot_convert(const char* name, PyObject* value, const char* target);

// An int (or an object with __index__, such as numpy.int64) in [0, 2**64).
bool to_u64(PyObject* value, const char* name, std::uint64_t& out);
// The same, bounded by the range of std::size_t.
bool to_size(PyObject* value, const char* name, std::size_t& out);
// A real number narrowed to 32-bit float (values beyond its range become infinities, as the
// hardware rounds them).
bool to_f32(PyObject* value, const char* name, float& out);
// A str (or subclass) as its UTF-8 bytes. A str holding lone surrogates raises
// UnicodeEncodeError.
bool to_string(PyObject* value, const char* name, std::string& out);
// The same bytes as a view, valid while `value` lives: an ASCII str's own bytes, or the UTF-8
// copy Python keeps with any other str.
bool to_utf8_view(PyObject* value, const char* name, std::string_view& out);

// An embedding: any sequence of real numbers except str, narrowed element by element to 32-bit
// floats. Objects exporting a one-dimensional float32 or float64 buffer in native byte order
// (numpy arrays, array.array, memoryviews, also strided) are read straight from their memory and
// give exactly the values the element-by-element path gives. A str raises TypeError
// "argument '<name>': Can't extract `str` to `Vec`". The length is not checked here.
bool to_embedding(PyObject* value, const char* name, std::vector<float>& out);

// Many embeddings: a two-dimensional float32 or float64 buffer in native byte order (a NumPy
// array; each row read straight from the buffer's memory, strided or not), or any other
// sequence whose items to_embedding takes (a list of lists, a list of arrays). A str, a
// one-dimensional buffer or a buffer of another element type raise TypeError naming the
// argument; an item that does not convert raises naming the argument and the row
// ("argument 'embeddings[2]': ..."). Lengths are not checked here.
bool to_embedding_rows(PyObject* value, const char* name, std::vector<std::vector<float>>& out);

// Metadata: a dict with str keys whose values are str, int (signed 64-bit; bool is a bool, and
// objects with __index__ such as numpy.int64 are ints), float (finite) or bool, or a list of
// these scalars. A value of any other type raises TypeError naming the key ("argument
// 'metadata': value of key 'k' has type 'dict'; expected str, int, float, bool or a list of
// them"); an int beyond 64 bits OverflowError and a NaN or infinity ValueError, both naming the
// key. A non-str key raises TypeError ("argument 'metadata': 'int' object cannot be converted to
// 'str'"). The dict's items are copied first, so a value whose conversion runs Python code
// (__index__) cannot change the dict being read.
bool to_metadata(PyObject* value, const char* name, Metadata& out);
// The same, with None (or a parameter not passed) giving no map.
bool to_optional_metadata(PyObject* value, const char* name, std::optional<Metadata>& out);
// One value of a metadata dict (`item`, under `key`), with the same errors.
bool to_metadata_value(PyObject* item, const char* name, const std::string& key,
                       MetadataValue& out);
// One scalar of such a value: true with `out` set, true with `out` empty for a value of another
// type (the caller decides what that means), or false with the exception for a non-finite float
// or an int beyond 64 bits set (naming `key`).
bool to_metadata_scalar(PyObject* item, const char* name, const std::string& key,
                        std::optional<MetadataScalar>& out);

// Content: a str (stored as its UTF-8 bytes) or bytes (stored as they are). A str other than
// ASCII is encoded straight into `out`, without the UTF-8 copy Python would keep with the str
// for as long as it lives: a large content is held once by the caller and once here.
bool to_content(PyObject* value, const char* name, std::string& out);

// New references, nullptr with an exception set on failure. Text is decoded as strict UTF-8.
PyObject* to_py_str(std::string_view text);
PyObject* to_py_dict(const StrMap& map);
// A dict of the typed values: str, int, float, bool or a list of them, each as stored.
PyObject* to_py_metadata(const Metadata& metadata);

// Narrows like the hardware does (round to nearest; beyond the float range to an infinity)
// without the undefined behaviour of an out-of-range static_cast.
float narrow_to_float(double value) noexcept;

}  // namespace tessaradb::python
