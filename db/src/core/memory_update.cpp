/*
 * Applies a MemoryUpdate to a stored entry, overwriting only the fields the update carries.
 */
#include "core/memory_update.hpp"

#include <utility>

namespace tessaradb {

void apply_update(MemoryEntry& entry, MemoryUpdate update) {
  if (update.embedding) entry.embedding = std::move(*update.embedding);
  if (update.content) entry.content = std::move(*update.content);
  if (update.metadata) {
    if (update.merge_metadata) {
      // Keys given in the update replace the stored values, and stored keys the update does not
      // mention stay.
      for (auto& [key, value] : *update.metadata) entry.metadata[key] = std::move(value);
    } else {
      entry.metadata = std::move(*update.metadata);
    }
  }
  if (update.importance) entry.importance = *update.importance;
  // Stamped even when the update carries no field.
  entry.updated_at = update.updated_at;
}

}  // namespace tessaradb
