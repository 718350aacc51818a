#include "index/hnsw.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <immintrin.h>

// The SIMD distance kernels that ship with the library (simsimd, same pinned package) speed up
// the graph's inner products; they are enabled for this file only, the one that includes the
// library.
#undef USEARCH_USE_SIMSIMD
#define USEARCH_USE_SIMSIMD 1
#define SIMSIMD_NATIVE_F16 0  // half-precision storage types are not used here
#define SIMSIMD_NATIVE_BF16 0
// Compile the AVX2 and AVX-512 kernels (under target pragmas) and pick the best one at run time
// from what the processor reports. Newer kernel families need a newer compiler and stay off.
#define SIMSIMD_TARGET_HASWELL 1
#define SIMSIMD_TARGET_SKYLAKE 1
#define SIMSIMD_TARGET_ICE 0
#define SIMSIMD_TARGET_GENOA 0
#define SIMSIMD_TARGET_SAPPHIRE 0
#define SIMSIMD_TARGET_TURIN 0
#define SIMSIMD_TARGET_SIERRA 0
// g++ 12 reports false "uninitialized" warnings inside its own AVX-512 intrinsics headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <usearch/index_dense.hpp>
#pragma GCC diagnostic pop

#include "index/hnsw_file_check.hpp"
#include "index/parallel_pool.hpp"
#include "io/layout.hpp"

namespace tessaradb {

namespace us = unum::usearch;

namespace {

// The library keeps one search context per thread slot, and a context may serve one operation
// at a time. Searches share the backend, so each takes a slot of its own from this pool; writes
// hold the backend exclusively and use slot 0.
class SearchSlots {
 public:
  explicit SearchSlots(std::size_t count) {
    free_.reserve(count);
    for (std::size_t slot = count; slot > 0; --slot) free_.push_back(slot - 1);
  }

  // A free slot, waiting while all are taken; nothing when the lock cannot be taken.
  std::optional<std::size_t> acquire() {
    try {
      std::unique_lock lock(mutex_);
      freed_.wait(lock, [&] { return !free_.empty(); });
      const std::size_t slot = free_.back();
      free_.pop_back();
      return slot;
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }

  void release(std::size_t slot) noexcept {
    {
      // Taking a mutex we already took once does not fail in practice; the slot list was
      // reserved at full size, so the push cannot allocate.
      std::scoped_lock lock(mutex_);
      free_.push_back(slot);
    }
    freed_.notify_one();
  }

 private:
  // Guards free_.
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::size_t> free_;
};

// One slot per hardware thread: more searches than that cannot run at once anyway.
std::size_t search_slot_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 256);
}

// Holds a slot for the lifetime of a search and its library result, whose buffers live in the
// slot's context.
class SlotGuard {
 public:
  SlotGuard(SearchSlots& slots, std::size_t slot) : slots_(slots), slot_(slot) {}
  ~SlotGuard() { slots_.release(slot_); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  SearchSlots& slots_;
  std::size_t slot_;
};

}  // namespace

// Graph keys. The library's key table keeps a removed key's entry as a tombstone, and its removal
// walks every entry equal to the key up to the next empty one, tombstones included: removing a
// key that had been removed and added back before could free the slot its old tombstone names a
// second time, although that slot may hold another member by then, and the next add overwrote
// that member. So a memory is never given a graph key it held before: the low kIdBits bits of a
// key are the memory's id, the bits above an incarnation that every removal of the id advances.
// Ids that do not fit are refused (the graph is an accelerator; the exact index serves them).
constexpr unsigned kIdBits = 40;
constexpr std::uint64_t kIdMask = (std::uint64_t{1} << kIdBits) - 1;
// The all-ones incarnation is never used, so no key is the library's free key (all ones).
constexpr std::uint64_t kIncarnationLimit = (std::uint64_t{1} << (64 - kIdBits)) - 1;

struct HnswBackend::Impl {
  explicit Impl(us::index_dense_t library_index)
      : index(std::move(library_index)), slots(search_slot_count()) {}

