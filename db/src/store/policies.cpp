/*
 * Keeps the pending-work records that the store's write path shares with its sync and checkpoint
 * threads. Writers add operations to a runtime's counter under its mutex and wake its thread. In
 * run_pending_work the thread asks a policy-specific bound how long it may sleep, then clears the
 * counter and runs its pass outside the lock. Batch syncs and periodic checkpoints become due
 * either by count or by the age of the oldest pending operation, both computed by
 * count_or_delay_bound.
 */
#include "store/policies.hpp"

#include <limits>

namespace tessaradb {
namespace {

void mark_pending(PendingRuntime& runtime, std::uint64_t ops) {
  // Zero operations leave pending_since unset and wake nobody.
  if (ops == 0) return;
  {
    std::scoped_lock lock(runtime.mutex);
    PendingWork& work = runtime.work;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturating add: with pending_ops at max-3 and ops 5 the sum would wrap, so it stays at max.
    work.pending_ops = ops > kMax - work.pending_ops ? kMax : work.pending_ops + ops;
    // Only the first mark after a clear sets the time, so the delay runs from the oldest pending
    // operation.
    if (!work.pending_since) work.pending_since = MonotonicClock::now();
  }
  // The notify comes after the lock is released, so the woken thread can take the mutex at once.
  runtime.wake.notify_one();
}

void clear_pending(PendingRuntime& runtime) {
  std::scoped_lock lock(runtime.mutex);
  runtime.work.pending_ops = 0;
  runtime.work.pending_since.reset();
}

// Due now once `max_ops` are pending or `delay` has passed since the oldest; until then the
// remainder of the delay; without anything pending, until woken.
WaitBound count_or_delay_bound(std::uint64_t max_ops, std::uint64_t delay_ms,
                               const PendingWork& work, MonotonicClock::time_point now) {
  // The count is checked first: with max_ops 64 and 64 pending, the work is due however little
  // time has passed; max_ops 0 counts as 1.
  if (work.pending_ops >= at_least_one(max_ops)) return MonotonicClock::duration::zero();
  if (!work.pending_since) return std::nullopt;
  const MonotonicClock::duration delay = std::chrono::milliseconds(at_least_one(delay_ms));
  const MonotonicClock::duration elapsed = now - *work.pending_since;
  // With a 50 ms delay and 20 ms elapsed, the thread sleeps the remaining 30 ms.
  if (elapsed >= delay) return MonotonicClock::duration::zero();
  return delay - elapsed;
}

}  // namespace

void mark_pending_write(SyncRuntime& runtime, std::uint64_t ops) { mark_pending(runtime, ops); }

void mark_pending_checkpoint(CheckpointRuntime& runtime, const CheckpointPolicy& policy,
                             std::uint64_t ops) {
  // Policies other than Periodic record nothing, so their checkpoint record stays idle.
  if (policy.is_periodic()) mark_pending(runtime, ops);
}

void clear_pending_sync_state(SyncRuntime& runtime) { clear_pending(runtime); }

void clear_pending_checkpoint_state(CheckpointRuntime& runtime) { clear_pending(runtime); }

void request_shutdown(PendingRuntime& runtime) {
  {
    std::scoped_lock lock(runtime.mutex);
    runtime.work.shutdown = true;
  }
  runtime.wake.notify_all();
}

WaitBound sync_wait_bound(const SyncPolicy& policy, const PendingWork& work,
                          MonotonicClock::time_point now) {
  if (const auto* batch = std::get_if<SyncPolicy::Batch>(&policy.kind)) {
    return count_or_delay_bound(batch->max_ops, batch->max_delay_ms, work, now);
  }
  if (const auto* async = std::get_if<SyncPolicy::Async>(&policy.kind)) {
    // Async ignores the record and wakes every interval, whether or not anything is pending.
    return std::chrono::milliseconds(at_least_one(async->interval_ms));
  }
  return std::nullopt;
}

WaitBound checkpoint_wait_bound(const CheckpointPolicy& policy, const PendingWork& work,
                                MonotonicClock::time_point now) {
  const auto* periodic = std::get_if<CheckpointPolicy::Periodic>(&policy.kind);
  if (!periodic) return std::nullopt;
  return count_or_delay_bound(periodic->every_ops, periodic->every_ms, work, now);
}

void run_pending_work(PendingRuntime& runtime, const WaitBoundOf& bound, bool only_when_due,
                      const std::function<void()>& pass) {
  std::unique_lock lock(runtime.mutex);
  PendingWork& work = runtime.work;
  for (;;) {
    if (work.shutdown) return;
    const WaitBound wait = bound(work, MonotonicClock::now());
    if (!wait) {
      runtime.wake.wait(lock);
    } else if (*wait > MonotonicClock::duration::zero()) {
      // A zero bound skips waiting and looks at the work at once.
      runtime.wake.wait_for(lock, *wait);
    }
    if (work.shutdown) return;
    // A timeout or a wake with nothing pending goes back to sleep.
    if (work.pending_ops == 0) continue;
    if (only_when_due) {
      // The bound is recomputed after the wait, so a write that wakes the thread early is ignored
      // until the bound runs out.
      if (const WaitBound due = bound(work, MonotonicClock::now());
          due && *due > MonotonicClock::duration::zero()) {
        continue;
      }
    }
    // The record is cleared before the pass, so writes made during the pass mark work for the next
    // round instead of being lost.
    work.pending_ops = 0;
    work.pending_since.reset();
    lock.unlock();
    pass();
    lock.lock();
  }
}

}  // namespace tessaradb
