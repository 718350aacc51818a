#pragma once

// The `filter` argument of asks, listings and deletes: a dict in the filter language
// (query/filter_expression.hpp), compiled once before the facade is called.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "query/filter_expression.hpp"

namespace tessaradb::python {

// None (or a parameter not passed) gives no filter (nullptr). A dict is read into a
// FilterDocument and compiled:
//  - a top-level field whose value is no dict is an equality and converts exactly as a metadata
//    value does (TypeError, OverflowError or ValueError naming the key, as for `metadata`);
//  - anywhere else a value is a dict (str keys), a list, or a str, int, float or bool; another
//    type is a ValueError naming where it is ("argument 'filter': at ['age']['$in'][1]: ...");
//  - a malformed filter (compile_filter's FilterError) is a ValueError with its message.
// Anything but a dict is a TypeError ("argument 'filter': 'list' object cannot be converted to
// 'dict'").
bool to_filter(PyObject* value, const char* name, FilterPtr& out);

}  // namespace tessaradb::python
