#pragma once

// Record builders for storage tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/command.hpp"
#include "core/memory_entry.hpp"

namespace tessaradb::testing {

// A memory with every field set: `dimension` floats, two metadata pairs.
inline MemoryEntry make_entry(std::uint64_t id, std::size_t dimension = 4,
                              std::string namespace_ = "default") {
  MemoryEntry e;
  e.id = MemoryId{id};
  e.namespace_ = std::move(namespace_);
  e.content = "content of " + std::to_string(id);
  std::vector<float> v(dimension);
  for (std::size_t i = 0; i < dimension; ++i) {
    v[i] = static_cast<float>(id) + 0.25f * static_cast<float>(i);
  }
  e.embedding = std::move(v);
  e.metadata = {{"kind", "note"}, {"n", std::to_string(id)}};
  e.created_at = 1700000000 + id;
  e.importance = 0.5f;
  return e;
}

// A memory that needs the extended record layout: make_entry's fields with a key, an update time
// after its creation and metadata values of every kind.
inline MemoryEntry make_extended_entry(std::uint64_t id, std::size_t dimension = 4,
                                       std::string namespace_ = "default") {
  MemoryEntry e = make_entry(id, dimension, std::move(namespace_));
  e.key = "key-" + std::to_string(id);
  e.updated_at = e.created_at + 60;
  e.metadata = {{"kind", "note"},
                {"turn", std::int64_t{-3}},
                {"score", 0.125},
                {"done", true},
                {"tags", MetadataValue::List{"a", std::int64_t{7}, 2.5, false}}};
  return e;
}

// The smallest memory: empty strings, no embedding, no metadata (45 bytes encoded).
inline MemoryEntry minimal_entry(std::uint64_t id) {
  MemoryEntry e;
  e.id = MemoryId{id};
  return e;
}

// One command of each kind on disk (tags 0 to 6; the batch holds an insert of each layout and a
// delete).
inline std::vector<Command> one_of_each_command() {
  return {InsertMemory{make_entry(1)},
          DeleteMemory{MemoryId{7}},
          AddEdge{MemoryId{1}, MemoryId{2}, "follows"},
          RemoveEdge{MemoryId{1}, MemoryId{2}},
          InsertMemory{make_extended_entry(3)},
          RemoveEdgeLabel{MemoryId{1}, MemoryId{2}, "follows"},
          CommandBatch{{InsertMemory{make_entry(8)}, InsertMemory{make_extended_entry(9)},
                        DeleteMemory{MemoryId{8}}}}};
}

}  // namespace tessaradb::testing