  // The graph key of `id`: the one it holds when it is in the graph, the one its next add takes
  // otherwise.
  std::uint64_t key_of(MemoryId id) const {
    const auto found = incarnations.find(id.value);
    return found == incarnations.end() ? id.value : id.value | (found->second << kIdBits);
  }
  static MemoryId member_of(std::uint64_t key) { return MemoryId{key & kIdMask}; }
  // Why `id` cannot be added, if it cannot: its id does not fit in a key, or it has used up its
  // incarnations (it would need one it held before).
  std::optional<std::string> refused(MemoryId id) const {
    if (id.value > kIdMask) {
      return "key " + std::to_string(id.value) + " is beyond what the index holds";
    }
    const auto found = incarnations.find(id.value);
    if (found != incarnations.end() && found->second >= kIncarnationLimit) {
      return "key " + std::to_string(id.value) + " was replaced too often";
    }
    return std::nullopt;
  }
  // Learns the incarnations of a loaded graph's keys; why it cannot, if two keys name one id.
  std::optional<std::string> learn_incarnations() {
    const std::size_t count = index.size();
    std::vector<std::uint64_t> keys(count);
    index.export_keys(keys.data(), 0, count);
    for (const std::uint64_t key : keys) {
      if ((key >> kIdBits) == 0) continue;
      if (!incarnations.emplace(key & kIdMask, key >> kIdBits).second) {
        return "two keys for member " + std::to_string(key & kIdMask);
      }
    }
    for (const auto& [id, incarnation] : incarnations) {  // and under incarnation 0?
      if (index.contains(id)) return "two keys for member " + std::to_string(id);
    }
    return std::nullopt;
  }

  us::index_dense_t index;
  SearchSlots slots;
  std::uint64_t generation = 0;  // see the header; advanced by add and remove
  // The graph file that holds this graph as it stands: where, and at which generation it was
  // written (or read, when it holds links only). A save to the same place at the same
  // generation has nothing to write.
  struct OnDisk {
    std::filesystem::path path;
    std::uint64_t generation = 0;
  };
  std::optional<OnDisk> on_disk;
  // The library's key table keeps a removed key as a tombstone that only a rehash drops, and
  // walks tombstones like keys: a table filled with live keys and tombstones makes a lookup of
  // an absent key loop for ever, and its growth check counts live keys only. Every removal
  // since the table was last built is counted; past a quarter of the members the graph is
  // rebuilt from its own links and vectors (rebuild_key_table), which builds the table anew.
  std::uint64_t removals_since_rebuild = 0;
  bool key_table_is_worn() const { return removals_since_rebuild > index.size() / 4; }
  // The incarnation of every id whose key has one (see kIdBits); written under the exclusive
  // lock only.
  std::unordered_map<std::uint64_t, std::uint64_t> incarnations;
};

namespace {

// The file checker spells out the library's layout; make sure it is this library's.
static_assert(sizeof(us::index_dense_head_buffer_t) == 64);
static_assert(sizeof(us::index_serialized_header_t) == 5 * sizeof(std::uint64_t));
static_assert(sizeof(us::index_dense_t::vector_key_t) == 8);
static_assert(sizeof(us::index_dense_t::compressed_slot_t) == 4);
// (The per-node i16 level and u32 neighbour count are private to the library's graph type.)

detail::HnswFileExpectation file_expectation(std::size_t dimension) {
  detail::HnswFileExpectation out;
  out.dimension = dimension;
  out.version_major = USEARCH_VERSION_MAJOR;
  out.metric_kind = static_cast<std::uint8_t>(us::metric_kind_t::ip_k);
  out.scalar_kind = static_cast<std::uint8_t>(us::scalar_kind_t::f32_k);
  out.key_kind = static_cast<std::uint8_t>(us::scalar_kind<us::index_dense_t::vector_key_t>());
  out.slot_kind =
      static_cast<std::uint8_t>(us::scalar_kind<us::index_dense_t::compressed_slot_t>());
  out.free_key = us::default_free_value<us::index_dense_t::vector_key_t>();
  return out;
}

constexpr std::size_t kInitialCapacity = 64;
// Writes run alone, so they always use this slot.
constexpr std::size_t kWriteSlot = 0;

HnswError usearch_error(std::string message) {
  return HnswError{HnswError::UsearchError{std::move(message)}};
}

// Takes the message out of a library error object, so its destructor has nothing to throw.
std::string take_message(us::error_t& error) {
  const char* text = error.release();
  return text ? std::string(text) : std::string("unknown error");
}

// The file system's error as the backend's: kind NotFound when the path does not exist.
HnswError io_error(const IoError& error) {
  const auto kind = error.is_not_found() ? IndexIoError::Kind::NotFound : IndexIoError::Kind::Other;
  return HnswError{HnswError::IoError{IndexIoError{kind, error.message()}}};
}

us::index_dense_config_t library_config(const HnswConfig& config) {
  us::index_dense_config_t out(us::index_config_t(static_cast<std::size_t>(config.m)));
  out.connectivity_base = 0;  // the library's default: twice the connectivity
  out.expansion_add = static_cast<std::size_t>(config.ef_construction);
  // Every search asks for its own width (HnswBackend::search_filtered: ef_search unless the
  // caller gives another), and the library walks max(this, asked): 1 leaves the width to it.
  out.expansion_search = 1;
  out.multi = false;
  return out;
}

// The graph's distance, 1 - the inner product of two rows of `n` floats, with AVX2 and FMA.
// Four independent accumulators of eight lanes each: the library's kernel chains every
// multiply-add through one register and waits out the full latency of each. With the rows in
// cache a query is about a quarter faster for it; rows that must come from memory wait on the
// memory either way. Arguments are the library's pointer-sized words.
__attribute__((target("avx2,fma"))) us::distance_punned_t inner_product_distance_avx2(
    std::size_t a_address, std::size_t b_address, std::size_t n) {
  const float* a = reinterpret_cast<const float*>(a_address);
  const float* b = reinterpret_cast<const float*>(b_address);
  __m256 sum0 = _mm256_setzero_ps();
  __m256 sum1 = _mm256_setzero_ps();
  __m256 sum2 = _mm256_setzero_ps();
  __m256 sum3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    sum0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), sum0);
    sum1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), sum1);
    sum2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), sum2);
    sum3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), sum3);
  }
  for (; i + 8 <= n; i += 8) {
    sum0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), sum0);
  }
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(sum0, sum1), _mm256_add_ps(sum2, sum3));
  __m128 half = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
  half = _mm_add_ps(half, _mm_movehl_ps(half, half));
  half = _mm_add_ss(half, _mm_shuffle_ps(half, half, 0x55));
  float dot = _mm_cvtss_f32(half);
  for (; i < n; ++i) dot += a[i] * b[i];
  return 1.0f - dot;
}

