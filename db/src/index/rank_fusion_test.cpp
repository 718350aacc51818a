#include "index/rank_fusion.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessaradb {
namespace {

std::vector<MemoryId> ids(std::initializer_list<std::uint64_t> values) {
  std::vector<MemoryId> out;
  for (const std::uint64_t v : values) out.emplace_back(v);
  return out;
}

TEST(ReciprocalRankFusion, SumsReciprocalRanksAndKeepsEachRank) {
  const auto fused = reciprocal_rank_fusion(ids({1, 2, 3}), ids({3, 1, 4}), 10);
  ASSERT_EQ(fused.size(), 4u);
  const std::vector<FusedHit> expected = {
      {MemoryId{1}, static_cast<float>(1.0 / 61 + 1.0 / 62), 1, 2},
      {MemoryId{3}, static_cast<float>(1.0 / 63 + 1.0 / 61), 3, 1},
      {MemoryId{2}, static_cast<float>(1.0 / 62), 2, std::nullopt},
      {MemoryId{4}, static_cast<float>(1.0 / 63), std::nullopt, 3},
  };
  EXPECT_EQ(fused, expected);
}

TEST(ReciprocalRankFusion, EdgeCases) {
  // Equal scores fall back to ascending id.
  const auto tie = reciprocal_rank_fusion(ids({7}), ids({3}), 10);
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_EQ(tie[0].id, MemoryId{3});
  EXPECT_EQ(tie[1].id, MemoryId{7});
  EXPECT_EQ(tie[0].score, tie[1].score);

  // A duplicate within one ranking counts once, at its better place; places are not renumbered.
  const auto dup = reciprocal_rank_fusion(ids({5, 5, 6}), {}, 10);
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup[0].first_rank, 1u);
  EXPECT_EQ(dup[1].id, MemoryId{6});
  EXPECT_EQ(dup[1].first_rank, 3u);

  // top_k cuts; a huge top_k allocates only what exists; nothing in, nothing out.
  EXPECT_EQ(reciprocal_rank_fusion(ids({1, 2, 3}), ids({4}), 2).size(), 2u);
  EXPECT_EQ(reciprocal_rank_fusion(ids({1}), ids({1}), SIZE_MAX).size(), 1u);
  EXPECT_TRUE(reciprocal_rank_fusion({}, {}, 10).empty());
  EXPECT_TRUE(reciprocal_rank_fusion(ids({1}), ids({2}), 0).empty());

  // k shapes the scores: with k = 0 the first place is worth 1.
  EXPECT_FLOAT_EQ(reciprocal_rank_fusion(ids({9}), {}, 1, 0.0)[0].score, 1.0f);
}

}  // namespace
}  // namespace tessaradb
