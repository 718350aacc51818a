#include "core/edge_list.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

namespace tessaradb {

EdgeList EdgeList::from_sorted(std::vector<Edge> edges) {
  EdgeList list;
  list.size_ = edges.size();
  if (edges.empty()) return list;
  // Full leaves, then full levels above them, up to a single root.
  std::vector<NodePtr> level;
  for (std::size_t start = 0; start < edges.size(); start += kMaxEdges) {
    auto leaf = std::make_shared<Node>();
    const std::size_t end = std::min(edges.size(), start + kMaxEdges);
    leaf->edges.assign(std::make_move_iterator(edges.begin() + static_cast<std::ptrdiff_t>(start)),
                       std::make_move_iterator(edges.begin() + static_cast<std::ptrdiff_t>(end)));
    level.push_back(std::move(leaf));
  }
  while (level.size() > 1) {
    std::vector<NodePtr> above;
    for (std::size_t start = 0; start < level.size(); start += kMaxChildren) {
      auto inner = std::make_shared<Node>();
      const std::size_t end = std::min(level.size(), start + kMaxChildren);
      for (std::size_t i = start; i < end; ++i) {
        inner->edges.push_back(level[i]->edges.back());
        inner->children.push_back(std::move(level[i]));
      }
      above.push_back(std::move(inner));
    }
    level = std::move(above);
    ++list.height_;
  }
  list.root_ = std::move(level.front());
  return list;
}

// A node only this tree can reach is changed in place; one shared with another copy is copied
// first. use_count() == 1 means only our own, already private, parent (or root_) holds it; the
// acquire fence orders our writes after the last release of a reference by another copy.
EdgeList::Node* EdgeList::own(NodePtr& slot) {
  if (slot.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.get();
  }
  slot = std::make_shared<Node>(*slot);
  return slot.get();
}

// The child whose range holds `edge`: the first whose largest edge is not less than it, or the
// last child for an edge beyond every one.
std::size_t EdgeList::child_for(const Node& node, const Edge& edge) {
  const auto it = std::lower_bound(node.edges.begin(), node.edges.end(), edge);
  const auto index = static_cast<std::size_t>(it - node.edges.begin());
  return std::min(index, node.children.size() - 1);
}

bool EdgeList::contains(const Edge& edge) const {
  const auto it = lower_bound(edge);
  return it != end() && *it == edge;
}

EdgeList::NodePtr EdgeList::insert_below(Node& node, unsigned level, Edge&& edge) {
  if (level == 0) {
    node.edges.insert(std::lower_bound(node.edges.begin(), node.edges.end(), edge),
                      std::move(edge));
  } else {
    const std::size_t i = child_for(node, edge);
    Node* child = own(node.children[i]);
    NodePtr sibling = insert_below(*child, level - 1, std::move(edge));
    node.edges[i] = child->edges.back();
    if (sibling) {
      node.edges.insert(node.edges.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        sibling->edges.back());
      node.children.insert(node.children.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                           std::move(sibling));
    }
  }
  if (node.edges.size() <= (level == 0 ? kMaxEdges : kMaxChildren)) return nullptr;
  // Split in halves: the upper half moves to a new right sibling.
  auto right = std::make_shared<Node>();
  const auto half = static_cast<std::ptrdiff_t>(node.edges.size() / 2);
  right->edges.assign(std::make_move_iterator(node.edges.begin() + half),
                      std::make_move_iterator(node.edges.end()));
  node.edges.erase(node.edges.begin() + half, node.edges.end());
  if (level > 0) {
    right->children.assign(std::make_move_iterator(node.children.begin() + half),
                           std::make_move_iterator(node.children.end()));
    node.children.erase(node.children.begin() + half, node.children.end());
  }
  return right;
}

bool EdgeList::insert(Edge edge) {
  if (!root_) {
    root_ = std::make_shared<Node>();
    root_->edges.push_back(std::move(edge));
    size_ = 1;
    height_ = 0;
    return true;
  }
  if (contains(edge)) return false;  // checked first, so nothing is copied for it
  Node* root = own(root_);
  if (NodePtr sibling = insert_below(*root, height_, std::move(edge))) {
    auto top = std::make_shared<Node>();
    top->edges = {root_->edges.back(), sibling->edges.back()};
    top->children.push_back(std::move(root_));
    top->children.push_back(std::move(sibling));
    root_ = std::move(top);
    ++height_;
  }
  ++size_;
  return true;
}

void EdgeList::erase_below(Node& node, unsigned level, const Edge& edge) {
  if (level == 0) {
    node.edges.erase(std::lower_bound(node.edges.begin(), node.edges.end(), edge));
    return;
  }
  const std::size_t i = child_for(node, edge);
  Node* child = own(node.children[i]);
  erase_below(*child, level - 1, edge);
  if (child->edges.empty()) {
    node.edges.erase(node.edges.begin() + static_cast<std::ptrdiff_t>(i));
    node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(i));
  } else {
    node.edges[i] = child->edges.back();
  }
}

bool EdgeList::erase(const Edge& edge) {
  if (!contains(edge)) return false;
  erase_below(*own(root_), height_, edge);
  --size_;
  if (size_ == 0) {
    root_.reset();
    height_ = 0;
    return true;
  }
  // A root left with a single child gives way to it.
  while (height_ > 0 && root_->children.size() == 1) {
    NodePtr only = root_->children.front();
    root_ = std::move(only);
    --height_;
  }
  return true;
}

std::size_t EdgeList::erase_to(MemoryId to) {
  std::vector<Edge> doomed;
  for (auto it = lower_bound(Edge{to, {}}); it != end() && it->to == to; ++it) {
    doomed.push_back(*it);
  }
  for (const Edge& edge : doomed) erase(edge);
  return doomed.size();
}

void EdgeList::const_iterator::descend_leftmost() {
  while (!path_.back().node->children.empty()) {
    const Node* child = path_.back().node->children[path_.back().index].get();
    path_.push_back(Step{child, 0});
  }
}

EdgeList::const_iterator& EdgeList::const_iterator::operator++() {
  ++path_.back().index;
  // Climb while the current node is used up, then go down the next subtree's left edge.
  while (path_.back().index == (path_.back().node->children.empty()
                                    ? path_.back().node->edges.size()
                                    : path_.back().node->children.size())) {
    path_.pop_back();
    if (path_.empty()) return *this;
    ++path_.back().index;
  }
  descend_leftmost();
  return *this;
}

EdgeList::const_iterator EdgeList::begin() const {
  const_iterator it;
  if (!root_) return it;
  it.path_.reserve(height_ + 1);
  it.path_.push_back({root_.get(), 0});
  it.descend_leftmost();
  return it;
}

EdgeList::const_iterator EdgeList::lower_bound(const Edge& edge) const {
  const_iterator it;
  if (!root_ || root_->edges.back() < edge) return it;
  it.path_.reserve(height_ + 1);
  const Node* node = root_.get();
  for (;;) {
    const auto at = std::lower_bound(node->edges.begin(), node->edges.end(), edge);
    // Every node on the way holds an edge not less than `edge`: the root's largest is one, and
    // the child taken holds its parent's entry, which is.
    const auto index = static_cast<std::size_t>(at - node->edges.begin());
    it.path_.push_back({node, index});
    if (node->children.empty()) return it;
    node = node->children[index].get();
  }
}

bool operator==(const EdgeList& a, const EdgeList& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace tessaradb
