#include "core/metadata_index.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessaradb {
namespace {

// The buckets are keyed by this many bits of the pair's hash: a write copies the trie's path to
// its bucket, four nodes for 24 bits where a whole 64-bit hash would take eleven. Pairs that
// share the bits share a bucket, which find and the writes search.
constexpr unsigned kBucketBits = 24;

// Both halves are hashed apart and mixed, so ("ab", "c") and ("a", "bc") differ.
std::uint64_t pair_hash(std::string_view key, std::string_view value) {
  const std::uint64_t k = std::hash<std::string_view>{}(key);
  const std::uint64_t v = std::hash<std::string_view>{}(value);
  std::uint64_t h = k ^ (v + 0x9e3779b97f4a7c15ull + (k << 6) + (k >> 2));
  h ^= h >> 29;  // fold the high bits in: the kept low bits depend on every byte
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return h & ((std::uint64_t{1} << kBucketBits) - 1);
}

}  // namespace

namespace {

void append_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A scalar's tag and bytes; `in_list` puts a text's length before it, so that list forms stay
// apart ("ab", "c" against "a", "bc").
template <typename T>
void append_scalar(std::string& out, const T& v, bool in_list) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.push_back(kIndexedTextTag);
    if (in_list) append_u64(out, v.size());
    out.append(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out.push_back('i');
    append_u64(out, static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    out.push_back('f');
    append_u64(out, std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v));
  } else {
    static_assert(std::is_same_v<T, bool>);
    out.push_back('b');
    out.push_back(v ? '\1' : '\0');
  }
}

}  // namespace

std::string indexed_value(const MetadataValue& value) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MetadataValue::List>) {
          out.push_back('l');
          for (const MetadataScalar& element : v) {
            std::visit([&](const auto& x) { append_scalar(out, x, true); }, element);
          }
        } else {
          append_scalar(out, v, false);
        }
      },
      value.variant());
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

void MetadataIndex::replace(MemoryId id, const Metadata& before, const Metadata& after) {
  // Both maps iterate in key order: one merge walk finds the pairs only one of them holds.
  auto old_it = before.begin();
  auto new_it = after.begin();
  while (old_it != before.end() || new_it != after.end()) {
    if (new_it == after.end() || (old_it != before.end() && old_it->first < new_it->first)) {
      remove_pair(id, old_it->first, indexed_value(old_it->second));
      ++old_it;
    } else if (old_it == before.end() || new_it->first < old_it->first) {
      add_pair(id, new_it->first, indexed_value(new_it->second));
      ++new_it;
    } else {
      if (!(old_it->second == new_it->second)) {
        remove_pair(id, old_it->first, indexed_value(old_it->second));
        add_pair(id, new_it->first, indexed_value(new_it->second));
      }
      ++old_it;
      ++new_it;
    }
  }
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
