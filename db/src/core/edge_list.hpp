#pragma once

// EdgeList: the outgoing edges of one memory, sorted by (to, relation) with no two equal, as a
// persistent B+ tree.
//
// Copying a list costs one reference-count increment: the copy shares every node with the
// original. A write copies only the nodes on the path to the edge it touches (at most 32 edges
// or children each), so adding or removing one edge costs O(log n) whatever the list already
// holds, and a write to a copy never shows through in the original. Lists of up to 32 edges are
// a single leaf, one allocation, as a flat array would be.
//
// Nodes are never merged when removals leave them underfull; empty ones are dropped, and a root
// left with one child gives way to it. A tree is therefore never taller than it was at its
// largest, which keeps every operation at O(log n) of the largest size the list reached.
//
// Thread-safety: like any value type. Different threads may read and write different copies at
// the same time: nodes are shared only while immutable, and a write copies every node it
// changes that another copy can reach.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "core/memory_entry.hpp"

namespace tessaradb {

class EdgeList {
  struct Node;
  using NodePtr = std::shared_ptr<Node>;

 public:
  EdgeList() = default;

  // A list of `edges`, which must be sorted and free of duplicates. O(n).
  static EdgeList from_sorted(std::vector<Edge> edges);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  bool contains(const Edge& edge) const;

  // Adds `edge`; false (and nothing changes) when the list already holds it.
  bool insert(Edge edge);
  // Removes `edge`; false (and nothing changes) when the list does not hold it.
  bool erase(const Edge& edge);
  // Removes every edge to `to`; returns how many there were. O(k log n) for k of them.
  std::size_t erase_to(MemoryId to);

  // Forward iteration in (to, relation) order. An iterator stays valid while the list it came
  // from (or a copy sharing its nodes) is not written.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Edge;
    using difference_type = std::ptrdiff_t;
    using pointer = const Edge*;
    using reference = const Edge&;

    const_iterator() = default;
    reference operator*() const { return path_.back().node->edges[path_.back().index]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      if (a.path_.empty() || b.path_.empty()) return a.path_.empty() == b.path_.empty();
      return a.path_.back().node == b.path_.back().node &&
             a.path_.back().index == b.path_.back().index;
    }

   private:
    friend class EdgeList;
    struct Step {
      const Node* node;
      std::size_t index;
    };
    // Descends from the node of the last step to the first edge of its leftmost leaf.
    void descend_leftmost();
    std::vector<Step> path_;  // root to leaf; empty at the end
  };

  const_iterator begin() const;
  const_iterator end() const { return {}; }
  // The first edge not less than `edge`, or end(). O(log n).
  const_iterator lower_bound(const Edge& edge) const;

  // The same edges in the same order.
  friend bool operator==(const EdgeList& a, const EdgeList& b);

 private:
  // Leaves hold at most kMaxEdges edges, inner nodes at most kMaxChildren children. A write
  // copies about kMaxEdges + kMaxChildren x (height - 1) elements, so inner nodes stay narrow.
  static constexpr std::size_t kMaxEdges = 32;
  static constexpr std::size_t kMaxChildren = 8;

  // A leaf's `edges` are its edges. An inner node's `edges[i]` is the largest edge below
  // `children[i]`. Either way the node's largest edge is edges.back().
  struct Node {
    std::vector<Edge> edges;
    std::vector<NodePtr> children;  // empty in a leaf
  };

  static Node* own(NodePtr& slot);
  static std::size_t child_for(const Node& node, const Edge& edge);
  // Inserts `edge`, absent from the tree, below `node` (private) at `level` (0: a leaf).
  // Returns the new right sibling when the node had to split.
  static NodePtr insert_below(Node& node, unsigned level, Edge&& edge);
  // Removes `edge`, present in the tree, below `node` (private) at `level`.
  static void erase_below(Node& node, unsigned level, const Edge& edge);

  NodePtr root_;
  std::size_t size_ = 0;
  unsigned height_ = 0;  // levels above the leaves
};

}  // namespace tessaradb
