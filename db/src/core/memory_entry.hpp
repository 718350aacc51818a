#pragma once

// The values every layer exchanges: the memory identifier, the memory record and the edge of the
// memory graph. Plain values with deep-copy and equality semantics; no I/O, no locks. Their byte
// encoding lives in storage/serialization.hpp and follows the field order declared here.

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/embedding.hpp"
#include "core/metadata.hpp"

namespace tessaradb {

// Unsigned 64-bit key of a memory. Equality, hashing and ordering are those of the integer.
struct MemoryId {
  std::uint64_t value = 0;

  constexpr MemoryId() = default;
  constexpr explicit MemoryId(std::uint64_t v) : value(v) {}
  friend constexpr auto operator<=>(MemoryId, MemoryId) = default;
};

// The debug form used inside error messages: "MemoryId(7)".
std::string debug_string(MemoryId id);

// One stored memory. Fields in declared order, which is also their order on disk.
//
// The first seven fields are the original record. `key` and `updated_at` came later: a memory
// that uses neither of them and whose metadata values are all strings is written in the original
// layout, byte for byte; any other memory needs the extended layout (needs_extended_record).
struct MemoryEntry {
  MemoryId id;
  std::string namespace_;                     // partition label; edges stay within one namespace
  std::string content;                        // raw payload bytes, may be empty
  Embedding embedding;                        // the indexed vector; absent differs from empty
  Metadata metadata;                          // typed values (core/metadata.hpp)
  std::uint64_t created_at = 0;               // whole seconds since the Unix epoch
  float importance = 0.0f;
  // The caller's own identifier, unique within the namespace (the state refuses a second memory
  // with the same namespace and key). Absent for most memories.
  std::optional<std::string> key;
  // Whole seconds since the Unix epoch of the last update in place; 0 means never updated, and
  // then the update time reads as created_at (see updated_time).
  std::uint64_t updated_at = 0;

  bool has_embedding() const { return embedding.has_value(); }
  // When the memory was last written: updated_at, or created_at for a memory never updated.
  std::uint64_t updated_time() const { return updated_at != 0 ? updated_at : created_at; }
  // Whether the original seven-field layout cannot hold this memory: it has a key, an update time
  // other than its creation time, or a metadata value that is not a string.
  bool needs_extended_record() const {
    return key.has_value() || updated_time() != created_at || !is_string_metadata(metadata);
  }
};

// All fields equal, the update times compared as updated_time(). Floats compare as numbers: NaN
// never equals anything, 0.0 equals -0.0.
bool operator==(const MemoryEntry& a, const MemoryEntry& b);

// One outgoing edge, stored under the key of its source memory. Ordered by `to`, then by the
// relation's bytes (a prefix sorts first).
struct Edge {
  MemoryId to;
  std::string relation;

  friend bool operator==(const Edge&, const Edge&) = default;
  friend std::strong_ordering operator<=>(const Edge& a, const Edge& b) {
    if (auto c = a.to <=> b.to; c != 0) return c;
    // std::string compares as unsigned bytes via char_traits<char>::compare (memcmp).
    int r = a.relation.compare(b.relation);
    return r < 0 ? std::strong_ordering::less
                 : (r > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
};

}  // namespace tessaradb

template <>
struct std::hash<tessaradb::MemoryId> {
  std::size_t operator()(tessaradb::MemoryId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
