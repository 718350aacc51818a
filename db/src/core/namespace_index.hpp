#pragma once

// NamespaceIndex: from a namespace to the ids of its memories, so that a namespace's count is a
// running total, a listing of one namespace costs its page and a drop costs its memories.
//
// Structurally shared like the other indexes of the state: a PersistentMap from a hash of the
// name to the namespaces with that hash, each namespace's ids a PersistentSet. Copying costs one
// reference count; adding or removing a memory copies the path to its namespace. A namespace
// whose last memory leaves is dropped.
//
// No locks; thread-safety of a value type (see PersistentMap).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory_entry.hpp"
#include "core/persistent_map.hpp"

namespace tessaradb {

class NamespaceIndex {
 public:
  // The ids of the memories of `ns`, or nullptr when it has none. Valid until this index value
  // is next written or destroyed. Cost: one hash and one trie lookup.
  const PersistentSet* find(std::string_view ns) const;

  void add(std::string_view ns, MemoryId id);
  // Nothing happens when `id` is not recorded under `ns`.
  void remove(std::string_view ns, MemoryId id);

  // Calls f(name, ids) for every namespace holding a memory, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    buckets_.for_each([&](std::uint64_t, const std::shared_ptr<const Bucket>& bucket) {
      for (const Entry& entry : *bucket) f(std::string_view(entry.name), entry.ids);
    });
  }

  // Number of namespaces holding a memory.
  std::size_t size() const noexcept { return size_; }

 private:
  struct Entry {
    std::string name;
    PersistentSet ids;
  };
  using Bucket = std::vector<Entry>;  // the namespaces whose names share one hash

  PersistentMap<std::shared_ptr<const Bucket>> buckets_;
  std::size_t size_ = 0;
};

}  // namespace tessaradb
