#pragma once

// StateMachineError: why the state machine refused a command. Kept apart from state_machine.hpp
// so that the layers above can name the error without the state's maps.

#include <string>
#include <variant>

#include "core/memory_entry.hpp"

namespace tessaradb {

struct StateMachineError {
  struct MemoryNotFound {
    MemoryId id;
  };
  struct CrossNamespaceEdge {
    MemoryId from;
    std::string from_namespace;
    MemoryId to;
    std::string to_namespace;
  };
  struct DuplicateKey {
    std::string namespace_;
    std::string key;
    MemoryId holder;  // the memory that holds the key
  };
  std::variant<MemoryNotFound, CrossNamespaceEdge, DuplicateKey> kind;

  // "Memory not found: MemoryId(9)",
  // "Cross-namespace edge is not allowed: from=MemoryId(1) (a) to=MemoryId(2) (b)" or
  // "Duplicate key: 'note-17' already names MemoryId(3) in namespace 'default'".
  std::string message() const;
};

}  // namespace tessaradb
