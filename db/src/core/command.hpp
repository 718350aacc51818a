#pragma once

// The commands that change the database state. The first four are the original ones, and their
// variant index is the tag written on disk; commands added later get tags after them. The tags
// themselves are assigned in storage/serialization.hpp: an InsertMemory whose entry needs the
// extended record layout is written under its own tag, so the variant index and the tag differ
// from RemoveEdgeLabel on.

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/memory_entry.hpp"

namespace tessaradb {

struct InsertMemory {  // tag 0: insert the memory, or replace the one with the same id
  MemoryEntry entry;
  friend bool operator==(const InsertMemory&, const InsertMemory&) = default;
};

struct DeleteMemory {  // tag 1: delete the memory and every edge that starts or ends at it
  MemoryId id;
  friend bool operator==(const DeleteMemory&, const DeleteMemory&) = default;
};

struct AddEdge {  // tag 2: add the labelled edge from -> to
  MemoryId from;
  MemoryId to;
  std::string relation;
  friend bool operator==(const AddEdge&, const AddEdge&) = default;
};

struct RemoveEdge {  // tag 3: remove every edge from -> to, whatever its label
  MemoryId from;
  MemoryId to;
  friend bool operator==(const RemoveEdge&, const RemoveEdge&) = default;
};

struct RemoveEdgeLabel {  // remove the one edge from -> to labelled `relation`, if present
  MemoryId from;
  MemoryId to;
  std::string relation;
  friend bool operator==(const RemoveEdgeLabel&, const RemoveEdgeLabel&) = default;
};

struct CommandBatch;

using Command =
    std::variant<InsertMemory, DeleteMemory, AddEdge, RemoveEdge, RemoveEdgeLabel, CommandBatch>;

// Several commands applied as one: in order, each seeing the ones before it, and all or none (a
// command the state refuses leaves the state as it was before the first). Written to the log as
// one record, so a crash keeps the whole batch or none of it. A batch holds no batch.
struct CommandBatch {
  std::vector<Command> commands;
  friend bool operator==(const CommandBatch&, const CommandBatch&) = default;
};

// Calls f(command) for `command`, or for each command of a batch, in order. `C` is Command or
// const Command; f gets the commands as `C&`.
template <typename C, typename F>
  requires std::is_same_v<std::remove_const_t<C>, Command>
void for_each_command(C& command, F&& f) {
  if (auto* batch = std::get_if<CommandBatch>(&command)) {
    for (auto& item : batch->commands) f(item);
  } else {
    f(command);
  }
}

}  // namespace tessaradb
