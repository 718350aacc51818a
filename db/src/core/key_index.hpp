#pragma once

// KeyIndex: (namespace, key) -> memory id, for memories that carry a caller's key.
//
// Structurally shared like PersistentMap: copying an index costs one reference count, and a
// write copies only the few nodes on its path, so the state machine (and every snapshot) holds
// one at no cost proportional to the number of keys.
//
// The index holds ids only. A key is hashed to one of 2^24 slots; a slot holds the ids of every
// key that hashes there, and a lookup confirms a candidate by asking the caller for that id's
// (namespace, key). With fewer keys than slots a slot holds one id in practice, inline, without
// an allocation of its own.
//
// Thread-safety: a value type, like PersistentMap.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/memory_entry.hpp"
#include "core/persistent_map.hpp"

namespace tessaradb {

class KeyIndex {
 public:
  // The id stored for (ns, key), confirmed through `entry_of(MemoryId)`, which returns a pointer
  // to the MemoryEntry of that id (or nullptr); the smallest matching id when the caller let two
  // memories take one key. O(log n) plus the ids sharing the slot.
  template <typename EntryOf>
  std::optional<MemoryId> find(std::string_view ns, std::string_view key,
                               const EntryOf& entry_of) const {
    const PersistentSet* ids = slots_.find(slot(ns, key));
    if (ids == nullptr) return std::nullopt;
    std::optional<MemoryId> found;
    ids->for_each([&](std::uint64_t id) {
      const MemoryEntry* entry = entry_of(MemoryId{id});
      if (entry != nullptr && entry->key && *entry->key == key && entry->namespace_ == ns) {
        found = MemoryId{id};
        return false;
      }
      return true;
    });
    return found;
  }

  // Records that `id` holds (ns, key). O(log n).
  void insert(std::string_view ns, std::string_view key, MemoryId id);
  // Forgets that `id` holds (ns, key); nothing happens when it was not recorded. O(log n).
  void erase(std::string_view ns, std::string_view key, MemoryId id);

  // Number of (key, id) records.
  std::size_t size() const noexcept { return size_; }

 private:
  static std::uint64_t slot(std::string_view ns, std::string_view key) noexcept;

  PersistentMap<PersistentSet> slots_;
  std::size_t size_ = 0;
};

}  // namespace tessaradb
