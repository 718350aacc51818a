#pragma once

// Reciprocal-rank fusion: one ranking made of two (a vector ranking and a keyword ranking, for
// a hybrid ask). A document's fused score is
//
//   sum over the rankings that hold it of 1 / (k + rank),   rank counted from 1,
//
// so it depends only on positions, never on the two rankings' incomparable scores, and a
// document near the top of either ranking rises. k = 60 damps the difference between the very
// first places.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/memory_entry.hpp"

namespace tessaradb {

inline constexpr double kRankFusionK = 60.0;

struct FusedHit {
  MemoryId id;
  float score = 0.0f;
  std::optional<std::uint64_t> first_rank;   // 1-based place in the first ranking, if there
  std::optional<std::uint64_t> second_rank;  // likewise in the second

  friend bool operator==(const FusedHit&, const FusedHit&) = default;
};

// The `top_k` best documents of the fusion of `first` and `second` (each best first), best
// first: higher fused score first, then ascending id. A document listed twice in one ranking
// counts at its better place. `k` must be finite and not negative. Allocates in proportion to
// the two rankings, never to top_k.
std::vector<FusedHit> reciprocal_rank_fusion(std::span<const MemoryId> first,
                                             std::span<const MemoryId> second, std::size_t top_k,
                                             double k = kRankFusionK);

}  // namespace tessaradb