// The same distance with AVX-512: four accumulators of sixteen lanes and one masked load for
// the tail (masked-off lanes are never read), a quarter of the AVX2 kernel's instructions per
// row. Building a graph spends about two thirds of its time here.
__attribute__((target("avx512f"))) us::distance_punned_t inner_product_distance_avx512(
    std::size_t a_address, std::size_t b_address, std::size_t n) {
  const float* a = reinterpret_cast<const float*>(a_address);
  const float* b = reinterpret_cast<const float*>(b_address);
  __m512 sum0 = _mm512_setzero_ps();
  __m512 sum1 = _mm512_setzero_ps();
  __m512 sum2 = _mm512_setzero_ps();
  __m512 sum3 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    sum0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), sum0);
    sum1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), sum1);
    sum2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), sum2);
    sum3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), sum3);
  }
  for (; i + 16 <= n; i += 16) {
    sum0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), sum0);
  }
  if (i < n) {
    const auto rest = static_cast<__mmask16>((1u << (n - i)) - 1);
    sum1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(rest, a + i), _mm512_maskz_loadu_ps(rest, b + i),
                           sum1);
  }
  const __m512 sum = _mm512_add_ps(_mm512_add_ps(sum0, sum1), _mm512_add_ps(sum2, sum3));
  return 1.0f - _mm512_reduce_add_ps(sum);
}

// The inner-product metric over `dimension` floats: the AVX-512 kernel above where the processor
// has it, else the AVX2 one where it has AVX2 and FMA, else the library's own. Either way the
// library records it as its inner product, so files are the same.
us::metric_punned_t inner_product_metric(std::size_t dimension) {
  __builtin_cpu_init();
  const auto kernel = [&](auto* function) {
    return us::metric_punned_t::stateless(
        dimension, reinterpret_cast<std::uintptr_t>(function),
        us::metric_punned_signature_t::array_array_size_k, us::metric_kind_t::ip_k,
        us::scalar_kind_t::f32_k);
  };
  if (__builtin_cpu_supports("avx512f")) return kernel(&inner_product_distance_avx512);
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return kernel(&inner_product_distance_avx2);
  }
  return us::metric_punned_t(dimension, us::metric_kind_t::ip_k, us::scalar_kind_t::f32_k);
}

Result<us::index_dense_t, HnswError> make_library_index(std::size_t dimension,
                                                        const HnswConfig& config) {
  // The graph holds unit vectors, on which the inner product is the cosine: one multiply-add per
  // element instead of the cosine's three, and no norms recomputed at every distance.
  auto made = us::index_dense_t::make(inner_product_metric(dimension), library_config(config));
  if (made.error) return usearch_error(take_message(made.error));
  return std::move(made.index);
}

