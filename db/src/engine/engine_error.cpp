/*
 * Turns the engine's error variants into readable text. Each message() visits the active case and
 * puts a label naming the failing layer before the inner error's own message. CompactionError's
 * text nests inside EngineError's Compaction case, so a failed compaction reads with two labels.
 */
#include "engine/engine_error.hpp"

#include <type_traits>

namespace tessaradb {

std::string CompactionError::message() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Io>) {
          return "IO error: " + k.inner.message();
        } else {
          // Segment is the only other alternative of this two-case variant.
          return "Segment error: " + k.inner.message();
        }
      },
      kind);
}

std::string EngineError::message() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Io>) {
          return "IO error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, Wal> || std::is_same_v<K, LogRewrite>) {
          // Wal and LogRewrite share one label, so only the case held in kind, not the text, tells
          // a failed log rewrite apart.
          return "WAL error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, StateMachine>) {
          return "State machine error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, Segment>) {
          return "Segment error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, Compaction>) {
          return "Compaction error: " + k.inner.message();
        } else if constexpr (std::is_same_v<K, Manifest>) {
          return "Manifest error: " + k.inner.message();
        } else {
          // Checkpoint is the one case left after the seven tested above. Any case later added to
          // kind would also land here with this label.
          return "Checkpoint error: " + k.inner.message();
        }
      },
      kind);
}

}  // namespace tessaradb
