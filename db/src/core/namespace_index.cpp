#include "core/namespace_index.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

namespace tessaradb {
namespace {

// 24 bits of the name's hash: a write copies four trie nodes to reach its bucket.
std::uint64_t name_hash(std::string_view ns) {
  std::uint64_t h = std::hash<std::string_view>{}(ns);
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return h & ((std::uint64_t{1} << 24) - 1);
}

}  // namespace

const PersistentSet* NamespaceIndex::find(std::string_view ns) const {
  const auto* bucket = buckets_.find(name_hash(ns));
  if (bucket == nullptr) return nullptr;
  for (const Entry& entry : **bucket) {
    if (entry.name == ns) return &entry.ids;
  }
  return nullptr;
}

void NamespaceIndex::add(std::string_view ns, MemoryId id) {
  std::shared_ptr<const Bucket>& slot = buckets_.get_or_insert(name_hash(ns));
  // Buckets are shared with older copies of the index: a write replaces the bucket it changes.
  // A bucket only this index reaches (the path to it is private after get_or_insert, and no
  // other reference is left) is changed in place, so that many adds in a row, as a batch makes,
  // copy each namespace's set once rather than once an add. The fence orders our writes after
  // the release of the last other reference, as PersistentMap's own copy-on-write does.
  if (slot && slot.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    // Every bucket is made as a mutable Bucket (below), so writing through it is well defined.
    auto& owned = const_cast<Bucket&>(*slot);
    const auto entry = std::find_if(owned.begin(), owned.end(),
                                    [&](const Entry& e) { return e.name == ns; });
    if (entry != owned.end()) {
      entry->ids.insert(id.value);
      return;
    }
  }
  auto bucket = slot ? std::make_shared<Bucket>(*slot) : std::make_shared<Bucket>();
  auto entry = std::find_if(bucket->begin(), bucket->end(),
                            [&](const Entry& e) { return e.name == ns; });
  if (entry == bucket->end()) {
    bucket->push_back(Entry{std::string(ns), PersistentSet{}});
    entry = bucket->end() - 1;
    ++size_;
  }
  entry->ids.insert(id.value);
  slot = std::move(bucket);
}

void NamespaceIndex::remove(std::string_view ns, MemoryId id) {
  const std::uint64_t hash = name_hash(ns);
  const auto* found = buckets_.find(hash);
  if (found == nullptr) return;
  const Bucket& current = **found;
  const auto at = std::find_if(current.begin(), current.end(),
                               [&](const Entry& e) { return e.name == ns; });
  if (at == current.end() || !at->ids.contains(id.value)) return;
  auto bucket = std::make_shared<Bucket>(current);
  const auto pos = at - current.begin();
  (*bucket)[static_cast<std::size_t>(pos)].ids.erase(id.value);
  if ((*bucket)[static_cast<std::size_t>(pos)].ids.empty()) {
    bucket->erase(bucket->begin() + pos);
    --size_;
  }
  if (bucket->empty()) {
    buckets_.erase(hash);
  } else {
    *buckets_.find_mut(hash) = std::move(bucket);
  }
}

}  // namespace tessaradb