// Reads the library's serialisation of a graph back: first the vector matrix (its size, then
// each slot's vector from `vector_of`, zeros for a removed slot or when it has none), then
// `links`, the serialisation with its vectors excluded, whose slot keys are `slot_keys`.
template <typename VectorOf>
auto graph_reader(std::span<const unsigned char> links, const std::vector<std::uint64_t>& slot_keys,
                  std::size_t dimension, VectorOf vector_of) {
  return [links, &slot_keys, dimension, vector_of, offset = std::size_t{0}, slot = std::size_t{0},
          sizes_given = false](void* buffer, std::size_t length) mutable {
    if (!sizes_given) {
      if (length != 2 * sizeof(std::uint32_t)) return false;
      const std::uint32_t sizes[2] = {static_cast<std::uint32_t>(slot_keys.size()),
                                      static_cast<std::uint32_t>(dimension * sizeof(float))};
      std::memcpy(buffer, sizes, sizeof sizes);
      sizes_given = true;
      return true;
    }
    if (slot < slot_keys.size()) {
      if (length != dimension * sizeof(float)) return false;
      float* out = static_cast<float*>(buffer);
      const std::uint64_t key = slot_keys[slot++];
      if (key == us::default_free_value<us::index_dense_t::vector_key_t>() ||
          !vector_of(key, out)) {
        std::fill_n(out, dimension, 0.0f);
      }
      return true;
    }
    if (length > links.size() - offset) return false;
    std::memcpy(buffer, links.data() + offset, length);
    offset += length;
    return true;
  };
}

// `index` reloaded from its own links and vectors: the same members, slots, links and vectors,
// with the key table built afresh (see Impl::removals_since_rebuild). On failure `index` is as
// it was.
Result<void, HnswError> rebuild_key_table(us::index_dense_t& index, std::size_t dimension,
                                          const HnswConfig& config) {
  std::vector<unsigned char> links;
  us::index_dense_serialization_config_t links_only;
  links_only.exclude_vectors = true;
  auto saved = index.save_to_stream(
      [&](const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        links.insert(links.end(), bytes, bytes + size);
        return true;
      },
      links_only);
  if (saved.error) return usearch_error(take_message(saved.error));
  std::vector<std::uint64_t> slot_keys;
  if (auto problem =
          detail::check_hnsw_file(links, file_expectation(dimension), false, &slot_keys)) {
    return usearch_error("rebuilding the key table: " + *problem);
  }
  auto fresh = make_library_index(dimension, config);
  if (!fresh) return std::move(fresh).error();
  if (!fresh->try_reserve(us::index_limits_t(0, search_slot_count()))) {
    return usearch_error("Failed to reserve search threads");
  }
  auto loaded = fresh->load_from_stream(graph_reader(
      links, slot_keys, dimension,
      [&](std::uint64_t key, float* out) { return index.get(key, out) != 0; }));
  if (loaded.error) return usearch_error(take_message(loaded.error));
  fresh->change_metric(inner_product_metric(dimension));
  index = std::move(*fresh);
  return {};
}

