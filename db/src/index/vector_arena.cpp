#include "index/vector_arena.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "index/exact_scan.hpp"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14 and later
#endif

namespace tessaradb::detail {

namespace {

constexpr std::size_t kBlockAlign = 64;
// Blocks of at least this many bytes are mapped on their own and aligned to it: freeing one
// returns its pages to the system at once, and where the system backs all memory with
// transparent huge pages a block fills whole ones. We do not ask for huge pages ourselves: the
// first write into one has to clear 2 MiB at once, which on virtual machines that hand unused
// memory back to their host cost milliseconds per page, several times what the same rows cost
// on 4 KiB pages, for a scan only a few percent faster.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Blocks grow geometrically up to about this many bytes of vector data, so that a small
// namespace does not reserve a large block while a large one has few, scan-friendly blocks.
constexpr std::size_t kMaxBlockBytes = 2 * kHugePage;
constexpr std::size_t kMaxBlockRows = 8192;
// Dead rows are reclaimed once there are at least this many and they outnumber the live ones,
// so a rebuild's cost is paid for by the removals that made it necessary.
constexpr std::size_t kMinDeadRowsForRebuild = 32;

std::size_t round_up_to_tile(std::size_t rows) {
  return (rows + kTileRows - 1) / kTileRows * kTileRows;
}

// Capacity of the next block of an arena that already holds `rows` rows (live or dead).
std::size_t next_block_capacity(std::size_t dimension, std::size_t rows) {
  const std::size_t row_bytes = std::max<std::size_t>(dimension, 1) * sizeof(float);
  const std::size_t max_rows = std::clamp<std::size_t>(
      kMaxBlockBytes / row_bytes / kTileRows * kTileRows, kTileRows, kMaxBlockRows);
  const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(rows, kTileRows));
  return round_up_to_tile(std::min(wanted, max_rows));
}

std::size_t block_data_bytes(std::size_t dimension, std::size_t capacity) {
  return std::max<std::size_t>(dimension * capacity * sizeof(float), 1);
}

bool is_mapped(std::size_t bytes) { return bytes >= kHugePage; }

std::size_t mapped_length(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

float* allocate_block_data(std::size_t bytes) {
  if (is_mapped(bytes)) {
    // Map one huge page more than needed and unmap the unaligned head and tail.
    const std::size_t length = mapped_length(bytes);
    void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::size_t tail = start + length + kHugePage - (aligned + length);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    return reinterpret_cast<float*>(aligned);
  }
  return static_cast<float*>(::operator new (bytes, std::align_val_t{kBlockAlign}));
}

void free_block_data(float* data, std::size_t bytes) noexcept {
  if (is_mapped(bytes)) {
    ::munmap(data, mapped_length(bytes));
  } else {
    ::operator delete (data, std::align_val_t{kBlockAlign});
  }
}

// Faulting a block's pages in ahead of its writer. The first write into each page of a fresh
// mapping traps into the kernel, which clears the page: a large share of a reopen, which hands
// every decoded vector to the index. During a bulk load (rows stored with their norms pending),
// a block mapped on its own asks this thread to populate its next pages as the writer comes
// near them, with MADV_POPULATE_WRITE, which allocates cleared pages and leaves any page already
// present as it is, so it runs safely beside the writer; the clearing then happens on another
// core. At most kFaultAheadBytes past the writer are populated, and the end of the load hands
// back what no row reached (release_pages_ahead), so a block that never fills keeps only the
// pages of its rows. A kernel without MADV_POPULATE_WRITE refuses the first request, after
// which nothing more is asked and writers fault their pages in themselves.
constexpr std::size_t kFaultAheadBytes = std::size_t{1} << 20;
constexpr std::size_t kPageBytes = 4096;

std::size_t round_up_to_page(std::size_t bytes) {
  return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}

}  // namespace

// A block's floats, and the count of requests to fault them in that the faulting thread has not
// finished.
struct BlockPages {
  BlockPages(float* floats, std::size_t length) : data(floats), bytes(length) {}
  BlockPages(const BlockPages&) = delete;
  BlockPages& operator=(const BlockPages&) = delete;
  ~BlockPages() { free_block_data(data, bytes); }

  float* data;
  std::size_t bytes;
  std::atomic<int> in_flight{0};
};

namespace {

class Prefaulter {
 public:
  // The prefaulter of this process, created on first use; nullptr when pages are not faulted in
  // ahead (the kernel refused, or no thread could be started).
  static Prefaulter* instance();

  // Queues [begin, begin + length) (page aligned) of `pages` to be populated; `pages` is held,
  // and counts the request in flight, until then.
  void request(std::shared_ptr<BlockPages> pages, char* begin, std::size_t length) {
    pages->in_flight.fetch_add(1, std::memory_order_relaxed);
    {
      std::scoped_lock lock(mutex_);
      queue_.push_back(Request{std::move(pages), begin, length});
    }
    wake_.notify_one();
  }

