/*
 * Implements the state machine as a set of persistent maps: memories, each source's sorted
 * outgoing edge list and the temporal lists are the primary data, and the reverse-edge, metadata,
 * namespace, importance and key indexes, the extended count and the id high-water mark are derived
 * from them and kept in step by every write. Entries enter and leave the derived indexes through
 * note_entry and forget_entry. Edge writes never modify a shared list: they build a new sorted
 * vector and then update incoming_. apply_command dispatches each command, apply_batch commits a
 * copy only when every command succeeds, and check_command answers without changing this state.
 */
#include "core/state_machine.hpp"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "core/overloaded.hpp"

namespace tessaradb {

namespace {

// Builds the MemoryNotFound error that deletes, edge checks and graph reads return for an absent
// id.
StateMachineError not_found(MemoryId id) {
  return StateMachineError{StateMachineError::MemoryNotFound{id}};
}

}  // namespace

// Renders whichever error alternative `kind` holds, with ids printed through debug_string.
std::string StateMachineError::message() const {
  return std::visit(
      Overloaded{
          [](const MemoryNotFound& e) { return "Memory not found: " + debug_string(e.id); },
          [](const CrossNamespaceEdge& e) {
            return "Cross-namespace edge is not allowed: from=" + debug_string(e.from) + " (" +
                   e.from_namespace + ") to=" + debug_string(e.to) + " (" + e.to_namespace + ")";
          },
          [](const DuplicateKey& e) {
            return "Duplicate key: '" + e.key + "' already names " + debug_string(e.holder) +
                   " in namespace '" + e.namespace_ + "'";
          },
      },
      kind);
}

// Only the three primary maps come from the checkpoint. incoming_ is rebuilt from every edge, and
// a source with several labels to one target lands in the target's set once. The metadata, key,
// namespace and importance indexes and the extended count are rebuilt from each entry, and
// note_entry lifts the high-water mark to at least the largest stored id.
StateMachine StateMachine::from_parts(MemoryMap memories, GraphMap graph,
                                      TemporalIndex temporal_index) {
  StateMachine state;
  state.memories_ = std::move(memories);
  state.graph_ = std::move(graph);
  state.temporal_index_ = std::move(temporal_index);
  state.graph_.for_each([&](std::uint64_t from, const EdgeListPtr& edges) {
    // A null list stands for no edges and adds no reverse entries.
    if (!edges) return;
    for (const Edge& edge : *edges) state.add_incoming(edge.to, MemoryId{from});
  });
  state.memories_.for_each([&](std::uint64_t id, const EntryPtr& entry) {
    state.metadata_index_.add(MemoryId{id}, entry->metadata);
    state.note_entry(*entry);
  });
  return state;
}

void StateMachine::insert_memory(MemoryEntry entry) {
  insert_memory(std::make_shared<const MemoryEntry>(std::move(entry)));
}

// A new id takes the full path through note_entry and the temporal index. An existing id compares
// the old and new entries so that each index is touched only where its part of the entry changed.
void StateMachine::insert_memory(EntryPtr entry) {
  // Both fields are read now because `entry` is moved into the map before the temporal index uses
  // them.
  const MemoryId id = entry->id;
  const std::uint64_t created_at = entry->created_at;
  const EntryPtr* old = memories_.find(id.value);
  if (old == nullptr) {
    note_entry(*entry);
    metadata_index_.add(id, entry->metadata);
    memories_.insert_or_assign(id.value, std::move(entry));
    temporal_index_.get_or_insert(created_at).insert(id.value);
    return;
  }
  // A replacement touches only the indexes whose part of the entry changed: an update in place
  // (same key, same creation time) costs what it changes, not the paths of every index. Moving
  // an id out of its temporal list and back into the same one gives the same lists, so that is
  // skipped whenever the list already holds it.
  const EntryPtr before = *old;
  // A namespace change with the same key still has to move the key, because the index is keyed by
  // the (namespace, key) pair.
  if (before->key != entry->key || before->namespace_ != entry->namespace_) {
    if (before->key) keys_.erase(before->namespace_, *before->key, id);
    if (entry->key) keys_.insert(entry->namespace_, *entry->key, id);
  }
  if (before->namespace_ != entry->namespace_) {
    namespaces_.remove(before->namespace_, id);
    namespaces_.add(entry->namespace_, id);
  }
  // The comparison uses keys rather than floats, so a change from 0.0 to -0.0 leaves the index
  // alone.
  if (importance_key(before->importance) != importance_key(entry->importance)) {
    forget_importance(*before);
    importance_index_.get_or_insert(importance_key(entry->importance)).insert(id.value);
  }
  // The bools add as 0 or 1. If the old entry needed the extended record and the new one does not,
  // n becomes n - 1 + 0.
  extended_memories_ = extended_memories_ - before->needs_extended_record() +
                       entry->needs_extended_record();
  metadata_index_.replace(id, before->metadata, entry->metadata);
  const std::uint64_t old_time = before->created_at;
  memories_.insert_or_assign(id.value, std::move(entry));
  // Same time and already listed: the temporal lists would come out unchanged, so the method stops
  // here.
  if (old_time == created_at) {
    const PersistentSet* ids = temporal_index_.find(created_at);
    if (ids != nullptr && ids->contains(id.value)) return;
  }
  // Unlike delete_memory, a replacement drops a temporal list that it empties.
  if (PersistentSet* ids = temporal_index_.find_mut(old_time)) {
    ids->erase(id.value);
    if (ids->empty()) temporal_index_.erase(old_time);
  }
  temporal_index_.get_or_insert(created_at).insert(id.value);
}

// Entries are shared and const, so swapping the embedding means copying the entry and storing a
// new pointer under the same id. Nothing is written when the two embeddings already share storage.
bool StateMachine::share_embedding(MemoryId id, Embedding embedding) {
  const EntryPtr* found = memories_.find(id.value);
  if (found == nullptr || !identical_bits((*found)->embedding, embedding)) return false;
  if ((*found)->embedding.shares_storage_with(embedding)) return true;
  MemoryEntry copy = **found;
  copy.embedding = std::move(embedding);
  *memories_.find_mut(id.value) = std::make_shared<const MemoryEntry>(std::move(copy));
  return true;
}

Result<void, StateMachineError> StateMachine::delete_memory(MemoryId id) {
  // Holding the shared pointer keeps the entry alive after memories_.erase, so its metadata and
  // created_at stay readable below.
  EntryPtr entry = get_shared(id);
  if (!entry) return not_found(id);
  forget_entry(*entry);
  memories_.erase(id.value);
  metadata_index_.remove(id, entry->metadata);

  // Outgoing edges: drop the whole list and forget this source at each target.
  if (const EdgeListPtr* out = graph_.find(id.value)) {
    const EdgeListPtr edges = *out;
    for (const Edge& edge : *edges) {
      // A self-loop is skipped here. Its reverse entry is dropped with incoming_[id] below, and
      // the incoming pass finds no list for `id` because it was just erased.
      if (edge.to != id) remove_incoming(edge.to, id);
    }
    graph_.erase(id.value);
  }

  // Incoming edges: each source keeps its list, without the edges to `id`, even when emptied.
  if (const PersistentSet* sources = incoming_.find(id.value)) {
    const PersistentSet copy = *sources;
    copy.for_each([&](std::uint64_t from) {
      const EdgeListPtr* list = graph_.find(from);
      if (!list || !*list) return;
      // Filtering keeps the relative order, so the rebuilt list stays sorted by (to, relation).
      auto kept = std::make_shared<EdgeList>();
      kept->reserve((*list)->size());
      for (const Edge& edge : **list) {
        if (edge.to != id) kept->push_back(edge);
      }
      graph_.insert_or_assign(from, std::move(kept));
    });
    incoming_.erase(id.value);
  }

  // A memory's id sits only in the temporal list of its own created_at; that list stays even
  // when this empties it.
  if (PersistentSet* ids = temporal_index_.find_mut(entry->created_at)) ids->erase(id.value);
  return {};
}

// check_command confirms that both ends exist and share a namespace. lower_bound then finds where
// the edge goes in the sorted list. For example, adding (3,"x") to [(2,"a"),(5,"b")] gives pos = 1
// and the new list [(2,"a"),(3,"x"),(5,"b")].
Result<void, StateMachineError> StateMachine::add_edge(MemoryId from, MemoryId to,
                                                       const std::string& relation) {
  if (auto checked = check_command(AddEdge{from, to, relation}); !checked) return checked;
  const EdgeListPtr* list = graph_.find(from.value);
  const Edge edge{to, relation};
  // A fresh vector is built instead of editing the old one, because copies of the state may share
  // that list.
  auto updated = std::make_shared<EdgeList>();
  if (list && *list) {
    const EdgeList& edges = **list;
    auto pos = std::lower_bound(edges.begin(), edges.end(), edge);
    if (pos != edges.end() && *pos == edge) return {};
    updated->reserve(edges.size() + 1);
    updated->assign(edges.begin(), pos);
    updated->push_back(edge);
    updated->insert(updated->end(), pos, edges.end());
  } else {
    updated->push_back(edge);
  }
  graph_.insert_or_assign(from.value, std::move(updated));
  // This runs even when `from` already pointed at `to` under another label. The set simply holds
  // `from` once.
  add_incoming(to, from);
  return {};
}

void StateMachine::remove_edges(MemoryId from, MemoryId to) {
  const EdgeListPtr* list = graph_.find(from.value);
  if (!list || !*list) return;
  const EdgeList& edges = **list;
  // When no edge matches, the early return leaves the map untouched, so no trie path is copied.
  if (std::none_of(edges.begin(), edges.end(), [&](const Edge& e) { return e.to == to; })) return;
  auto kept = std::make_shared<EdgeList>();
  for (const Edge& edge : edges) {
    if (edge.to != to) kept->push_back(edge);
  }
  graph_.insert_or_assign(from.value, std::move(kept));
  remove_incoming(to, from);
}

// Removes one exact (to, relation) edge. The reverse entry is kept only while another label to
// `to` remains.
void StateMachine::remove_edge_label(MemoryId from, MemoryId to, const std::string& relation) {
  const EdgeListPtr* list = graph_.find(from.value);
  if (!list || !*list) return;
  const EdgeList& edges = **list;
  const Edge edge{to, relation};
  const auto pos = std::lower_bound(edges.begin(), edges.end(), edge);
  if (pos == edges.end() || *pos != edge) return;
  auto kept = std::make_shared<EdgeList>();
  kept->reserve(edges.size() - 1);
  kept->assign(edges.begin(), pos);
  kept->insert(kept->end(), pos + 1, edges.end());
  // The source still points at `to` while an edge with another label remains.
  const bool still_points = (pos != edges.begin() && (pos - 1)->to == to) ||
                            (pos + 1 != edges.end() && (pos + 1)->to == to);
  graph_.insert_or_assign(from.value, std::move(kept));
  if (!still_points) remove_incoming(to, from);
}

// With a relation, the answer is an exact binary search that returns 0 or 1. Without one, the
// count is the length of the run of edges whose target is `to`.
std::size_t StateMachine::edge_count(MemoryId from, MemoryId to,
                                     const std::string* relation) const {
  const EdgeListPtr* list = graph_.find(from.value);
  if (!list || !*list) return 0;
  const EdgeList& edges = **list;
  if (relation != nullptr) {
    return std::binary_search(edges.begin(), edges.end(), Edge{to, *relation}) ? 1 : 0;
  }
  // The empty relation sorts before any other, so this lands on the first edge to `to`. In
  // [(2,"a"),(4,"a"),(4,"b"),(7,"c")], `first` is index 1 and the run ends at index 3, giving 2.
  const auto first = std::lower_bound(edges.begin(), edges.end(), Edge{to, std::string()});
  return static_cast<std::size_t>(std::find_if(first, edges.end(),
                                               [&](const Edge& e) { return e.to != to; }) -
                                  first);
}

Result<std::vector<std::pair<MemoryId, std::string>>, StateMachineError>
StateMachine::get_incoming(MemoryId id) const {
  if (!contains(id)) return not_found(id);
  std::vector<std::pair<MemoryId, std::string>> out;
  const PersistentSet* sources = incoming_.find(id.value);
  if (sources == nullptr) return out;
  // Sources come in ascending order; within a source's sorted list the edges to `id` are
  // adjacent and already in relation order.
  sources->for_each([&](std::uint64_t from) {
    // A source listed in the reverse index whose list is missing or null contributes nothing.
    const EdgeListPtr* list = graph_.find(from);
    if (!list || !*list) return;
    const EdgeList& edges = **list;
    for (auto it = std::lower_bound(edges.begin(), edges.end(), Edge{id, std::string()});
         it != edges.end() && it->to == id; ++it) {
      out.emplace_back(MemoryId{from}, it->relation);
    }
  });
  return out;
}

// keys_.find is handed a lookup from id to entry, and the id it returns is resolved to the stored
// entry.
const MemoryEntry* StateMachine::find_by_key(std::string_view ns, std::string_view key) const {
  const auto found = keys_.find(ns, key, [this](MemoryId id) { return get(id); });
  return found ? get(*found) : nullptr;
}

Result<std::vector<std::pair<MemoryId, std::string>>, StateMachineError>
StateMachine::get_neighbors(MemoryId id) const {
  if (!contains(id)) return not_found(id);
  std::vector<std::pair<MemoryId, std::string>> out;
  // The list is already sorted, so the pairs come out ordered by target and then by relation.
  if (const EdgeListPtr* list = graph_.find(id.value); list && *list) {
    out.reserve((*list)->size());
    for (const Edge& edge : **list) out.emplace_back(edge.to, edge.relation);
  }
  return out;
}

std::vector<const MemoryEntry*> StateMachine::all_memories() const {
  std::vector<const MemoryEntry*> out;
  out.reserve(memories_.size());
  memories_.for_each([&](std::uint64_t, const EntryPtr& e) { out.push_back(e.get()); });
  return out;  // the trie walks keys in ascending order
}

// Only an insert is checked here, because insert_memory itself never refuses. Delete and add_edge
// check inside themselves, and the two remove commands always succeed.
Result<void, StateMachineError> StateMachine::apply_command(const Command& command) {
  return std::visit(
      Overloaded{
          [&](const InsertMemory& c) -> Result<void, StateMachineError> {
            if (auto checked = check_insert(c.entry); !checked) return checked;
            insert_memory(c.entry);
            return {};
          },
          [&](const DeleteMemory& c) { return delete_memory(c.id); },
          [&](const AddEdge& c) { return add_edge(c.from, c.to, c.relation); },
          [&](const RemoveEdge& c) -> Result<void, StateMachineError> {
            remove_edges(c.from, c.to);
            return {};
          },
          [&](const RemoveEdgeLabel& c) -> Result<void, StateMachineError> {
            remove_edge_label(c.from, c.to, c.relation);
            return {};
          },
          [&](const CommandBatch& c) { return apply_batch(c); },
      },
      command);
}

Result<void, StateMachineError> StateMachine::apply_batch(const CommandBatch& batch) {
  // Applied to a copy (O(1), sharing everything) that replaces this state only when every
  // command succeeded: a refusal leaves nothing of the batch behind.
  StateMachine next = *this;
  for (const Command& command : batch.commands) {
    // Returning early discards `next`, so a failure leaves this state exactly as it was.
    if (auto applied = next.apply_command(command); !applied) return applied;
  }
  *this = std::move(next);
  return {};
}

// The remove commands fall through to success, matching apply_command. For an edge, the source is
// looked up before the target, so a missing source is the error reported when both are absent.
Result<void, StateMachineError> StateMachine::check_command(const Command& command) const {
  if (const auto* del = std::get_if<DeleteMemory>(&command)) {
    if (!contains(del->id)) return not_found(del->id);
  } else if (const auto* edge = std::get_if<AddEdge>(&command)) {
    const MemoryEntry* from = get(edge->from);
    if (!from) return not_found(edge->from);
    const MemoryEntry* to = get(edge->to);
    if (!to) return not_found(edge->to);
    if (from->namespace_ != to->namespace_) {
      return StateMachineError{StateMachineError::CrossNamespaceEdge{
          edge->from, from->namespace_, edge->to, to->namespace_}};
    }
  } else if (const auto* insert = std::get_if<InsertMemory>(&command)) {
    return check_insert(insert->entry);
  } else if (const auto* batch = std::get_if<CommandBatch>(&command)) {
    // apply_batch changes its receiver and this method is const, so the batch runs on a throwaway
    // copy.
    StateMachine trial = *this;
    return trial.apply_batch(*batch);
  }
  return {};
}

// An entry may keep its own key. A re-insert of the holder's id is not a duplicate.
Result<void, StateMachineError> StateMachine::check_insert(const MemoryEntry& entry) const {
  if (!entry.key) return {};
  const MemoryEntry* holder = find_by_key(entry.namespace_, *entry.key);
  if (holder != nullptr && holder->id != entry.id) {
    return StateMachineError{
        StateMachineError::DuplicateKey{entry.namespace_, *entry.key, holder->id}};
  }
  return {};
}

// Leaves metadata, the temporal list and edges to the caller. delete_memory handles those
// separately.
void StateMachine::forget_entry(const MemoryEntry& entry) {
  if (entry.key) keys_.erase(entry.namespace_, *entry.key, entry.id);
  if (entry.needs_extended_record()) --extended_memories_;
  namespaces_.remove(entry.namespace_, entry.id);
  forget_importance(entry);
}

// Every entry that enters through here lifts the id high-water mark.
void StateMachine::note_entry(const MemoryEntry& entry) {
  raise_id_high_water(entry.id.value);
  if (entry.key) keys_.insert(entry.namespace_, *entry.key, entry.id);
  if (entry.needs_extended_record()) ++extended_memories_;
  namespaces_.add(entry.namespace_, entry.id);
  importance_index_.get_or_insert(importance_key(entry.importance)).insert(entry.id.value);
}

// Unlike the temporal index, the importance index drops a list once it is emptied.
void StateMachine::forget_importance(const MemoryEntry& entry) {
  const std::uint64_t key = importance_key(entry.importance);
  if (PersistentSet* ids = importance_index_.find_mut(key)) {
    ids->erase(entry.id.value);
    if (ids->empty()) importance_index_.erase(key);
  }
}

// The comparison -0.0 == 0.0 is true, so both map to the bits of 0.0. Example: 1.0f has bits
// 0x3F800000 and becomes 0xBF800000, -1.0f has 0xBF800000 and becomes 0x407FFFFF, and 0.0 becomes
// 0x80000000. Each key fits in the low 32 bits.
std::uint64_t StateMachine::importance_key(float importance) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(importance == 0.0f ? 0.0f : importance);
  // Flipping every bit of a negative float and the sign bit of a positive one makes the
  // unsigned order that of the values.
  return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

// Inverts importance_key. A set high bit marks a non-negative value, so the bit is cleared;
// otherwise every bit is flipped back. 0x80000000 gives 0.0.
float StateMachine::importance_of_key(std::uint64_t key) noexcept {
  const auto bits = static_cast<std::uint32_t>(key);
  return std::bit_cast<float>((bits & 0x80000000u) != 0 ? (bits & 0x7FFFFFFFu) : ~bits);
}

void StateMachine::add_incoming(MemoryId to, MemoryId from) {
  incoming_.get_or_insert(to.value).insert(from.value);
}

// The target's entry is dropped when its last source goes, so incoming_ holds no empty sets.
void StateMachine::remove_incoming(MemoryId to, MemoryId from) {
  if (PersistentSet* sources = incoming_.find_mut(to.value)) {
    sources->erase(from.value);
    if (sources->empty()) incoming_.erase(to.value);
  }
}

namespace {

// Returning false from the callback stops for_each at the first key that is missing from `b` or
// unequal.
template <typename V, typename Eq>
bool maps_equal(const PersistentMap<V>& a, const PersistentMap<V>& b, Eq eq) {
  if (a.size() != b.size()) return false;
  bool equal = true;
  a.for_each([&](std::uint64_t key, const V& value) {
    const V* other = b.find(key);
    equal = other && eq(value, *other);
    return equal;
  });
  return equal;
}

bool sets_equal(const PersistentSet& a, const PersistentSet& b) {
  if (a.size() != b.size()) return false;
  // for_each returns false when the callback stops it, so the result is true only if every key of
  // `a` is in `b`. Together with equal sizes, that means the sets are equal.
  return a.for_each([&](std::uint64_t key) { return b.contains(key); });
}

}  // namespace

// Compares only the primary maps. The derived indexes, the extended count and the high-water mark
// are left out.
bool operator==(const StateMachine& a, const StateMachine& b) {
  using EntryPtr = StateMachine::EntryPtr;
  using EdgeListPtr = StateMachine::EdgeListPtr;
  return maps_equal(a.memories_, b.memories_,
                    [](const EntryPtr& x, const EntryPtr& y) { return *x == *y; }) &&
         maps_equal(a.graph_, b.graph_,
                    [](const EdgeListPtr& x, const EdgeListPtr& y) {
                      // A null list and an empty list compare equal, since both mean no edges. Two
                      // null lists are also equal.
                      if (!x || !y) return !x && !y ? true : (x ? x->empty() : y->empty());
                      return *x == *y;
                    }) &&
         maps_equal(a.temporal_index_, b.temporal_index_, sets_equal);
}

}  // namespace tessaradb
