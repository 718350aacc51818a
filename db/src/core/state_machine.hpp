#pragma once

// StateMachine: the complete logical state of one database, changed only by applying commands in
// log order, so that replaying a log over a checkpointed state reproduces the state exactly.
//
// Copies are cheap: every map is a PersistentMap, so copying a StateMachine shares all of its
// contents and a later command copies only the few nodes it touches. The store publishes a copy
// after every write; that copy behaves exactly like a deep copy taken at that moment.
//
// No I/O, no locks. A StateMachine is a value: one thread may write it while others read copies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/command.hpp"
#include "core/key_index.hpp"
#include "core/memory_entry.hpp"
#include "core/metadata_index.hpp"
#include "core/namespace_index.hpp"
#include "core/persistent_map.hpp"
#include "core/result.hpp"
#include "core/state_machine_error.hpp"

namespace tessaradb {

class StateMachine {
 public:
  using EntryPtr = std::shared_ptr<const MemoryEntry>;
  using EdgeList = std::vector<Edge>;  // sorted by (to, relation), no two equal edges
  using EdgeListPtr = std::shared_ptr<const EdgeList>;
  // memories: id -> entry. graph: source id -> outgoing edges (an emptied list stays).
  // temporal_index: created_at -> ids with that creation time, ascending (an emptied set stays).
  using MemoryMap = PersistentMap<EntryPtr>;
  using GraphMap = PersistentMap<EdgeListPtr>;
  using TemporalIndex = PersistentMap<PersistentSet>;
  // importance_key(importance) -> ids with that importance; keys ascend as the importances do.
  using ImportanceIndex = PersistentMap<PersistentSet>;

  StateMachine() = default;  // an empty state

  // Builds a state from decoded maps (a checkpoint). The reverse-edge and metadata indexes are
  // derived here.
  static StateMachine from_parts(MemoryMap memories, GraphMap graph, TemporalIndex temporal_index);

  // Inserts or replaces; never fails. A replaced memory keeps its edges, even when the new entry
  // has another namespace, and moves to the temporal list of its new created_at (dropping the
  // old key if that leaves it empty). The key index follows the entry's key. An entry whose key
  // another memory holds must have been refused by check_command: inserted anyway, both hold it
  // and find_by_key returns the smaller id.
  void insert_memory(MemoryEntry entry);
  void insert_memory(EntryPtr entry);

  // Swaps the stored embedding of `id` for `embedding` when the two hold the same floats bit for
  // bit (typically the same values in storage shared with the vector index), so the state stops
  // holding a copy of its own. Nothing observable changes: no other field, no edge, no temporal
  // list. Costs one entry copy and the path to it, O(log n + dimension). Returns false and
  // changes nothing when `id` is absent or the values differ.
  bool share_embedding(MemoryId id, Embedding embedding);

  // Removes the memory, its outgoing list and every edge that points to it. Costs what the memory
  // touches (its edges and its temporal list), not the size of the state. Lists that the delete
  // empties stay in their maps. Fails with MemoryNotFound and changes nothing when absent.
  Result<void, StateMachineError> delete_memory(MemoryId id);

  // Adds from -> to with `relation`. Fails with MemoryNotFound (source checked first) or
  // CrossNamespaceEdge; an edge that already exists succeeds without change.
  Result<void, StateMachineError> add_edge(MemoryId from, MemoryId to, const std::string& relation);

  // Removes every edge from -> to, whatever its label. Never fails, checks no memory.
  void remove_edges(MemoryId from, MemoryId to);

  // Removes the edge from -> to labelled `relation`, when there is one. Never fails, checks no
  // memory. A list emptied this way stays in the map, as with remove_edges.
  void remove_edge_label(MemoryId from, MemoryId to, const std::string& relation);

  // Number of edges from -> to: all of them, or only the one labelled `*relation` (0 or 1).
  std::size_t edge_count(MemoryId from, MemoryId to, const std::string* relation) const;

  // The outgoing (target, relation) pairs of `id`, sorted; empty when it has none. Fails with
  // MemoryNotFound when the memory is absent.
  Result<std::vector<std::pair<MemoryId, std::string>>, StateMachineError> get_neighbors(
      MemoryId id) const;

  // The edges that point at `id`, as (source, relation) pairs sorted by source and then by
  // relation; empty when there are none. Fails with MemoryNotFound when the memory is absent.
  // Costs the sources that point at it (the reverse-edge index) and a binary search of each
  // source's list, not the size of the graph.
  Result<std::vector<std::pair<MemoryId, std::string>>, StateMachineError> get_incoming(
      MemoryId id) const;

  // The memory holding `key` in namespace `ns`, or nullptr. O(log n).
  const MemoryEntry* find_by_key(std::string_view ns, std::string_view key) const;