// Takes the backend's lock exclusively, holding the gate while it waits so that no new reader
// overtakes it; false when a mutex cannot be taken (the system refused it).
bool take_exclusive(std::unique_lock<std::shared_mutex>& lock, std::mutex& gate) {
  try {
    std::scoped_lock waiting(gate);
    lock.lock();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Takes the backend's lock shared, after passing the gate (which a waiting writer holds).
bool take_shared(std::shared_lock<std::shared_mutex>& lock, std::mutex& gate) {
  try {
    { std::scoped_lock pass(gate); }
    lock.lock();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Reads the whole file.
Result<std::vector<unsigned char>, IoError> read_file(FileSystem& fs,
                                                      const std::filesystem::path& path) {
  auto file = fs.open_readable(path);
  if (!file) return std::move(file).error();
  auto size = (*file)->size();
  if (!size) return std::move(size).error();
  std::vector<unsigned char> out(static_cast<std::size_t>(*size));
  std::size_t done = 0;
  while (done < out.size()) {
    auto got = (*file)->read_at(
        done, std::as_writable_bytes(std::span<unsigned char>(out).subspan(done)));
    if (!got) return std::move(got).error();
    if (*got == 0) return IoError{0, "read " + path.string() + ": unexpected end of file"};
    done += *got;
  }
  return out;
}

}  // namespace

void HnswBackend::to_unit(std::span<const float> vector, float* out) noexcept {
  double squared = 0.0;
  for (const float value : vector) squared += static_cast<double>(value) * value;
  // A zero vector stays zero: every inner product with it is 0, the cosine the exact scan gives.
  const double scale = squared > 0.0 ? 1.0 / std::sqrt(squared) : 0.0;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    out[i] = static_cast<float>(static_cast<double>(vector[i]) * scale);
  }
}

std::vector<float> HnswBackend::unit(std::span<const float> vector) {
  std::vector<float> out(vector.size());
  to_unit(vector, out.data());
  return out;
}

HnswBackend::HnswBackend(std::size_t dimension, HnswConfig config, std::unique_ptr<Impl> impl)
    : dimension_(dimension), config_(config), impl_(std::move(impl)) {}

HnswBackend::~HnswBackend() = default;

Result<std::shared_ptr<HnswBackend>, HnswError> HnswBackend::create(std::size_t dimension,
                                                                    HnswConfig config) {
  try {
    auto index = make_library_index(dimension, config);
    if (!index) return std::move(index).error();
    auto impl = std::make_unique<Impl>(std::move(*index));
    return std::shared_ptr<HnswBackend>(new HnswBackend(dimension, config, std::move(impl)));
  } catch (const std::exception& e) {
    return usearch_error(e.what());
  }
}

namespace {

// The graph file: this magic, a u32 version, a u64 member count and for each member (ascending
// key) its u64 key and the u32 fingerprint of the vector the graph holds for it, then the
// library's serialisation with its vectors excluded (the head and the links). A file without the
// magic is the library's own form, the vector matrix first, as earlier versions wrote it.
//
// The fingerprints tell a load which members' vectors changed after the save (a crash before the
// next one): such a member is given zeros, which the caller's reconcile replaces by removing and
// adding it again, so its links are rebuilt for its present vector.
constexpr unsigned char kGraphFileMagic[8] = {'T', 'S', 'D', 'B', 'H', 'N', 'S', 'W'};
constexpr std::uint32_t kGraphFileVersion = 1;
constexpr std::size_t kGraphFileHeaderBytes = sizeof kGraphFileMagic + 4;
constexpr std::size_t kFingerprintBytes = 8 + 4;

std::uint32_t vector_fingerprint(std::span<const float> vector) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ vector.size();
  for (const float value : vector) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    h = (h ^ bits) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  return static_cast<std::uint32_t>(h ^ (h >> 29));
}

std::uint64_t load_u64(const unsigned char* at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{at[i]} << (8 * i);
  return value;
}

bool is_graph_file(std::span<const unsigned char> bytes) {
  return bytes.size() >= kGraphFileHeaderBytes &&
         std::memcmp(bytes.data(), kGraphFileMagic, sizeof kGraphFileMagic) == 0 &&
         (bytes[8] | (bytes[9] << 8) | (bytes[10] << 16) |
          (static_cast<std::uint32_t>(bytes[11]) << 24)) == kGraphFileVersion;
}

}  // namespace

Result<std::shared_ptr<HnswBackend>, HnswError> HnswBackend::load_from_file(
    const std::filesystem::path& path, std::size_t dimension, HnswConfig config, FileSystem& fs,
    const MemberVectors& vectors) {
  auto present = fs.exists(path);
  if (!present || !*present) {
    return HnswError{HnswError::IoError{
        IndexIoError{IndexIoError::Kind::NotFound, "HNSW index file not found"}}};
  }
  try {
    auto read = read_file(fs, path);
    if (!read) return io_error(read.error());
    const std::vector<unsigned char> file = std::move(*read);
    const bool links_only = is_graph_file(file);
    std::span<const unsigned char> bytes(file);
    // (key, fingerprint), ascending by key.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> fingerprints;
    if (links_only) {
      bytes = bytes.subspan(kGraphFileHeaderBytes);
      if (bytes.size() < 8) return usearch_error("damaged index file: truncated fingerprints");
      const std::uint64_t count = load_u64(bytes.data());
      bytes = bytes.subspan(8);
      if (count > bytes.size() / kFingerprintBytes) {
        return usearch_error("damaged index file: truncated fingerprints");
      }
      fingerprints.reserve(static_cast<std::size_t>(count));
      for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* at = bytes.data() + i * kFingerprintBytes;
        const std::uint32_t fingerprint = static_cast<std::uint32_t>(
            at[8] | (at[9] << 8) | (at[10] << 16) | (std::uint32_t{at[11]} << 24));
        fingerprints.emplace_back(load_u64(at), fingerprint);
      }
      bytes = bytes.subspan(static_cast<std::size_t>(count) * kFingerprintBytes);
      if (!std::is_sorted(fingerprints.begin(), fingerprints.end())) {
        return usearch_error("damaged index file: fingerprints out of order");
      }
    }
    // The library trusts its input; a damaged file could make it allocate without bound or
    // later follow a neighbour link out of its arrays. So every count, kind and link is checked
    // here first, and only a file that passes is handed to the library.
    std::vector<std::uint64_t> slot_keys;
    if (auto problem = detail::check_hnsw_file(bytes, file_expectation(dimension), !links_only,
                                               links_only ? &slot_keys : nullptr)) {
      return usearch_error("damaged index file: " + *problem);
    }
    auto index = make_library_index(dimension, config);
    if (!index) return std::move(index).error();
    // The loader keeps the thread slots of the index it replaces; give it the search slots now,
    // or searches on the loaded graph would have no search context to work in.
    if (!index->try_reserve(us::index_limits_t(0, search_slot_count()))) {
      return usearch_error("Failed to reserve search threads");
    }
    // A file of links only: the library still reads the vector matrix first, so the reader
    // hands it the matrix's size and then each slot's vector, from `vectors`, before the file.
    std::vector<float> member(dimension);
    const auto vector_of = [&](std::uint64_t key, float* out) {
      const auto saved = std::lower_bound(fingerprints.begin(), fingerprints.end(),
                                          std::pair<std::uint64_t, std::uint32_t>{key, 0});
      if (saved == fingerprints.end() || saved->first != key || !vectors ||
          !vectors(Impl::member_of(key), member)) {
        return false;
      }
      to_unit(member, out);
      return vector_fingerprint({out, dimension}) == saved->second;
    };
    std::size_t offset = 0;
    auto whole_file = [&](void* buffer, std::size_t length) {
      if (length > bytes.size() - offset) return false;
      std::memcpy(buffer, bytes.data() + offset, length);
      offset += length;
      return true;
    };
    us::serialization_result_t loaded =
        links_only ? index->load_from_stream(graph_reader(bytes, slot_keys, dimension, vector_of))
                   : index->load_from_stream(whole_file);
    if (loaded.error) return usearch_error(take_message(loaded.error));
    // The loader puts back the library's own kernel for the kind the file names (checked above
    // to be the inner product over `dimension` floats).
    index->change_metric(inner_product_metric(dimension));
    auto impl = std::make_unique<Impl>(std::move(*index));
    if (auto problem = impl->learn_incarnations()) {
      return usearch_error("damaged index file: " + *problem);
    }
    // A file of the earlier form (vectors included) is written anew at the next save.
    if (links_only) impl->on_disk = Impl::OnDisk{path, 0};
    return std::shared_ptr<HnswBackend>(new HnswBackend(dimension, config, std::move(impl)));
  } catch (const std::exception& e) {
    return usearch_error(e.what());
  }
}

