/*
 * Builds the text index of a state's memories, either on the calling thread or in a background
 * task, and keeps it current through later writes. While a build is pending, follow only records
 * changed ids. index_for takes the finished build, or a fresh one, and replays those ids against
 * the requested state. adopt_if_built then installs that result as the ready index and drops the
 * pending build.
 */
#include "store/text_source.hpp"

#include <unistd.h>

#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tessaradb {

std::optional<TextIndex> build_text_index(const StateMachine& state,
                                          const std::atomic<bool>* stop) {
  std::vector<std::pair<MemoryId, std::string_view>> documents;
  documents.reserve(state.memory_count());
  state.memories().for_each([&](std::uint64_t id, const StateMachine::EntryPtr& entry) {
    // Empty content is never indexed, so an emptied memory ends up absent from the index.
    if (!entry->content.empty()) documents.emplace_back(MemoryId{id}, entry->content);
  });
  return TextIndex::build(documents, stop);
}

TextSource TextSource::build_in_background(const StateMachine& state) {
  if (state.memory_count() == 0) return TextSource{};
  TextSource source;
  try {
    // The task owns its copy of the state, which keeps every content it reads alive.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    source.build_ = std::async(std::launch::async,
                               [state, stop] { return build_text_index(state, stop.get()); })
                        .share();
    source.stop_ = std::move(stop);
  } catch (const std::system_error&) {
    return TextSource{build_text_index(state)};  // no thread to be had: build it here
  }
  source.built_from_ = state;
  // A forked child has no building thread, so index_for compares this pid and rebuilds instead of
  // waiting forever on build_.
  source.builder_pid_ = static_cast<int>(::getpid());
  return source;
}

void TextSource::follow(const StateMachine& before, const StateMachine& after, MemoryId id) {
  if (build_.valid()) {
    (void)changed_.insert(id.value);
    return;
  }
  const MemoryEntry* now = after.get(id);
  if (now == nullptr) {
    (void)ready_.erase(id);
    return;
  }
  const MemoryEntry* was = before.get(id);
  // Unchanged content needs no re-put.
  if (was != nullptr && was->content == now->content) return;
  ready_.put(id, now->content);
}

TextIndex TextSource::index_for(const StateMachine& state) const {
  if (!build_.valid()) return ready_;
  const std::optional<TextIndex>* built =
      static_cast<int>(::getpid()) == builder_pid_ ? &build_.get() : nullptr;
  // An empty optional means the build was abandoned, so the index is built here from the saved
  // state.
  TextIndex index = built != nullptr && built->has_value() ? **built
                                                            : build_text_index(built_from_);
  // For example, with changed ids 7 and 8 where 8 is deleted in `state`, 7 is re-put with its
  // current content and 8 is erased.
  changed_.for_each([&](std::uint64_t id) {
    if (const MemoryEntry* entry = state.get(MemoryId{id})) {
      index.put(MemoryId{id}, entry->content);
    } else {
      (void)index.erase(MemoryId{id});
    }
  });
  return index;
}

void TextSource::adopt_if_built(const StateMachine& state) {
  if (!build_.valid()) return;
  if (build_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  ready_ = index_for(state);
  // Resetting build_ makes is_ready true and sends later follow calls straight to ready_.
  build_ = {};
  stop_.reset();
  built_from_ = StateMachine{};
  changed_ = PersistentSet{};
}

}  // namespace tessaradb
