#include "core/edge_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tessaradb {
namespace {

std::vector<Edge> edges_of(const EdgeList& list) { return {list.begin(), list.end()}; }

std::vector<Edge> edges_of(const std::set<Edge>& model) { return {model.begin(), model.end()}; }

// Random inserts, removals of one edge and of every edge to a target, checked against a sorted
// set after every step: order, size, lookups, lower_bound. Few targets and many labels make
// the tree several levels deep and split and empty its nodes; copies taken along the way must
// keep what they held.
TEST(EdgeList, FollowsASortedSetThroughRandomWritesAndKeepsEveryCopy) {
  std::mt19937_64 rng(7);
  EdgeList list;
  std::set<Edge> model;
  std::vector<std::pair<EdgeList, std::vector<Edge>>> copies;
  const auto random_edge = [&] {
    return Edge{MemoryId{rng() % 4}, "label-" + std::to_string(rng() % 3000)};
  };
  for (int step = 0; step < 20000; ++step) {
    const auto roll = rng() % 100;
    if (roll < 70) {
      Edge edge = random_edge();
      EXPECT_EQ(list.insert(edge), model.insert(edge).second);
    } else if (roll < 97) {
      const Edge edge = random_edge();
      EXPECT_EQ(list.erase(edge), model.erase(edge) == 1);
    } else {
      const MemoryId to{rng() % 4};
      std::size_t expected = 0;
      for (auto it = model.lower_bound(Edge{to, {}}); it != model.end() && it->to == to;) {
        it = model.erase(it);
        ++expected;
      }
      EXPECT_EQ(list.erase_to(to), expected);
    }
    ASSERT_EQ(list.size(), model.size());
    if (step % 1000 == 0) {
      ASSERT_EQ(edges_of(list), edges_of(model)) << "step " << step;
      copies.emplace_back(list, edges_of(model));
      const Edge probe = random_edge();
      const auto found = list.lower_bound(probe);
      const auto expected = model.lower_bound(probe);
      ASSERT_EQ(found == list.end(), expected == model.end());
      if (expected != model.end()) EXPECT_EQ(*found, *expected);
      EXPECT_EQ(list.contains(probe), model.contains(probe));
    }
  }
  EXPECT_EQ(edges_of(list), edges_of(model));
  for (const auto& [copy, held] : copies) EXPECT_EQ(edges_of(copy), held);
}

TEST(EdgeList, BuildsFromSortedEdgesAndComparesByContent) {
  for (const std::size_t n : {0, 1, 32, 33, 1025, 40000}) {
    SCOPED_TRACE(n);
    std::vector<Edge> sorted;
    EdgeList inserted;
    for (std::size_t i = 0; i < n; ++i) {
      sorted.push_back(Edge{MemoryId{i / 100}, "r" + std::to_string(100000 + i % 100)});
    }
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) inserted.insert(*it);
    const EdgeList built = EdgeList::from_sorted(sorted);
    EXPECT_EQ(built.size(), n);
    EXPECT_EQ(edges_of(built), sorted);
    EXPECT_TRUE(built == inserted);
    EdgeList grown = built;
    grown.insert(Edge{MemoryId{1u << 20}, "last"});
    EXPECT_FALSE(built == grown);
    EXPECT_EQ(built.size(), n) << "the copy's insert does not reach the original";
  }
}

}  // namespace
}  // namespace tessaradb