Result<void, HnswError> HnswBackend::add(MemoryId id, std::span<const float> vector) {
  if (vector.size() != dimension_) {
    return HnswError{HnswError::DimensionMismatch{dimension_, vector.size()}};
  }
  std::vector<float> row;
  try {
    row = unit(vector);
  } catch (const std::exception& e) {
    return usearch_error(e.what());
  }
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!take_exclusive(lock, write_gate_)) return HnswError{HnswError::LockError{}};
  ++impl_->generation;
  try {
    us::index_dense_t& index = impl_->index;
    if (auto refused = impl_->refused(id)) return usearch_error(std::move(*refused));
    if (index.size() >= index.capacity()) {
      const std::size_t wanted = std::max(kInitialCapacity, index.capacity() * 2);
      if (!index.try_reserve(us::index_limits_t(wanted, search_slot_count()))) {
        return usearch_error("Failed to reserve capacity for " + std::to_string(wanted) +
                             " vectors");
      }
    }
    auto added = index.add(impl_->key_of(id), row.data(), kWriteSlot);
    if (added.error) return usearch_error(take_message(added.error));
    return {};
  } catch (const std::exception& e) {
    return usearch_error(e.what());
  }
}

Result<void, HnswError> HnswBackend::add_many(std::span<const MemoryId> ids,
                                              std::span<const float> vectors) {
  if (vectors.size() != ids.size() * dimension_) {
    const std::size_t length = ids.empty() ? vectors.size() : vectors.size() / ids.size();
    return HnswError{HnswError::DimensionMismatch{dimension_, length}};
  }
  if (ids.empty()) return {};
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!take_exclusive(lock, write_gate_)) return HnswError{HnswError::LockError{}};
  impl_->generation += ids.size();
  detail::DataParallelPool& pool = detail::DataParallelPool::instance();
  // One task per thread of the pool, each with a slot of its own; searches are shut out by the
  // exclusive lock, so every slot is free.
  const std::size_t tasks = std::min({pool.concurrency(), search_slot_count(), ids.size()});
  try {
    us::index_dense_t& index = impl_->index;
    const std::size_t wanted = index.size() + ids.size();
    if (wanted > index.capacity()) {
      const std::size_t grown = std::max({kInitialCapacity, index.capacity() * 2, wanted});
      if (!index.try_reserve(us::index_limits_t(grown, search_slot_count()))) {
        return usearch_error("Failed to reserve capacity for " + std::to_string(grown) +
                             " vectors");
      }
    }
    std::vector<std::optional<std::string>> failures(tasks);
    // One row buffer per task, allocated here so that the tasks themselves do not allocate.
    std::vector<float> rows(tasks * dimension_);
    // Each task takes every tasks-th row. Handing rows out one at a time as tasks ask (an atomic
    // counter) built faster but a worse graph: at 10,000 real-derived rows recall@10 stopped
    // near 0.97 at any search width, against 0.996-0.9995 this way and 1.000 one row at a time.
    pool.run(tasks, [&](std::size_t task) {
      float* row = rows.data() + task * dimension_;
      for (std::size_t i = task; i < ids.size(); i += tasks) {
        std::optional<std::string> failure;
        try {
          if (auto refused = impl_->refused(ids[i])) {
            failure = std::move(refused);
          } else {
            to_unit(vectors.subspan(i * dimension_, dimension_), row);
            auto added = index.add(impl_->key_of(ids[i]), row, task);
            if (added.error) failure = take_message(added.error);
          }
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (failure && !failures[task]) failures[task] = std::move(failure);
      }
    });
    for (auto& failure : failures) {
      if (failure) return usearch_error(std::move(*failure));
    }
    return {};
  } catch (const std::exception& e) {
    return usearch_error(e.what());
  }
}