 private:
  struct Request {
    std::shared_ptr<BlockPages> pages;
    char* begin;
    std::size_t length;
  };

  void work();

  // Guards queue_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
};

std::atomic<bool> g_prefault_refused{false};
std::mutex g_prefaulter_mutex;  // guards g_prefaulter and g_prefaulter_pid
Prefaulter* g_prefaulter = nullptr;
pid_t g_prefaulter_pid = 0;

// As for the scan workers: the creation lock is held across fork() so a forked child finds it
// unlocked, and the child, whose copy of the parent's thread does not exist, starts its own.
void lock_prefaulter_for_fork() { g_prefaulter_mutex.lock(); }
void unlock_prefaulter_after_fork() { g_prefaulter_mutex.unlock(); }
const bool g_prefaulter_fork_handlers = [] {
  return pthread_atfork(lock_prefaulter_for_fork, unlock_prefaulter_after_fork,
                        unlock_prefaulter_after_fork) == 0;
}();

Prefaulter* Prefaulter::instance() {
  if (g_prefault_refused.load(std::memory_order_relaxed) || !g_prefaulter_fork_handlers) {
    return nullptr;
  }
  std::scoped_lock lock(g_prefaulter_mutex);
  const pid_t pid = ::getpid();
  if (g_prefaulter == nullptr || g_prefaulter_pid != pid) {
    // Never destroyed, and a parent's is abandoned in a forked child (its thread is gone there
    // and its lock may have been held by it), so its queue's mappings stay mapped in the child.
    auto* fresh = new Prefaulter;
    try {
      std::thread([fresh] { fresh->work(); }).detach();
    } catch (const std::system_error&) {
      delete fresh;
      g_prefault_refused.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    g_prefaulter = fresh;
    g_prefaulter_pid = pid;
  }
  return g_prefaulter;
}

void Prefaulter::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty(); });
    Request request = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (::madvise(request.begin, request.length, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
      g_prefault_refused.store(true, std::memory_order_relaxed);
    }
    request.pages->in_flight.fetch_sub(1, std::memory_order_release);
    request.pages.reset();  // may unmap the block, outside the lock
    lock.lock();
  }
}

}  // namespace

float squared_norm(std::span<const float> v) noexcept {
  float sum = 0.0f;
  for (const float x : v) sum += x * x;
  return sum;
}

VectorBlock::VectorBlock(std::size_t dimension, std::size_t capacity)
    : dimension_(dimension),
      capacity_(capacity),
      data_bytes_(block_data_bytes(dimension, capacity)),
      ids_(new std::uint64_t[capacity]),
      norms_(new float[capacity]) {
  assert(capacity % kTileRows == 0 && capacity > 0);
  float* floats = allocate_block_data(data_bytes_);
  try {
    pages_ = std::make_shared<BlockPages>(floats, data_bytes_);
  } catch (...) {
    free_block_data(floats, data_bytes_);
    throw;
  }
  data_ = floats;
}

VectorBlock::~VectorBlock() = default;

void VectorBlock::fault_in_ahead(std::size_t row) {
  if (!is_mapped(data_bytes_)) return;
  const std::size_t tile_bytes = dimension_ * kTileRows * sizeof(float);
  const std::size_t tile_end = (row / kTileRows + 1) * tile_bytes;
  const std::size_t from = faulted_to_.load(std::memory_order_relaxed);
  if (from >= std::min(tile_end + kFaultAheadBytes / 2, data_bytes_)) return;
  // From the first page not yet asked for (or the tile being written) to a little past it.
  const std::size_t begin = std::max(from, tile_end - tile_bytes) / kPageBytes * kPageBytes;
  const std::size_t end = std::min(round_up_to_page(tile_end + kFaultAheadBytes), data_bytes_);
  if (end <= begin) return;
  faulted_to_.store(end, std::memory_order_relaxed);
  if (Prefaulter* prefaulter = Prefaulter::instance()) {
    prefaulter->request(pages_, reinterpret_cast<char*>(data_) + begin, end - begin);
  }
}

void VectorBlock::release_pages_ahead() {
  // Every row claimed so far, by any copy of the index, keeps its pages.
  const std::size_t rows = claimed_.load(std::memory_order_acquire);
  const std::size_t tile_bytes = dimension_ * kTileRows * sizeof(float);
  const std::size_t used = round_up_to_page((rows + kTileRows - 1) / kTileRows * tile_bytes);
  const std::size_t faulted = faulted_to_.load(std::memory_order_relaxed);
  if (faulted <= used) return;
  faulted_to_.store(used, std::memory_order_relaxed);
  // A request still running would fault some of the pages in again: wait for it (briefly; in a
  // forked child, whose copy of the count may belong to its parent's thread, not for long).
  for (int spins = 0; pages_->in_flight.load(std::memory_order_acquire) != 0 && spins < 1000;
       ++spins) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // Past `used` no row has been written: the pages hold zeros, which is what a page faulted in
  // anew holds too.
  (void)::madvise(reinterpret_cast<char*>(data_) + used, faulted - used, MADV_DONTNEED);
}

