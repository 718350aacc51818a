#pragma once

// TessaraDBStoreError: the store's error, one case per layer below it plus the store's own
// checks. Kept apart from store.hpp so that the facade's public header can name it without the
// store's internals.

#include <string>
#include <variant>

#include "core/memory_entry.hpp"
#include "engine/engine_error.hpp"
#include "index/errors.hpp"
#include "query/errors.hpp"

namespace tessaradb {

// The store's error. message() spells out the fixed texts:
//   Engine              "Engine error: {}"
//   Vector              "Vector index error: {}"
//   Query               "Query error: {}"
//   Checkpoint          "Checkpoint error: {}"
//   Wal                 "WAL error: {}"
//   InvariantViolation  "Invariant violation: {}"
//   MissingEmbedding    "Embedding required when content changes for memory id MemoryId(5)"
struct TessaraDBStoreError {
  struct Engine {
    EngineError inner;
  };
  struct Vector {
    VectorError inner;
  };
  struct Query {
    HybridQueryError inner;
  };
  struct Checkpoint {
    CheckpointError inner;
  };
  struct Wal {
    WalError inner;
  };
  struct InvariantViolation {
    std::string text;  // e.g. "vector index mismatch: state=3 index=2"
  };
  struct MissingEmbedding {
    MemoryId id;
  };
  std::variant<Engine, Vector, Query, Checkpoint, Wal, InvariantViolation, MissingEmbedding> kind;

  std::string message() const;
};

}  // namespace tessaradb