Result<void, HnswError> HnswBackend::remove(MemoryId id) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!take_exclusive(lock, write_gate_)) return HnswError{HnswError::LockError{}};
  ++impl_->generation;
  try {
    auto removed = impl_->index.remove(impl_->key_of(id));
    if (removed.error) return usearch_error(take_message(removed.error));
    // The key just removed is never used again (see kIdBits).
    if (removed.completed != 0) {
      std::uint64_t& incarnation = impl_->incarnations[id.value];
      if (incarnation < kIncarnationLimit) ++incarnation;
      ++impl_->removals_since_rebuild;
    }
    if (impl_->key_table_is_worn()) {
      if (auto rebuilt = rebuild_key_table(impl_->index, dimension_, config_); !rebuilt) {
        return rebuilt;
      }
      impl_->removals_since_rebuild = 0;
    }
    return {};
  } catch (const std::exception& e) {
    return usearch_error(e.what());
  }
}

Result<SearchHits, HnswError> HnswBackend::search(std::span<const float> query,
                                                  std::size_t k) const {
  return search_filtered(query, k, nullptr);
}

Result<SearchHits, HnswError> HnswBackend::search_filtered(
    std::span<const float> query, std::size_t k, const std::function<bool(MemoryId)>& accept,
    std::optional<std::uint64_t> all_accepted_at,
    const std::function<bool(MemoryId)>* in_step_accept, std::size_t expansion) const {
  if (query.size() != dimension_) {
    return HnswError{HnswError::DimensionMismatch{dimension_, query.size()}};
  }
  std::vector<float> unit_query;
  try {
    unit_query = unit(query);
  } catch (const std::exception& e) {
    return usearch_error(e.what());
  }
  std::shared_lock lock(mutex_, std::defer_lock);
  if (!take_shared(lock, write_gate_)) return HnswError{HnswError::LockError{}};
  try {
    const us::index_dense_t& index = impl_->index;
    if (index.capacity() == 0) return HnswError{HnswError::NoVectors{}};
    // Never ask for more than the graph holds: the library sizes its result buffers by what is
    // asked. The walk's list is as long as what is asked, so asking for `width` hits sets it.
    const std::size_t width =
        std::max(k, expansion != 0 ? expansion : static_cast<std::size_t>(config_.ef_search));
    const std::size_t asked = std::min(width, index.size());
    const std::size_t wanted = std::min(k, asked);
    SearchHits hits;
    if (wanted == 0) return hits;
    const std::function<bool(MemoryId)>* predicate =
        all_accepted_at == impl_->generation ? in_step_accept : &accept;
    const bool filtered = predicate != nullptr && *predicate;
    const auto slot = impl_->slots.acquire();
    if (!slot) return HnswError{HnswError::LockError{}};
    // Declared before the result, so the slot is given back only once the result is gone.
    const SlotGuard held(impl_->slots, *slot);
    auto found = filtered ? index.filtered_search(
                                unit_query.data(), asked,
                                [&](std::uint64_t key) { return (*predicate)(Impl::member_of(key)); },
                                *slot)
                          : index.search(unit_query.data(), asked, *slot);
    if (found.error) return usearch_error(take_message(found.error));
    const std::size_t kept = std::min(found.size(), wanted);  // nearest first
    hits.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
      const auto match = found[i];
      hits.emplace_back(Impl::member_of(static_cast<std::uint64_t>(match.member.key)),
                        1.0f - static_cast<float>(match.distance));
    }
    return hits;
  } catch (const std::exception& e) {
    return usearch_error(e.what());
  }
}

