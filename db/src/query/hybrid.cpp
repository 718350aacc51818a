/*
 * Turns each HybridQueryError alternative into a readable message, and decides whether a stored
 * memory passes a query's namespace, creation-time and metadata filters. The message is chosen at
 * compile time for the variant's active type. matches_filters looks the memory up first and then
 * applies each filter that was given. Any filter left absent or null passes every memory.
 */
#include "query/hybrid.hpp"

#include "query/filter.hpp"

#include <string>
#include <type_traits>

namespace tessaradb {

std::string HybridQueryError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, EmbedderError>) {
          return "Embedder error: " + e.message;
        } else if constexpr (std::is_same_v<T, VectorIndexError>) {
          return "Vector error: " + e.inner.message();
        } else if constexpr (std::is_same_v<T, GraphFailure>) {
          return "Graph error: " + e.inner.message();
        } else if constexpr (std::is_same_v<T, InvalidTopK>) {
          return "Invalid top_k: " + std::to_string(e.top_k);
        } else if constexpr (std::is_same_v<T, InvalidCandidateMultiplier>) {
          return "Invalid candidate_multiplier: " + std::to_string(e.candidate_multiplier);
        } else if constexpr (std::is_same_v<T, InvalidScoreWeights>) {
          return "Invalid score weights: similarity=" + std::to_string(e.similarity) +
                 ", importance=" + std::to_string(e.importance) +
                 ", recency=" + std::to_string(e.recency);
        } else {
          // The last branch must be InvalidTimeRange, so any variant alternative without its own
          // branch above stops compilation here.
          static_assert(std::is_same_v<T, InvalidTimeRange>);
          return "Invalid time range: start=" + std::to_string(e.start) +
                 ", end=" + std::to_string(e.end);
        }
      },
      kind);
}

bool matches_filters(const StateMachine& state_machine, MemoryId id,
                     std::optional<std::string_view> ns,
                     const std::optional<TimeRange>& time_range,
                     const Metadata* metadata_filter) {
  const MemoryEntry* entry = state_machine.get(id);
  // An id the state machine does not hold fails every filter rather than being dereferenced.
  if (entry == nullptr) return false;
  if (ns && entry->namespace_ != *ns) return false;
  // Both ends are kept: with range {10, 20}, created_at 10 and 20 pass, while 9 and 21 fail.
  if (time_range &&
      (entry->created_at < time_range->start || entry->created_at > time_range->end)) {
    return false;
  }
  // A null filter accepts every entry; otherwise the metadata is matched by holds_pairs.
  return metadata_filter == nullptr || holds_pairs(entry->metadata, *metadata_filter);
}

}  // namespace tessaradb
