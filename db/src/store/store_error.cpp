/*
 * Turns a store error into its display text. message() visits the kind variant and, for each
 * alternative, puts a fixed label before the wrapped layer error's own message, or before the
 * stored text or memory id. The refusal case nests the earlier failure's whole message, so the
 * refusal text repeats that error verbatim after its own sentence.
 */
#include "store/store_error.hpp"

#include <type_traits>

namespace tessaradb {

std::string TessaraDBStoreError::message() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Engine>) {
          return "Engine error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, Vector>) {
          return "Vector index error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, Query>) {
          return "Query error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, Checkpoint>) {
          return "Checkpoint error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, Wal>) {
          return "WAL error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, InvariantViolation>) {
          return "Invariant violation: " + k.text;
        } else if constexpr (std::is_same_v<K, MissingEmbedding>) {
          return "Embedding required when content changes for memory id " + debug_string(k.id);
        } else {
          // Any alternative without a branch of its own lands here and fails to compile, so a new
          // error kind must get its own branch above.
          static_assert(std::is_same_v<K, RefusedAfterFailure>);
          return "Writes are refused until the database is reopened; an earlier write failed: " +
                 k.inner->message();
        }
      },
      kind);
}

}  // namespace tessaradb
