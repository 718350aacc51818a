// Converting open()'s arguments into the directory path and the database's configuration.

#include "lib/config.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "lib/conversions.hpp"
#include "lib/logging_bridge.hpp"
#include "lib/py_ref.hpp"

namespace tessaradb::python {
namespace {

// str.lower() of a Python str, as UTF-8.
bool lowered(PyObject* text, const char* name, std::string& out) {
  // Calls the str's own lower method, so the result matches Python's Unicode lower-casing; a
  // failed call leaves its exception set.
  PyRef lower{PyObject_CallMethod(text, "lower", nullptr)};
  return lower && to_string(lower.get(), name, out);
}

// One message covers every malformed index_mode: neither a str nor a dict, a non-str key, or a
// 'type' that names no mode.
constexpr const char* kIndexModeShapeError =
    "index_mode must be a string ('exact'/'hnsw') or dict with 'type' key";

// The repr of `value`, for a warning; "?" when repr itself fails.
std::string repr_of(PyObject* value) {
  PyRef text{PyObject_Repr(value)};
  std::string out;
  if (!text || !to_string(text.get(), "repr", out)) {
    // A failing repr must not stop the conversion, so its exception is dropped.
    PyErr_Clear();
    return "?";
  }
  return out;
}

// A value of the index_mode dict as an unsigned integer; a missing key gives `fallback`, and so
// does a value that does not convert (negative, not an int), named in a warning. False only when
// the warning itself raised.
bool dict_u64_or(PyObject* dict, const char* key, std::uint64_t fallback, std::uint64_t& out) {
  // out is set first so that both a missing key and a bad value leave the default in it.
  out = fallback;
  PyObject* item = PyDict_GetItemString(dict, key);  // borrowed
  if (item == nullptr) return true;
  std::uint64_t value = 0;
  if (to_u64(item, key, value)) {
    out = value;
    return true;
  }
  // The TypeError or OverflowError from to_u64 is cleared so the warning can be logged and open()
  // can continue; e.g. {'m': -1} warns and keeps the default m.
  PyErr_Clear();
  return log_warning("index_mode: '" + std::string(key) + "' must be a non-negative int, not " +
                     repr_of(item) + "; using the default " + std::to_string(fallback));
}

// Warns about every key of the index_mode dict that the chosen mode does not use.
bool warn_unused_keys(PyObject* dict, const std::string& type) {
  static constexpr const char* kHnswKeys[] = {"m", "ef_construction", "ef_search"};
  Py_ssize_t position = 0;
  PyObject *key = nullptr, *item = nullptr;
  while (PyDict_Next(dict, &position, &key, &item)) {
    std::string name;
    // to_index_mode has already checked that every key is a str before calling this.
    if (!to_string(key, "index_mode", name)) return false;
    if (name == "type") continue;
    const bool hnsw_key = std::find(std::begin(kHnswKeys), std::end(kHnswKeys), name) !=
                          std::end(kHnswKeys);
    if (hnsw_key && type == "hnsw") continue;
    // Example: {'type': 'exact', 'm': 8} warns that 'm' is not used in exact mode, and {'foo': 1}
    // warns that 'foo' is not a setting in either mode.
    const std::string why = hnsw_key ? "is not used in exact mode" : "is not a setting";
    if (!log_warning("index_mode: key '" + name + "' " + why + "; ignored")) return false;
  }
  return true;
}

bool to_index_mode(const ModuleState& state, PyObject* value, IndexMode& out) {
  // A bare 'hnsw' string takes these default parameters; the dict form starts from them key by
  // key.
  const HnswConfig defaults{};
  if (PyUnicode_Check(value)) {
    std::string name;
    if (!lowered(value, "index_mode", name)) return false;
    if (name == "exact") {
      out = IndexMode{IndexMode::Exact{}};
    } else if (name == "hnsw") {
      out = IndexMode{IndexMode::Hnsw{defaults}};
    } else {
      return raise_config_error(state,
                                "unknown index_mode '" + name + "'. Valid: 'exact', 'hnsw'");
    }
    return true;
  }
  if (!PyDict_Check(value)) return raise_config_error(state, kIndexModeShapeError);
  Py_ssize_t position = 0;
  PyObject *key = nullptr, *item = nullptr;
  // Every key is checked before any value is read, so one non-str key refuses the whole dict
  // before any warning is logged.
  while (PyDict_Next(value, &position, &key, &item)) {
    if (!PyUnicode_Check(key)) return raise_config_error(state, kIndexModeShapeError);
  }
  std::string type = "hnsw";
  PyObject* type_value = PyDict_GetItemString(value, "type");  // borrowed
  // A 'type' that is not a str only warns and keeps 'hnsw'; this fails only when logging the
  // warning raised.
  if (type_value != nullptr && !PyUnicode_Check(type_value) &&
      !log_warning("index_mode: 'type' must be a str, not " + repr_of(type_value) +
                   "; using 'hnsw'")) {
    return false;
  }
  if (type_value != nullptr && PyUnicode_Check(type_value) &&
      !lowered(type_value, "index_mode", type)) {
    return false;
  }
  // A str 'type' naming neither mode gets the shape message, not the 'unknown index_mode' message
  // used for the bare string.
  if (type != "exact" && type != "hnsw") return raise_config_error(state, kIndexModeShapeError);
  // Unused-key warnings are logged before the values are read, so they come before any fallback
  // warning.
  if (!warn_unused_keys(value, type)) return false;
  if (type == "exact") {
    out = IndexMode{IndexMode::Exact{}};
    return true;
  }
  HnswConfig config;
  if (!dict_u64_or(value, "m", defaults.m, config.m) ||
      !dict_u64_or(value, "ef_construction", defaults.ef_construction, config.ef_construction) ||
      !dict_u64_or(value, "ef_search", defaults.ef_search, config.ef_search)) {
    return false;
  }
  out = IndexMode{IndexMode::Hnsw{config}};
  return true;
}

bool to_sync_policy(const ModuleState& state, PyObject* value, SyncPolicy& out) {
  std::string name;
  // Only str values reach here: to_open_config refuses any other type for sync before calling
  // this.
  if (!lowered(value, "sync", name)) return false;
  if (name == "strict") {
    out = SyncPolicy{SyncPolicy::Strict{}};
  } else if (name == "batch") {
    out = SyncPolicy{SyncPolicy::Batch{}};
  } else if (name == "async") {
    out = SyncPolicy{SyncPolicy::Async{}};
  } else {
    return raise_config_error(state, "unknown sync policy '" + name +
                                         "'. Valid values: 'strict', 'async', 'batch'");
  }
  return true;
}

}  // namespace

bool raise_config_error(const ModuleState& state, const std::string& text) {
  raise_message(state.config_error, text.c_str());
  return false;
}

// bytes are refused even though os.fspath accepts them, and so is an __fspath__ that returns
// bytes.
bool to_path(PyObject* value, const char* name, std::filesystem::path& out) {
  PyRef text;
  if (PyUnicode_Check(value)) {
    text = PyRef::borrow(value);
  } else if (!PyBytes_Check(value) && PyObject_HasAttrString(value, "__fspath__")) {
    text = PyRef{PyOS_FSPath(value)};
    if (!text) return argument_error(name);
    if (!PyUnicode_Check(text.get())) return raise_cannot_convert(name, value, "str");
  } else {
    return raise_cannot_convert(name, value, "str");
  }
  PyRef encoded{PyUnicode_EncodeFSDefault(text.get())};
  if (!encoded) return argument_error(name);
  // The system calls stop at a NUL: "db\0x" would open "db". Refused as os.open refuses it.
  const std::string_view bytes(PyBytes_AS_STRING(encoded.get()),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  if (bytes.find('\0') != std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  out = std::filesystem::path(std::string(bytes));
  return true;
}

bool to_open_config(const ModuleState& state, PyObject* const values[5],
                    std::filesystem::path& path, TessaraDBConfig& config) {
  std::uint64_t dimension = 0;
  std::optional<std::uint64_t> max_entries;
  if (!to_path(values[0], "path", path) || !to_u64(values[1], "dimension", dimension)) {
    return false;
  }
  // sync's type is checked here, ahead of max_entries and the dimension check, while its name is
  // checked only after them.
  if (values[2] != nullptr && !PyUnicode_Check(values[2])) {
    return raise_cannot_convert("sync", values[2], "str");
  }
  // An absent or None max_entries leaves the limit unset.
  if (values[4] != nullptr && values[4] != Py_None) {
    std::uint64_t limit = 0;
    if (!to_u64(values[4], "max_entries", limit)) return false;
    max_entries = limit;
  }
  // Checked after the type checks but before the names: dimension=0 with sync='bogus' reports
  // "dimension must be > 0".
  if (dimension == 0) return raise_config_error(state, "dimension must be > 0");
  // The defaults are set first because the converters below only overwrite them when an argument
  // was passed.
  config.sync = SyncPolicy{SyncPolicy::Strict{}};
  config.index_mode = IndexMode{IndexMode::Exact{}};
  if ((values[2] != nullptr && !to_sync_policy(state, values[2], config.sync)) ||
      (values[3] != nullptr && !to_index_mode(state, values[3], config.index_mode))) {
    return false;
  }
  // The checkpoint policy and the byte limit are fixed here; open() takes no argument for either.
  config.checkpoint = CheckpointPolicy{CheckpointPolicy::Disabled{}};
  config.capacity.max_entries = max_entries;
  config.capacity.max_bytes = std::nullopt;
  config.dimension = static_cast<std::size_t>(dimension);
  return true;
}

}  // namespace tessaradb::python
