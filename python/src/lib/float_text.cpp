// Embeddings as decimal text, for the JSON-lines export and import of tessaradb._transfer: the
// module's private functions _float32_text and _parse_float32_text. Writing and reading a few
// hundred numbers a row through Python floats and their reprs is what would bound those paths;
// here each number costs one std::to_chars or std::from_chars.

#include "lib/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "lib/conversions.hpp"
#include "lib/guarded.hpp"
#include "lib/py_ref.hpp"

namespace tessaradb::python {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number at the start of `text`, or 0 when none starts there:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?. from_chars alone would also take "inf", "1.",
// ".5" or "01".
std::size_t json_number_length(std::string_view text) {
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return at > start;
  };
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (!digits()) {
    return 0;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (!digits()) return 0;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) return 0;
  }
  return at;
}

// Parses the body of a JSON array of numbers ("0.5, -1e-3,2"). Each number is read as the
// double JSON gives it and narrowed as every other embedding is (narrow_to_float), so the
// result equals converting json.loads' list. Returns false for anything else, including a
// number beyond the double range.
bool parse_numbers(std::string_view text, std::vector<float>& out) {
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < text.size() && is_json_space(text[at])) ++at;
  };
  skip_space();
  if (at == text.size()) return true;  // an empty array
  while (true) {
    const std::size_t length = json_number_length(text.substr(at));
    if (length == 0) return false;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + length, value);
    if (error != std::errc() || end != text.data() + at + length) return false;
    out.push_back(narrow_to_float(value));
    at += length;
    skip_space();
    if (at == text.size()) return true;
    if (text[at] != ',') return false;
    ++at;
    skip_space();
  }
}

// A float32 memoryview over a new bytes object holding `values` (as get_embedding returns).
PyObject* to_float32_view(const std::vector<float>& values) {
  PyRef bytes{PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                        static_cast<Py_ssize_t>(values.size() * sizeof(float)))};
  if (!bytes) return nullptr;
  PyRef view{PyMemoryView_FromObject(bytes.get())};
  if (!view) return nullptr;
  return PyObject_CallMethod(view.get(), "cast", "s", "f");
}

}  // namespace

const char* const kFloat32TextDoc =
    "_float32_text($module, values, /)\n--\n\n"
    "The values (any embedding: a float32 buffer, a list of floats) narrowed to float32 and\n"
    "written as comma-separated decimals, each the shortest text that reads back as the same\n"
    "float32. Raises ValueError for a value that is not finite.";

PyObject* float32_text_function(PyObject*, PyObject* values) {
  return guarded([&]() -> PyObject* {
    std::vector<float> floats;
    if (!to_embedding(values, "values", floats)) return nullptr;
    // Fifteen characters hold any float32 in its shortest form ("-1.1754944e-38"), plus a comma.
    std::string text(floats.size() * 16, '\0');
    char* out = text.data();
    char* const end = text.data() + text.size();
    for (std::size_t i = 0; i < floats.size(); ++i) {
      if (!std::isfinite(floats[i])) {
        PyErr_SetString(PyExc_ValueError, "an embedding value is not finite");
        return nullptr;
      }
      if (i > 0) *out++ = ',';
      const auto [next, error] = std::to_chars(out, end, floats[i]);
      if (error != std::errc()) {
        PyErr_SetString(PyExc_RuntimeError, "float32 text longer than its reserved room");
        return nullptr;
      }
      out = next;
    }
    return PyUnicode_FromStringAndSize(text.data(), out - text.data());
  });
}

const char* const kParseFloat32TextDoc =
    "_parse_float32_text($module, text, /)\n--\n\n"
    "The numbers of a JSON array's body (\"0.5, -1e-3, 2\"), each read as JSON reads it and\n"
    "narrowed to float32, as a float32 memoryview; None when the text is anything else (the\n"
    "caller then reads it with the json module, which names the fault).";

PyObject* parse_float32_text_function(PyObject*, PyObject* text) {
  return guarded([&]() -> PyObject* {
    std::string_view utf8;
    if (!to_utf8_view(text, "text", utf8)) return nullptr;
    std::vector<float> floats;
    floats.reserve(utf8.size() / 2 + 1);  // a number and its comma take two characters at least
    if (!parse_numbers(utf8, floats)) Py_RETURN_NONE;
    return to_float32_view(floats);
  });
}

}  // namespace tessaradb::python
