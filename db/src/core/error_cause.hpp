#pragma once

// find_cause: the error of one type nested inside a layered error value.
//
// Every layer's error is a tagged union (a `kind` variant of case structs) whose wrapping cases
// hold the lower layer's error in a member named `inner`, possibly behind a pointer. The walk
// follows the case the value holds down through those `inner` members and returns the first
// value of type Cause it meets (the error itself, a case struct or a wrapped error), or nullptr.
// It never allocates; the result points into `error` and lives as long as it does.

#include <type_traits>
#include <variant>

namespace tessaradb {

template <typename Cause, typename Error>
const Cause* find_cause(const Error& error) {
  if constexpr (std::is_same_v<Error, Cause>) {
    return &error;
  } else if constexpr (requires { error.get(); *error; }) {  // a (smart) pointer to an error
    return error ? find_cause<Cause>(*error) : nullptr;
  } else if constexpr (requires { std::variant_size<decltype(error.kind)>::value; }) {
    return std::visit(
        [](const auto& kind) -> const Cause* {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, Cause>) {
            return &kind;
          } else if constexpr (requires { kind.inner; }) {
            return find_cause<Cause>(kind.inner);
          } else {
            return nullptr;
          }
        },
        error.kind);
  } else {
    return nullptr;
  }
}

}  // namespace tessaradb
