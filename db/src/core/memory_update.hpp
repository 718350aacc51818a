#pragma once

// MemoryUpdate: the fields an update in place changes. Applying one to a stored memory gives the
// memory as it is after the update; the id, namespace, key, created_at (and, in the state, the
// edges) never change.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/memory_entry.hpp"

namespace tessaradb {

struct MemoryUpdate {
  std::optional<std::vector<float>> embedding;
  std::optional<std::string> content;
  std::optional<Metadata> metadata;
  bool merge_metadata = false;  // merge `metadata` into the stored pairs instead of replacing them
  std::optional<float> importance;
  std::uint64_t updated_at = 0;  // the time the update is stamped with
};

// `entry` with the fields `update` gives replaced (metadata merged key by key with
// merge_metadata, a given key's value replacing the stored one) and updated_at stamped.
void apply_update(MemoryEntry& entry, MemoryUpdate update);

}  // namespace tessaradb
