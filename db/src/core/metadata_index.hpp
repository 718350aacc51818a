#pragma once

// MetadataIndex: from a metadata pair (key, value) to the ids of the memories whose metadata
// holds that pair. A filter that asks for a pair reads the ids holding it instead of visiting
// every memory, so a filter matching 100 of 1,000,000 memories costs its 100.
//
// Values are indexed in a typed byte form (indexed_value): a tag byte naming the value's type,
// then its bytes. Two values meet in one posting list exactly when their forms are equal, so a
// text "1" and a number 1 never do, and a new value type only needs a tag and an encoding.
//
// Structural sharing: the index is a PersistentMap from a hash of the pair to the postings with
// that hash, each posting's ids a PersistentSet. Copying the index costs one reference count; a
// write copies the paths it touches, so adding or removing a memory costs O(pairs * (log n +
// the pair's bytes)), never the size of the index. A copy behaves as a deep copy.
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

// The tag of a text value in its indexed form.
inline constexpr char kIndexedTextTag = 's';

// The indexed form of a metadata value: a tag byte, then the value. Text: kIndexedTextTag and the
// text's bytes. Integer: 'i' and its 8 bytes (little-endian). Double: 'f' and its 8 bytes, with
// -0.0 written as 0.0 (the two are equal values). Bool: 'b' and one byte 0 or 1. List: 'l', then
// each element as its tag and bytes, a text element with an 8-byte length first. Two values have
// equal forms exactly when they are equal (MetadataValue's ==).
std::string indexed_value(const MetadataValue& value);

class MetadataIndex {
 public:
  // The ids of the memories holding (key, value), value in its indexed form; nullptr when none
  // does. The pointer stays valid until this index value is next written or destroyed.
  // Cost: one hash and one trie lookup.
  const PersistentSet* find(std::string_view key, std::string_view value) const;

  // Records that memory `id` holds every pair of `metadata`.
  void add(MemoryId id, const Metadata& metadata);

  // Forgets `id` under every pair of `metadata` (the metadata it was added with). A posting
  // left empty is dropped.
  void remove(MemoryId id, const Metadata& metadata);

  // Moves `id` from the pairs of `before` (what it was added with) to those of `after`, touching
  // only the pairs that differ, so an update in place costs the pairs it changes.
  void replace(MemoryId id, const Metadata& before, const Metadata& after);

  // Number of distinct (key, value) pairs held.
  std::size_t pair_count() const noexcept { return pairs_; }

 private:
  struct Posting {
    std::string key;
    std::string value;  // indexed form
    PersistentSet ids;
  };
  // The postings whose pairs share one hash; nearly always one.
  using Bucket = std::vector<Posting>;

  void add_pair(MemoryId id, std::string_view key, std::string_view value);
  void remove_pair(MemoryId id, std::string_view key, std::string_view value);

  PersistentMap<std::shared_ptr<const Bucket>> buckets_;
  std::size_t pairs_ = 0;
};

}  // namespace tessaradb
