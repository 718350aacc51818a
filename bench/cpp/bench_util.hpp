#pragma once

// Small helpers shared by the C++ benchmarks: a monotonic stopwatch, medians and a line printer,
// a seeded generator of benchmark vectors, a source of realistic vectors (a file of real
// embeddings, or clustered synthetic ones) and the plain memory the store benchmarks insert.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/memory_entry.hpp"

namespace tessaradb::bench {

inline double now_seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// A new empty directory under the system's temporary directory; the benchmark ends if none can
// be made.
inline std::filesystem::path make_temp_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tessaradb-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Ends the benchmark with "<what> failed: <message>" on stderr.
[[noreturn]] inline void fail(const char* what, const std::string& message) {
  std::fprintf(stderr, "%s failed: %s\n", what, message.c_str());
  std::exit(1);
}

// Median of `samples` (which it sorts).
inline double median(std::vector<double> samples) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
}

// Runs `op` `repetitions` times and returns the median seconds of one run.
template <typename Op>
double median_seconds(int repetitions, Op&& op) {
  std::vector<double> samples;
  samples.reserve(repetitions);
  for (int i = 0; i < repetitions; ++i) {
    const double start = now_seconds();
    op();
    samples.push_back(now_seconds() - start);
  }
  return median(std::move(samples));
}

// Xorshift64 generator of floats in [-0.5, 0.5): cheap enough not to show in the timings, and
// the same sequence on every run for a given seed.
struct Xorshift {
  std::uint64_t state;
  explicit Xorshift(std::uint64_t seed) : state(seed) {}
  float next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<float>(state >> 40) / static_cast<float>(1 << 24) - 0.5f;
  }
  std::vector<float> vector(std::size_t dimension) {
    std::vector<float> v(dimension);
    for (float& x : v) x = next();
    return v;
  }
};

// A memory in namespace "default" holding `embedding` and nothing else, created `id` seconds
// after a fixed instant, so that ids and creation times ascend together.
inline MemoryEntry plain_memory(std::uint64_t id, std::vector<float> embedding) {
  MemoryEntry entry;
  entry.id = MemoryId{id};
  entry.namespace_ = "default";
  entry.embedding = std::move(embedding);
  entry.created_at = 1'700'000'000 + id;
  return entry;
}

// Vectors one at a time: the rows of a file of raw little-endian float32 rows when `path` is not
// "-" and holds at least `wanted` rows, otherwise normalised Gaussian clusters (200 centres,
// seeded). Uniform random vectors are avoided: they make every neighbour almost equally far and
// recall meaningless. Nothing is held beyond the cluster centres and one row.
class VectorSource {
 public:
  VectorSource(const std::string& path, std::size_t dimension, std::size_t wanted)
      : dimension_(dimension), normal_(0.0f, 1.0f) {
    if (path != "-") {
      std::ifstream probe(path, std::ios::binary | std::ios::ate);
      const auto bytes = probe ? static_cast<std::size_t>(probe.tellg()) : 0;
      if (bytes / (dimension * sizeof(float)) >= wanted) {
        file_.open(path, std::ios::binary);
        description_ = "embeddings from " + path;
        return;
      }
    }
    description_ = "clustered synthetic";
    centers_.assign(kClusters, std::vector<float>(dimension));
    for (auto& c : centers_) {
      for (float& x : c) x = normal_(rng_);
    }
  }

  std::vector<float> next() {
    std::vector<float> v(dimension_);
    if (file_.is_open()) {
      file_.read(reinterpret_cast<char*>(v.data()),
                 static_cast<std::streamsize>(dimension_ * sizeof(float)));
      return v;
    }
    const auto& c = centers_[std::uniform_int_distribution<std::size_t>(0, kClusters - 1)(rng_)];
    float norm = 0;
    for (std::size_t i = 0; i < dimension_; ++i) {
      v[i] = c[i] + 0.6f * normal_(rng_);
      norm += v[i] * v[i];
    }
    for (float& x : v) x /= std::sqrt(norm);
    return v;
  }

  const std::string& description() const { return description_; }

 private:
  static constexpr std::size_t kClusters = 200;
  std::size_t dimension_;
  std::string description_;
  std::ifstream file_;
  std::mt19937 rng_{2024};
  std::normal_distribution<float> normal_;
  std::vector<std::vector<float>> centers_;
};

}  // namespace tessaradb::bench
