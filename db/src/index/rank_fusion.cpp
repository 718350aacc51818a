/*
 * Fuses two rankings by reciprocal rank. Every (id, list, place) record is sorted so each id's
 * records sit together, best place per list first. The records then fold into one FusedHit per id,
 * scores are summed, and a partial sort keeps the best top_k.
 */
#include "index/rank_fusion.hpp"

#include <algorithm>

namespace tessaradb {

std::vector<FusedHit> reciprocal_rank_fusion(std::span<const MemoryId> first,
                                             std::span<const MemoryId> second, std::size_t top_k,
                                             double k) {
  // Every (id, list, rank) once, sorted by id and then by list and rank, so the first record
  // of an id in each list is its best place there.
  struct Place {
    MemoryId id;
    unsigned list;
    std::uint64_t rank;
  };
  std::vector<Place> places;
  places.reserve(first.size() + second.size());
  // Places count from 1, so with k = 60 the head of a list adds 1/61.
  for (std::size_t i = 0; i < first.size(); ++i) places.push_back({first[i], 0, i + 1});
  for (std::size_t i = 0; i < second.size(); ++i) places.push_back({second[i], 1, i + 1});
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    if (a.id != b.id) return a.id < b.id;
    if (a.list != b.list) return a.list < b.list;
    return a.rank < b.rank;
  });

  std::vector<FusedHit> fused;
  for (const Place& p : places) {
    if (fused.empty() || fused.back().id != p.id) fused.push_back({p.id, 0.0f, {}, {}});
    std::optional<std::uint64_t>& rank = p.list == 0 ? fused.back().first_rank
                                                     : fused.back().second_rank;
    // Later records of the same id and list are a duplicate's worse places and are ignored.
    if (!rank) rank = p.rank;
  }
  for (FusedHit& hit : fused) {
    double score = 0.0;
    if (hit.first_rank) score += 1.0 / (k + static_cast<double>(*hit.first_rank));
    if (hit.second_rank) score += 1.0 / (k + static_cast<double>(*hit.second_rank));
    hit.score = static_cast<float>(score);
  }
  const auto better = [](const FusedHit& a, const FusedHit& b) {
    if (a.score != b.score) return a.score > b.score;
    // Equal scores fall back to ascending id, so the order is deterministic.
    return a.id < b.id;
  };
  // Clamping means a huge top_k never reads past fused.
  const std::size_t keep = std::min(top_k, fused.size());
  std::partial_sort(fused.begin(), fused.begin() + static_cast<std::ptrdiff_t>(keep), fused.end(),
                    better);
  fused.resize(keep);
  return fused;
}

}  // namespace tessaradb
