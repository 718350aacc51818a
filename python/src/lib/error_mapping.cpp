// The one place where facade errors become Python exceptions.

#include "lib/error_mapping.hpp"

#include <string>
#include <type_traits>
#include <variant>


namespace tessaradb::python {
namespace {

// The class of an error that keeps the text of a lower layer: what the caller can act on (a
// missing memory, a failure of the operating system) picks the subclass.
PyObject* wrapped_error_class(const ModuleState& state, const TessaraDBError& error) {
  // The checks run in this order, so an error that both names a missing memory and reports
  // corruption is raised as the not-found class. Reordering them changes which subclass Python
  // callers catch.
  if (error.missing_memory()) return state.not_found_error;
  if (error.is_corruption()) return state.corruption_error;
  if (error.io_failure() != nullptr) return state.io_error;
  return state.error;
}

}  // namespace

// std::visit instantiates the lambda once for each alternative of error.kind, and the if constexpr
// chain picks the exception class and the text for that alternative. Every branch sets an
// exception before the function returns.
std::nullptr_t map_tessaradb_err(const ModuleState& state, const TessaraDBError& error) {
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, TessaraDBError::MemoryNotFound>) {
          const std::string text = "Memory ID " + std::to_string(kind.id) + " not found";
          raise_message(state.not_found_error, text.c_str());
        } else if constexpr (std::is_same_v<Kind, TessaraDBError::KeyNotFound>) {
          const std::string text =
              "Key '" + kind.key + "' not found in namespace '" + kind.namespace_ + "'";
          raise_message(state.not_found_error, text.c_str());
        } else if constexpr (std::is_same_v<Kind, TessaraDBError::Io>) {
          raise_message(state.io_error, kind.inner.message().c_str());
        } else if constexpr (std::is_same_v<Kind, TessaraDBError::Store>) {
          // Inside Store, the specific cases are tried first. A duplicate key becomes the
          // duplicate-key error, a dimension mismatch becomes a config error, and refused vector
          // values become a plain ValueError. Only a Store error that matches none of them falls
          // to wrapped_error_class.
          if (const auto duplicate = error.duplicate_key()) {
            const std::string text = "key '" + duplicate->key + "' already names memory " +
                                     std::to_string(duplicate->holder.value) + " in namespace '" +
                                     duplicate->namespace_ + "'";
            raise_message(state.duplicate_key_error, text.c_str());
          } else if (const auto mismatch = error.dimension_mismatch()) {
            const std::string text = "Dimension mismatch: expected " +
                                     std::to_string(mismatch->expected) + ", got " +
                                     std::to_string(mismatch->actual);
            raise_message(state.config_error, text.c_str());
          } else if (const VectorError* refused = error.refused_vector_values()) {
            raise_message(PyExc_ValueError, refused->message().c_str());
          } else {
            // The text is the inner store error's own message, not error.message(), so it differs
            // from the facade's full text used for Closed and StateMachine.
            raise_message(wrapped_error_class(state, error), kind.inner.message().c_str());
          }
        } else if constexpr (std::is_same_v<Kind, TessaraDBError::ConfigMismatch>) {
          raise_message(state.config_error, kind.text().c_str());
        } else if constexpr (std::is_same_v<Kind, TessaraDBError::InvalidConfig>) {
          raise_message(state.config_error, kind.text.c_str());
        } else if constexpr (std::is_same_v<Kind, TessaraDBError::Closed>) {
          // Closed and StateMachine take error.message(), the facade's whole text, unlike Io and
          // the generic Store case, which take the inner error's message.
          raise_message(state.error, error.message().c_str());
        } else {
          // Any alternative not matched above must be StateMachine. Adding a kind to
          // TessaraDBError fails compilation here until it gets its own branch.
          static_assert(std::is_same_v<Kind, TessaraDBError::StateMachine>);
          raise_message(wrapped_error_class(state, error), error.message().c_str());
        }
      },
      error.kind);
  // The exception is already set by whichever branch ran. nullptr is returned for every kind.
  return nullptr;
}

}  // namespace tessaradb::python