bool VectorBlock::try_claim(std::size_t row) noexcept {
  if (row >= capacity_) return false;
  auto expected = static_cast<std::uint32_t>(row);
  return claimed_.compare_exchange_strong(expected, expected + 1, std::memory_order_relaxed);
}

void VectorBlock::write_row(std::size_t row, MemoryId id, std::span<const float> vector,
                            float norm) {
  assert(row < capacity_ && vector.size() == dimension_);
  if (row % kTileRows == 0 && std::isnan(norm)) fault_in_ahead(row);  // a bulk load
  float* base = data_ + (row / kTileRows) * dimension_ * kTileRows + row % kTileRows;
  for (std::size_t i = 0; i < dimension_; ++i) base[i * kTileRows] = vector[i];
  ids_[row] = id.value;
  norms_[row] = norm;
  if (std::isnan(norm) && row % kTileRows == kTileRows - 1) fill_tile_norms(row / kTileRows);
}

void VectorBlock::fill_tile_norms(std::size_t t) {
  float norms[kTileRows];
  tile_squared_norms(tile(t), dimension_, norms);
  // Only the pending ones are written: a norm already stored may be read by another thread.
  for (std::size_t lane = 0; lane < kTileRows; ++lane) {
    float& norm = norms_[t * kTileRows + lane];
    if (std::isnan(norm)) norm = norms[lane];
  }
}

void VectorBlock::fill_pending_norms(std::size_t rows) {
  std::vector<float> row(dimension_);
  for (std::size_t r = 0; r < rows; ++r) {
    if (!std::isnan(norms_[r])) continue;
    if ((r / kTileRows + 1) * kTileRows <= rows) {
      fill_tile_norms(r / kTileRows);
    } else {
      for (std::size_t i = 0; i < dimension_; ++i) row[i] = element(r, i);
      norms_[r] = detail::squared_norm(row);
    }
  }
}

void VectorArena::fill_pending_norms() {
  for_each_block([](const BlockRef& ref) { ref.block->fill_pending_norms(ref.rows); });
}

void VectorArena::release_pages_ahead() {
  for_each_block([](const BlockRef& ref) { ref.block->release_pages_ahead(); });
}

std::pair<std::uint64_t, std::uint32_t> VectorArena::append(MemoryId id,
                                                            std::span<const float> vector,
                                                            float norm) {
  ++live;
  // Another copy of this arena may already have appended into the shared tail block past our
  // count; try_claim refuses then and the row goes to a new block of our own.
  if (tail.block && tail.block->try_claim(tail.rows)) {
    const std::uint32_t row = tail.rows;
    tail.block->write_row(row, id, vector, norm);
    tail.rows = row + 1;
    return {next_block_key - 1, row};
  }
  const std::size_t capacity = next_block_capacity(dimension, live + dead);
  auto block = std::make_shared<VectorBlock>(dimension, capacity);
  const bool claimed = block->try_claim(0);
  assert(claimed);
  (void)claimed;
  block->write_row(0, id, vector, norm);
  if (tail.block) sealed.insert_or_assign(next_block_key - 1, std::move(tail));
  tail = BlockRef{std::move(block), 1, nullptr};
  return {next_block_key++, 0};
}

void VectorArena::mark_dead(std::uint64_t block_key, std::uint32_t row) {
  BlockRef* ref = is_tail(block_key) ? &tail : sealed.find_mut(block_key);
  assert(ref != nullptr && row < ref->rows && !ref->is_dead(row));
  auto bits = ref->dead ? std::make_shared<std::vector<std::uint64_t>>(*ref->dead)
                        : std::make_shared<std::vector<std::uint64_t>>(
                              (ref->block->capacity() + 63) / 64, 0);
  (*bits)[row / 64] |= std::uint64_t{1} << (row % 64);
  ref->dead = std::move(bits);
  --live;
  ++dead;
}

bool VectorArena::wants_rebuild() const noexcept {
  return dead > 0 && (live == 0 || (dead >= kMinDeadRowsForRebuild && dead > live));
}

VectorArena VectorArena::rebuilt(
    std::vector<std::pair<MemoryId, std::pair<std::uint64_t, std::uint32_t>>>& moved) const {
  VectorArena fresh;
  fresh.name = name;
  fresh.dimension = dimension;
  std::vector<float> row_values(dimension);
  for_each_block([&](const BlockRef& ref) {
    for (std::uint32_t row = 0; row < ref.rows; ++row) {
      if (ref.is_dead(row)) continue;
      for (std::size_t i = 0; i < dimension; ++i) row_values[i] = ref.block->element(row, i);
      const MemoryId id = ref.block->id(row);
      moved.emplace_back(id, fresh.append(id, row_values, ref.block->squared_norm(row)));
    }
  });
  return fresh;
}

}  // namespace tessaradb::detail
