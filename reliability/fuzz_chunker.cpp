// libFuzzer target: the text chunker. Byte 0 picks the strategy, byte 1 the chunk size (1 to
// 256 bytes) and byte 2 the overlap (0 to 3: a larger word overlap grows the result with the
// square of the chunk count, which the chunker documents); the rest is the text, UTF-8 or not.
// Every chunk must be valid UTF-8 and (but a JSON leaf) non-empty, indices must rise, and a
// fixed window without overlap must hold no more than its size and the rest of one character.
// No input may crash, hang or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chunker/chunker.hpp"
#include "core/utf8.hpp"

using namespace tessaradb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t chunk_size = std::size_t{data[1]} + 1;
  const std::size_t overlap = data[2] % 4;
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  const auto strategy = [&]() -> ChunkStrategy {
    switch (data[0] % 6) {
      case 0: return {ChunkStrategy::Fixed{chunk_size, overlap}};
      case 1: return {ChunkStrategy::Recursive{chunk_size, overlap}};
      case 2: return {ChunkStrategy::Semantic{overlap}};
      case 3: return {ChunkStrategy::Markdown{true, overlap}};
      case 4: return {ChunkStrategy::Markdown{false, overlap}};
      default: return {ChunkStrategy::Json{overlap}};
    }
  }();
  const auto chunks = chunk(text, strategy);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!detail::is_valid_utf8(chunks[i].text)) std::abort();
    // Only a JSON leaf may be empty (the value "" is a leaf like any other).
    if (chunks[i].text.empty() && data[0] % 6 != 5) std::abort();
    if (i > 0 && chunks[i].index <= chunks[i - 1].index) std::abort();
    // A window's start moves back to the first byte of the character it falls in: up to 3 more.
    if (data[0] % 6 == 0 && overlap == 0 && chunks[i].text.size() > chunk_size + 3) std::abort();
  }
  return 0;
}
