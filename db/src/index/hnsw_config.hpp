#pragma once

// HnswConfig: the parameters of an HNSW graph. Kept apart from hnsw.hpp so that configuration
// (the store's IndexMode, the facade's TessaraDBConfig) can name it without the index.

#include <cstdint>

namespace tessaradb {

// Graph parameters, passed to the library unchecked.
struct HnswConfig {
  std::uint64_t m = 16;                 // connectivity
  std::uint64_t ef_construction = 200;  // expansion at insertion
  std::uint64_t ef_search = 50;         // expansion at search

  friend bool operator==(const HnswConfig&, const HnswConfig&) = default;
};

}  // namespace tessaradb