Result<void, HnswError> HnswBackend::save_to_file(const std::filesystem::path& path,
                                                  FileSystem& fs) const {
  // Exclusive, so two saves never write the temporary file at once.
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!take_exclusive(lock, write_gate_)) return HnswError{HnswError::LockError{}};
  // A graph unchanged since it was written to (or read from) this very file is not written
  // again: closing a database that only answered questions rewrites nothing. The file must
  // still be there; one removed meanwhile is written anew.
  if (impl_->on_disk && impl_->on_disk->generation == impl_->generation &&
      impl_->on_disk->path == path) {
    if (auto present = fs.exists(path); present && *present) return {};
  }
  if (path.has_parent_path()) {
    if (auto made = fs.create_directories(path.parent_path()); !made) return io_error(made.error());
  }
  // The library streams the graph out in pieces; each goes straight to the temporary file. A
  // library failure that is not a failed write is kept apart from the file system's errors.
  std::optional<std::string> library_failure;
  auto fill = [&](WritableFile& file) -> Result<void, IoError> {
    std::optional<IoError> write_failure;
    auto output = [&](const void* data, std::size_t size) {
      auto appended = file.append(std::span(static_cast<const std::byte*>(data), size));
      if (!appended) write_failure = std::move(appended).error();
      return !write_failure;
    };
    try {
      const us::index_dense_t& index = impl_->index;
      std::vector<us::index_dense_t::vector_key_t> keys(index.size());
      index.export_keys(keys.data(), 0, keys.size());
      std::sort(keys.begin(), keys.end());
      std::vector<unsigned char> header(kGraphFileHeaderBytes + 8 +
                                        keys.size() * kFingerprintBytes);
      std::memcpy(header.data(), kGraphFileMagic, sizeof kGraphFileMagic);
      const auto put = [&](std::size_t at, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
          header[at + i] = static_cast<unsigned char>(value >> (8 * i));
        }
      };
      put(8, kGraphFileVersion, 4);
      put(kGraphFileHeaderBytes, keys.size(), 8);
      std::vector<float> vector(dimension_);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t at = kGraphFileHeaderBytes + 8 + i * kFingerprintBytes;
        put(at, keys[i], 8);
        const bool held = index.get(keys[i], vector.data()) != 0;
        put(at + 8, held ? vector_fingerprint(vector) : 0, 4);
      }
      if (!output(header.data(), header.size())) return *write_failure;
      // The vectors are the memories' own, kept in the segment files: the file holds the links.
      us::index_dense_serialization_config_t links_only;
      links_only.exclude_vectors = true;
      us::serialization_result_t saved = impl_->index.save_to_stream(output, links_only);
      if (saved.error) {
        std::string message = take_message(saved.error);
        if (write_failure) return *write_failure;
        library_failure = std::move(message);
      }
    } catch (const std::exception& e) {
      library_failure = e.what();
    }
    // Refuses the rewrite; the target stays as it was.
    if (library_failure) return IoError{0, "save " + path.string()};
    return {};
  };
  auto written = durable_rewrite(fs, path, hnsw_temporary_for(path), fill);
  if (library_failure) return usearch_error(std::move(*library_failure));
  if (!written) return io_error(written.error());
  impl_->on_disk = Impl::OnDisk{path, impl_->generation};
  return {};
}

bool HnswBackend::contains(MemoryId id) const {
  { std::scoped_lock pass(write_gate_); }  // behind any writer already waiting
  std::shared_lock lock(mutex_);
  try {
    return impl_->index.contains(impl_->key_of(id));
  } catch (const std::exception&) {
    return false;
  }
}

Result<std::optional<std::vector<float>>, HnswError> HnswBackend::get(MemoryId id) const {
  { std::scoped_lock pass(write_gate_); }  // behind any writer already waiting
  std::shared_lock lock(mutex_);
  try {
    std::vector<float> vector(dimension_);
    if (impl_->index.get(impl_->key_of(id), vector.data()) == 0) {
      return std::optional<std::vector<float>>{};
    }
    return std::optional<std::vector<float>>(std::move(vector));
  } catch (const std::exception& e) {
    return usearch_error(e.what());
  }
}

Result<std::vector<MemoryId>, HnswError> HnswBackend::keys() const {
  { std::scoped_lock pass(write_gate_); }  // behind any writer already waiting
  std::shared_lock lock(mutex_);
  try {
    const std::size_t count = impl_->index.size();
    std::vector<std::uint64_t> raw(count);
    impl_->index.export_keys(raw.data(), 0, count);
    std::vector<MemoryId> out;
    out.reserve(count);
    for (const std::uint64_t key : raw) out.push_back(Impl::member_of(key));
    return out;
  } catch (const std::exception& e) {
    return usearch_error(e.what());
  }
}

std::size_t HnswBackend::size() const {
  { std::scoped_lock pass(write_gate_); }  // behind any writer already waiting
  std::shared_lock lock(mutex_);
  try {
    return impl_->index.size();
  } catch (const std::exception&) {
    return 0;
  }
}

std::uint64_t HnswBackend::generation() const {
  { std::scoped_lock pass(write_gate_); }  // behind any writer already waiting
  std::shared_lock lock(mutex_);
  return impl_->generation;
}

}  // namespace tessaradb