  // Number of memories that need the extended record layout (MemoryEntry::needs_extended_record),
  // kept up to date by every write: a checkpoint of a state where it is 0 is written in the
  // original format.
  std::size_t extended_memories() const noexcept { return extended_memories_; }

  // The id high-water mark: at least the largest memory id this state, or any state it was
  // derived from, has ever held (deleted memories included), 0 for a state that never held one.
  // Every insert raises it; nothing lowers it. A checkpoint keeps it, so ids handed out above it
  // are never ids used before. Not part of operator==.
  std::uint64_t id_high_water() const noexcept { return id_high_water_; }
  // Raises the mark to `mark` when it is lower (a checkpoint's stored mark, at load).
  void raise_id_high_water(std::uint64_t mark) noexcept {
    if (mark > id_high_water_) id_high_water_ = mark;
  }

  // Every entry, ascending by id. The pointers stay valid while this state (or any copy sharing
  // the entries) lives.
  std::vector<const MemoryEntry*> all_memories() const;

  // Dispatches one command to the operation above.
  Result<void, StateMachineError> apply_command(const Command& command);

  // Applies the batch's commands in order, each seeing the ones before it, all or none: the
  // first refusal is returned and the state is left as it was before the batch. Costs what the
  // commands touch plus an O(1) copy.
  Result<void, StateMachineError> apply_batch(const CommandBatch& batch);

  // Would `command` succeed? Checks exactly what apply_command would refuse, without changing
  // anything, so a caller can refuse a command before it reaches the log: a delete of an absent
  // memory, an edge with a missing end or across namespaces, and an insert whose key another
  // memory of the namespace holds (DuplicateKey). A batch is checked by applying it to a copy,
  // which costs what applying it costs.
  Result<void, StateMachineError> check_command(const Command& command) const;

  // Read access.
  const MemoryEntry* get(MemoryId id) const {
    const EntryPtr* e = memories_.find(id.value);
    return e ? e->get() : nullptr;
  }
  EntryPtr get_shared(MemoryId id) const {
    const EntryPtr* e = memories_.find(id.value);
    return e ? *e : nullptr;
  }
  bool contains(MemoryId id) const { return memories_.contains(id.value); }
  std::size_t memory_count() const { return memories_.size(); }
  const MemoryMap& memories() const { return memories_; }
  const GraphMap& graph() const { return graph_; }
  const TemporalIndex& temporal_index() const { return temporal_index_; }
  // (key, value) -> ids of the memories holding that metadata pair; kept in step by every
  // insert, replacement and delete at the cost of the pairs they touch.
  const MetadataIndex& metadata_index() const { return metadata_index_; }
  // namespace -> ids of its memories: the running count of each namespace and the order of a
  // listing within one.
  const NamespaceIndex& namespace_index() const { return namespaces_; }
  // Memories by importance, for range filters; an emptied list is dropped.
  const ImportanceIndex& importance_index() const { return importance_index_; }

  // The key of `importance` in the importance index: keys order as the values do (-0.0 and 0.0
  // share a key; a NaN sorts beyond the infinity of its sign).
  static std::uint64_t importance_key(float importance) noexcept;
  // The importance a key stands for (0.0 for the key of -0.0).
  static float importance_of_key(std::uint64_t key) noexcept;

  // Same memories, graph and temporal index (memories compared with MemoryEntry equality, so a
  // state holding a NaN importance is unequal to itself).
  friend bool operator==(const StateMachine& a, const StateMachine& b);

 private:
  void add_incoming(MemoryId to, MemoryId from);
  void remove_incoming(MemoryId to, MemoryId from);
  // An insert of `entry` is refused only when another memory of its namespace holds its key.
  Result<void, StateMachineError> check_insert(const MemoryEntry& entry) const;
  // Keeps the key, namespace and importance indexes and the extended count in step with an
  // entry leaving or entering.
  void forget_entry(const MemoryEntry& entry);
  void note_entry(const MemoryEntry& entry);
  void forget_importance(const MemoryEntry& entry);

  MemoryMap memories_;
  GraphMap graph_;
  TemporalIndex temporal_index_;
  // Reverse-edge index: target -> sources with at least one edge to it. Lets a delete find its
  // incoming edges without visiting the whole graph.
  PersistentMap<PersistentSet> incoming_;
  MetadataIndex metadata_index_;
  NamespaceIndex namespaces_;
  ImportanceIndex importance_index_;
  // (namespace, key) -> id of the memories that carry a key.
  KeyIndex keys_;
  std::size_t extended_memories_ = 0;
  std::uint64_t id_high_water_ = 0;
};

}  // namespace tessaradb
