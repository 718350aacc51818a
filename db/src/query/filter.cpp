#include "query/filter.hpp"

namespace tessaradb {

std::size_t FilterCandidates::estimate() const {
  std::size_t total = 0;
  for (const PersistentSet* set : sets) total += set->size();
  return total;
}

bool holds_pairs(const Metadata& metadata, const Metadata& wanted) {
  for (const auto& [key, value] : wanted) {
    const auto found = metadata.find(key);
    if (found == metadata.end() || found->second != value) return false;
  }
  return true;
}

bool QueryOptionsFilter::matches(const MemoryEntry& entry) const {
  if (time_range_ &&
      (entry.created_at < time_range_->start || entry.created_at > time_range_->end)) {
    return false;
  }
  return metadata_ == nullptr || holds_pairs(entry.metadata, *metadata_);
}

std::optional<FilterCandidates> QueryOptionsFilter::candidates(const StateMachine& state) const {
  if (metadata_ == nullptr || metadata_->empty()) return std::nullopt;
  // Every match holds every pair, so the shortest posting list holds them all; a pair that no
  // memory holds leaves nothing to search.
  static const PersistentSet kNone;
  const PersistentSet* shortest = nullptr;
  for (const auto& [key, value] : *metadata_) {
    const PersistentSet* ids = state.metadata_index().find(key, indexed_value(value));
    if (ids == nullptr) return FilterCandidates{{&kNone}, true};
    if (shortest == nullptr || ids->size() < shortest->size()) shortest = ids;
  }
  // One pair and no time range: its posting list is exactly the memories that pass.
  return FilterCandidates{{shortest}, metadata_->size() == 1 && !time_range_};
}

bool QueryOptionsFilter::keeps_everything() const {
  return !time_range_ && (metadata_ == nullptr || metadata_->empty());
}

bool FilterConjunction::matches(const MemoryEntry& entry) const {
  return first_.matches(entry) && second_.matches(entry);
}

std::optional<FilterCandidates> FilterConjunction::candidates(const StateMachine& state) const {
  if (first_.keeps_everything()) return second_.candidates(state);
  if (second_.keeps_everything()) return first_.candidates(state);
  std::optional<FilterCandidates> a = first_.candidates(state);
  std::optional<FilterCandidates> b = second_.candidates(state);
  if (!a || (b && b->estimate() < a->estimate())) a = std::move(b);
  if (a) a->exact = false;  // the other filter still has to be asked
  return a;
}

bool FilterConjunction::keeps_everything() const {
  return first_.keeps_everything() && second_.keeps_everything();
}

}  // namespace tessaradb
