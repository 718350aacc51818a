#pragma once

// The module's private functions that write and read embeddings as decimal text, for the
// JSON-lines export and import (tessaradb._transfer).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tessaradb::python {

// _float32_text(values, /) -> str: the values narrowed to float32, comma-separated, each in the
// shortest decimal that reads back as the same float32. TypeError for what is no embedding,
// ValueError for a value that is not finite.
PyObject* float32_text_function(PyObject* module, PyObject* values);
extern const char* const kFloat32TextDoc;

// _parse_float32_text(text, /) -> memoryview | None: the body of a JSON array of numbers as a
// float32 memoryview, every number read as JSON reads it (a double) and narrowed as any other
// embedding is; None when the text is anything else. TypeError for what is no str.
PyObject* parse_float32_text_function(PyObject* module, PyObject* text);
extern const char* const kParseFloat32TextDoc;

}  // namespace tessaradb::python
