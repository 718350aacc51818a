#include "core/metadata_index.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace tessaradb {
namespace {

// Both halves are hashed apart and mixed, so ("ab", "c") and ("a", "bc") differ.
std::uint64_t pair_hash(std::string_view key, std::string_view value) {
  const std::uint64_t k = std::hash<std::string_view>{}(key);
  const std::uint64_t v = std::hash<std::string_view>{}(value);
  return k ^ (v + 0x9e3779b97f4a7c15ull + (k << 6) + (k >> 2));
}

}  // namespace

std::string indexed_value(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.push_back(kIndexedTextTag);
  out.append(text);
  return out;
}

const PersistentSet* MetadataIndex::find(std::string_view key, std::string_view value) const {
  const auto* bucket = buckets_.find(pair_hash(key, value));
  if (bucket == nullptr) return nullptr;
  for (const Posting& posting : **bucket) {
    if (posting.key == key && posting.value == value) return &posting.ids;
  }
  return nullptr;
}

void MetadataIndex::add(MemoryId id, const Metadata& metadata) {
  for (const auto& [key, value] : metadata) add_pair(id, key, indexed_value(value));
}

void MetadataIndex::remove(MemoryId id, const Metadata& metadata) {
  for (const auto& [key, value] : metadata) remove_pair(id, key, indexed_value(value));
}

void MetadataIndex::add_pair(MemoryId id, std::string_view key, std::string_view value) {
  std::shared_ptr<const Bucket>& slot = buckets_.get_or_insert(pair_hash(key, value));
  // Buckets are shared with older copies of the index: a write replaces the bucket it changes.
  auto bucket = slot ? std::make_shared<Bucket>(*slot) : std::make_shared<Bucket>();
  auto posting = std::find_if(bucket->begin(), bucket->end(), [&](const Posting& p) {
    return p.key == key && p.value == value;
  });
  if (posting == bucket->end()) {
    bucket->push_back(Posting{std::string(key), std::string(value), PersistentSet{}});
    posting = bucket->end() - 1;
    ++pairs_;
  }
  posting->ids.insert(id.value);
  slot = std::move(bucket);
}

void MetadataIndex::remove_pair(MemoryId id, std::string_view key, std::string_view value) {
  const std::uint64_t hash = pair_hash(key, value);
  const auto* found = buckets_.find(hash);
  if (found == nullptr) return;
  const Bucket& current = **found;
  const auto at = std::find_if(current.begin(), current.end(), [&](const Posting& p) {
    return p.key == key && p.value == value;
  });
  if (at == current.end() || !at->ids.contains(id.value)) return;
  auto bucket = std::make_shared<Bucket>(current);
  Posting& posting = (*bucket)[static_cast<std::size_t>(at - current.begin())];
  posting.ids.erase(id.value);
  if (posting.ids.empty()) {
    bucket->erase(bucket->begin() + (at - current.begin()));
    --pairs_;
  }
  if (bucket->empty()) {
    buckets_.erase(hash);
  } else {
    *buckets_.find_mut(hash) = std::move(bucket);
  }
}

}  // namespace tessaradb
