#pragma once

// TextSource: the text index of a store's state, as the store's write state and every read
// snapshot carry it.
//
// Usually it simply holds the index. After the open of a database with content, it starts as
// the promise of one: the index of the state at open (TextIndex::build), built on a thread of
// its own so that the open, and every ask that needs no keywords, does not wait for it; plus the
// ids of the memories whose content writes have set since. The index is a function of the
// memories' contents alone, so the index of a later state is that build with those ids put
// again (or erased) from the later state, which is what index_for returns. The writer takes the
// finished build at its first write after the build ends and from then on keeps the index
// itself.
//
// Copying a TextSource costs a few reference counts. Thread-safety: like a value; the const
// members may be called from any number of threads at once.

#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include "core/memory_entry.hpp"
#include "core/persistent_map.hpp"
#include "core/state_machine.hpp"
#include "index/text_index.hpp"

namespace tessaradb {

// The text index of every memory of `state` with content; nothing once `*stop` is set.
std::optional<TextIndex> build_text_index(const StateMachine& state,
                                          const std::atomic<bool>* stop);
inline TextIndex build_text_index(const StateMachine& state) {
  return *build_text_index(state, nullptr);
}

class TextSource {
 public:
  explicit TextSource(TextIndex ready = {}) : ready_(std::move(ready)) {}

  // The index of `state` to come: built on a new thread when the state holds memories (or at
  // once, on the calling thread, when no thread can be started).
  static TextSource build_in_background(const StateMachine& state);

  // Writer: makes the index follow `id`'s content in `after` (none: `id` is no document), given
  // what `before` held. Costs what the content holds, or one set insertion while the build runs.
  void follow(const StateMachine& before, const StateMachine& after, MemoryId id);

  // Writer: when the build has ended, takes it with the ids changed since brought in step with
  // `state` (the writer's current state); from then on the index is held ready. Never waits.
  void adopt_if_built(const StateMachine& state);

  // The index of `state`, the state this source was published with. Waits for the build when it
  // is still running; in a forked child, where the building thread does not exist, builds the
  // index on the calling thread instead.
  TextIndex index_for(const StateMachine& state) const;

  bool is_ready() const noexcept { return !build_.valid(); }

  // The store is closing and nobody will ask for the index: a pending build stops at its next
  // batch, so the close does not wait for an index it throws away. An index_for after this
  // (which the store never makes) builds the index on the calling thread.
  void abandon_build() const noexcept {
    if (stop_) stop_->store(true, std::memory_order_relaxed);
  }

 private:
  TextIndex ready_;                        // the index, once no build is pending
  // Valid while a build is pending; holds nothing when the build was abandoned.
  std::shared_future<std::optional<TextIndex>> build_;
  std::shared_ptr<std::atomic<bool>> stop_;  // set to abandon the build (shared by copies)
  StateMachine built_from_;                // the state the build indexes
  int builder_pid_ = 0;                    // the process that started the build
  PersistentSet changed_;                  // ids whose content was set since that state
};

}  // namespace tessaradb
