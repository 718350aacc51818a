#include "core/key_index.hpp"

namespace tessaradb {
namespace {

constexpr unsigned kSlotBits = 24;

// FNV-1a over the namespace's length, the namespace and the key (the length keeps ("ab", "c")
// apart from ("a", "bc")), then a final mix so that the low bits depend on every byte.
std::uint64_t hash_bytes(std::uint64_t h, std::string_view bytes) noexcept {
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

std::uint64_t KeyIndex::slot(std::string_view ns, std::string_view key) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const std::uint64_t length = ns.size();
  for (int i = 0; i < 8; ++i) {
    h ^= (length >> (8 * i)) & 0xFF;
    h *= 0x100000001b3ULL;
  }
  h = hash_bytes(hash_bytes(h, ns), key);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h & ((std::uint64_t{1} << kSlotBits) - 1);
}

void KeyIndex::insert(std::string_view ns, std::string_view key, MemoryId id) {
  if (slots_.get_or_insert(slot(ns, key)).insert(id.value)) ++size_;
}

void KeyIndex::erase(std::string_view ns, std::string_view key, MemoryId id) {
  const std::uint64_t at = slot(ns, key);
  PersistentSet* ids = slots_.find_mut(at);
  if (ids == nullptr || !ids->erase(id.value)) return;
  --size_;
  if (ids->empty()) slots_.erase(at);
}

}  // namespace tessaradb
