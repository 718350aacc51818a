/*
 * Encodes memory entries, commands and checkpoints as little-endian binary, and decodes them back.
 * Each encoder first computes the exact size (entry_size, encoded_size, state_size), allocates
 * that many bytes, and has Writer fill them; asserts check that the write ends exactly at the
 * buffer's end, so size and write code must change together. Decoding goes through Cursor, which
 * bounds every length by the bytes that remain before allocating, over either one span or a
 * windowed ByteSource. Standalone records start with an envelope (a marker byte and a u32 index)
 * that selects the layout, and checkpoints carry a version header, memories, graph and temporal
 * index, and from the checksummed version on a CRC32 trailer.
 */
#include "storage/serialization.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/overloaded.hpp"
#include "core/utf8.hpp"
#include "storage/frame.hpp"

namespace tessaradb {
namespace {

// Minimum encoded sizes, used to bound counts read from input before allocating.
constexpr std::uint64_t kMinStringBytes = 8;
// A key string and a value string, each at least its 8-byte length field.
constexpr std::uint64_t kMinMetadataPairBytes = 2 * kMinStringBytes;
constexpr std::uint64_t kMinTypedValueBytes = 2;  // a kind byte and a bool
// A key string followed by the smallest typed value.
constexpr std::uint64_t kMinTypedPairBytes = kMinStringBytes + kMinTypedValueBytes;
// The extended entry's fields after the original seven: an absent key's tag and updated_at.
constexpr std::uint64_t kExtendedEntryExtraBytes = 1 + 8;
// An 8-byte target id followed by the relation string.
constexpr std::uint64_t kMinEdgeBytes = 8 + kMinStringBytes;
// An 8-byte map key followed by the smallest encoded entry.
constexpr std::uint64_t kMinMemoryPairBytes = 8 + kMinEncodedEntryBytes;

// The two layouts of a memory record; the value is its envelope index in a segment.
enum class EntryLayout : std::uint32_t { Original = 0, Extended = 1 };

// The result doubles as the envelope index (Original 0, Extended 1), so the writers and
// deserialize_versioned depend on these enum values.
EntryLayout layout_of(const MemoryEntry& e) {
  return e.needs_extended_record() ? EntryLayout::Extended : EntryLayout::Original;
}
// An 8-byte source key followed by an 8-byte count of zero.
constexpr std::uint64_t kMinGraphPairBytes = 8 + 8;     // key + empty list
constexpr std::uint64_t kMinTemporalPairBytes = 8 + 8;  // key + empty list

// ---- sizes ------------------------------------------------------------------------------------

std::uint64_t string_size(const std::string& s) { return 8 + s.size(); }

// A scalar's payload after its kind byte.
template <typename T>
std::uint64_t scalar_payload_size(const T& v) {
  // An 8-byte length plus the bytes: "abc" takes 11.
  if constexpr (std::is_same_v<T, std::string>) {
    return string_size(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else {
    return 8;  // an integer or a double
  }
}

// A typed metadata value: its kind byte and its payload.
std::uint64_t typed_value_size(const MetadataValue& value) {
  // The leading 1 is the kind byte. A list adds an 8-byte count and, per element, a kind byte and
  // a payload: [true, 5] takes 1 + 8 + (1+1) + (1+8) = 20.
  return 1 + std::visit(
                 [](const auto& v) -> std::uint64_t {
                   using T = std::decay_t<decltype(v)>;
                   if constexpr (std::is_same_v<T, MetadataValue::List>) {
                     std::uint64_t size = 8;
                     for (const MetadataScalar& element : v) {
                       size += 1 + std::visit([](const auto& x) { return scalar_payload_size(x); },
                                              element);
                     }
                     return size;
                   } else {
                     return scalar_payload_size(v);
                   }
                 },
                 value.variant());
}

// kMinEncodedEntryBytes covers the fixed fields and length prefixes that every original-layout
// entry has, so only the namespace and content bytes are added here. The total must match
// Writer::entry byte for byte.
std::uint64_t entry_size(const MemoryEntry& e, EntryLayout layout) {
  std::uint64_t size = kMinEncodedEntryBytes + e.namespace_.size() + e.content.size();
  // 8 for the dimension plus 4 per float. The tag byte is already counted.
  if (e.embedding) size += 8 + 4 * static_cast<std::uint64_t>(e.embedding.size());
  // The original layout ends after importance, so it has no key tag and no updated_at.
  if (layout == EntryLayout::Original) {
    for (const auto& [key, value] : e.metadata) {
      assert(value.is_string());
      // 16 is the two 8-byte length fields. The original layout holds string values only.
      size += 16 + key.size() + value.string_if()->size();
    }
    return size;
  }
  // Extended layout: each value carries its kind byte, then the fixed key tag and updated_at, then
  // the key string only when a key is present.
  for (const auto& [key, value] : e.metadata) size += string_size(key) + typed_value_size(value);
  size += kExtendedEntryExtraBytes;
  if (e.key) size += string_size(*e.key);
  return size;
}

// An 8-byte count, then per edge an 8-byte target and the relation string. A null list counts as
// empty, as encode_checkpoint writes a zero count for it.
std::uint64_t edge_list_size(const StateMachine::EdgeListPtr& edges) {
  std::uint64_t size = 8;
  if (edges) {
    for (const Edge& edge : *edges) size += 8 + string_size(edge.relation);
  }
  return size;
}

// ---- writing ----------------------------------------------------------------------------------

// Writes into a buffer that the size pass made exactly large enough.
class Writer {
 public:
  // With `around_content`, entries are written without their content's bytes (the length field
  // stays) and content_at() tells where they belong.
  explicit Writer(std::byte* out, bool around_content = false)
      : out_(out), around_content_(around_content) {}

  // No bounds checks: every write trusts the size pass to have made the buffer large enough.
  void u8(std::uint8_t v) { *out_++ = std::byte{v}; }
  // Lowest byte first, so the output is little-endian on any host.
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *out_++ = std::byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) *out_++ = std::byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Stored as its raw bit pattern; Cursor::f32 reverses this with bit_cast.
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  // Copies n bytes verbatim and advances; a zero length moves nothing.
  void raw(const void* data, std::size_t n) {
    if (n != 0) std::memcpy(out_, data, n);
    out_ += n;
  }
  // IEEE-754 bit patterns, little-endian: one copy on a little-endian machine.
  void floats(const float* values, std::size_t n) {
    // Compile-time choice: a little-endian host already holds the wire order in memory.
    if constexpr (std::endian::native == std::endian::little) {
      raw(values, n * sizeof(float));
    } else {
      for (std::size_t i = 0; i < n; ++i) f32(values[i]);
    }
  }
  // A length prefix and the bytes, with no terminator.
  void string(const std::string& s) {
    u64(s.size());
    raw(s.data(), s.size());
  }

  // Field order must match read_entry and entry_size: id, namespace, content, embedding option,
  // metadata, created_at, importance, then key and updated_at only in the extended layout.
  void entry(const MemoryEntry& e, EntryLayout layout) {
    u64(e.id.value);
    string(e.namespace_);
    // Writes the content's length but leaves its bytes out. content_at_ marks where they belong,
    // and the following fields are written directly after that point.
    if (around_content_) {
      u64(e.content.size());
      content_at_ = out_;
    } else {
      string(e.content);
    }
    if (e.embedding) {
      u8(1);
      u64(e.embedding.size());
      // A contiguous embedding goes out in one call, or one copy on little-endian hosts.
      if (e.embedding.is_contiguous()) {
        floats(e.embedding.contiguous().data(), e.embedding.size());
      } else {
        // A strided view (a row of the vector index): gathered a few at a time, then written
        // like contiguous floats.
        float gathered[64];
        // Counts the floats buffered so far; the buffer is flushed each time it holds 64.
        std::size_t n = 0;
        for (const float x : e.embedding) {
          gathered[n++] = x;
          if (n == std::size(gathered)) {
            floats(gathered, n);
            n = 0;
          }
        }
        // Flushes the remainder, which may be zero floats when the size is a multiple of 64.
        floats(gathered, n);
      }
    } else {
      u8(0);
    }
    // The pair count, then each key followed by its value in the layout's form.
    u64(e.metadata.size());
    for (const auto& [key, value] : e.metadata) {
      string(key);
      if (layout == EntryLayout::Original) {
        // entry_size asserts that every value is a string in this layout, so string_if is
        // dereferenced directly.
        string(*value.string_if());
      } else {
        typed_value(value);
      }
    }
    u64(e.created_at);
    f32(e.importance);
    // Original layout ends here, matching the early return in entry_size.
    if (layout == EntryLayout::Original) return;
    if (e.key) {
      u8(1);
      string(*e.key);
    } else {
      u8(0);
    }
    // The value read back into updated_at by read_entry.
    u64(e.updated_time());
  }

  // One scalar as its kind byte and payload.
  template <typename T>
  void scalar(const T& v) {
    // The kind byte values come from MetadataValue::Kind, so read_scalar's switch must use the
    // same enum.
    if constexpr (std::is_same_v<T, std::string>) {
      u8(static_cast<std::uint8_t>(MetadataValue::Kind::String));
      string(v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      u8(static_cast<std::uint8_t>(MetadataValue::Kind::Int));
      // Two's-complement bits, cast back to signed on read.
      u64(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<T, double>) {
      u8(static_cast<std::uint8_t>(MetadataValue::Kind::Float));
      u64(std::bit_cast<std::uint64_t>(v));
    } else {
      static_assert(std::is_same_v<T, bool>);
      u8(static_cast<std::uint8_t>(MetadataValue::Kind::Bool));
      u8(v ? 1 : 0);
    }
  }

  // A list is its List kind byte, a count, then each element with its own kind byte. Elements are
  // scalars, so lists never nest.
  void typed_value(const MetadataValue& value) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, MetadataValue::List>) {
            u8(static_cast<std::uint8_t>(MetadataValue::Kind::List));
            u64(v.size());
            for (const MetadataScalar& element : v) {
              std::visit([&](const auto& x) { scalar(x); }, element);
            }
          } else {
            scalar(v);
          }
        },
        value.variant());
  }

  // The u32 tag from command_tag, then the fields. For InsertMemory the tag and layout_of agree,
  // so the reader picks the layout the entry was written in.
  void command(const Command& c) {
    u32(command_tag(c));
    std::visit(Overloaded{
                   [&](const InsertMemory& v) { entry(v.entry, layout_of(v.entry)); },
                   [&](const DeleteMemory& v) { u64(v.id.value); },
                   [&](const AddEdge& v) {
                     u64(v.from.value);
                     u64(v.to.value);
                     string(v.relation);
                   },
                   [&](const RemoveEdge& v) {
                     u64(v.from.value);
                     u64(v.to.value);
                   },
                   [&](const RemoveEdgeLabel& v) {
                     u64(v.from.value);
                     u64(v.to.value);
                     string(v.relation);
                   },
                   [&](const CommandBatch& v) {
                     u64(v.commands.size());
                     for (const Command& item : v.commands) {
                       // read_command rejects a batch nested in a batch.
                       assert(!std::holds_alternative<CommandBatch>(item));
                       command(item);
                     }
                   },
               },
               c);
  }

  // The header that open_envelope strips: the marker byte, then the u32 index.
  void envelope(std::uint32_t index) {
    *out_++ = kEnvelopeMarker;
    u32(index);
  }

  std::byte* position() const { return out_; }
  std::byte* content_at() const { return content_at_; }

 private:
  // The next byte to write; it only moves forward.
  std::byte* out_;
  bool around_content_ = false;
  // Stays null unless an entry is written around its content.
  std::byte* content_at_ = nullptr;
};

// ---- reading ----------------------------------------------------------------------------------

SerializationError end_of_input() { return SerializationError{"unexpected end of input"}; }

// Rejects an index outside 0..count-1, naming the allowed range.
SerializationError bad_variant(std::uint32_t index, std::uint32_t count) {
  return SerializationError{"invalid value: integer `" + std::to_string(index) +
                            "`, expected variant index 0 <= i < " + std::to_string(count)};
}

// A tag or envelope index beyond those known: written by a newer storage format.
SerializationError newer_variant(std::uint32_t index, std::uint32_t count) {
  // Same message, but flagged so callers can tell a newer format from corrupt input.
  SerializationError error = bad_variant(index, count);
  error.is_newer_format = true;
  return error;
}

// Reports a declared length that cannot fit in the bytes left.
SerializationError too_long(std::uint64_t count, std::uint64_t remaining) {
  return SerializationError{"length " + std::to_string(count) + " exceeds the " +
                            std::to_string(remaining) + " bytes that remain"};
}

// Consumes input front to back. Every read checks the bytes that remain first; every count is
// checked against them (divided by the smallest encoding of one element) before anything sized by
// it is allocated.
//
// The input is either one span, or a ByteSource read through a window that is refilled as the
// cursor moves: then only the window is in memory, and "the bytes that remain" are those left in
// the whole source, so every check and every error is the same as over one span of all of it.
class Cursor {
 public:
  // Over a span the window is the whole input and source_ is null, so ensure never refills.
  explicit Cursor(std::span<const std::byte> in) : in_(in), total_(in.size()) {}
  // Starts with an empty window; the first read fills it from source offset 0.
  Cursor(ByteSource& source, std::size_t window_bytes)
      : total_(source.size()), source_(&source), window_bytes_(window_bytes) {}

  // base_ + pos_ is the absolute offset in the whole input, so this is the same for both kinds of
  // cursor.
  std::uint64_t remaining() const { return total_ - (base_ + pos_); }

  Result<std::uint8_t, SerializationError> u8() {
    if (!ensure(1)) return end_of_input();
    return std::to_integer<std::uint8_t>(in_[pos_++]);
  }
  Result<std::uint32_t, SerializationError> u32() {
    if (!ensure(4)) return end_of_input();
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      v |= std::uint32_t{std::to_integer<std::uint8_t>(in_[pos_++])} << (8 * i);
    }
    return v;
  }
  Result<std::uint64_t, SerializationError> u64() {
    if (!ensure(8)) return end_of_input();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      v |= std::uint64_t{std::to_integer<std::uint8_t>(in_[pos_++])} << (8 * i);
    }
    return v;
  }
  Result<float, SerializationError> f32() {
    auto bits = u32();
    if (!bits) return std::move(bits).error();
    return std::bit_cast<float>(*bits);
  }

  // A count of elements whose encodings take at least `min_element_bytes` each.
  Result<std::uint64_t, SerializationError> count(std::uint64_t min_element_bytes) {
    // Dividing remaining() rather than multiplying the count cannot overflow. With 100 bytes left
    // and 16-byte elements at most 6 fit, so a count of 7 is rejected before anything is reserved.
    auto n = u64();
    if (!n) return n;
    if (*n > remaining() / min_element_bytes) return too_long(*n, remaining());
    return *n;
  }

  // The next `n` bytes, which the caller has checked are there (n <= remaining()); null only when
  // the source fails to deliver them. Valid until the next read.
  const std::byte* take(std::size_t n) {
    // The pointer is into the window, which the next ensure may move or reallocate.
    assert(n <= remaining());
    if (!ensure(n)) return nullptr;
    const std::byte* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }

  // Raw bytes with no UTF-8 check; read_entry uses this for content and string() for text fields.
  Result<std::string, SerializationError> bytes() {
    auto n = count(1);
    if (!n) return std::move(n).error();
    const std::byte* p = take(static_cast<std::size_t>(*n));
    if (p == nullptr) return end_of_input();
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(*n));
  }

  Result<std::string, SerializationError> string() {
    // The absolute offset of the length field, captured before reading so the error can name it.
    const std::uint64_t start = base_ + pos_;
    auto s = bytes();
    if (s && !detail::is_valid_utf8(*s)) {
      return SerializationError{"invalid utf-8 in the string at byte " + std::to_string(start)};
    }
    return s;
  }

 private:
  // Whether the next `n` bytes are in the window, refilling it from the source when they are not.
  bool ensure(std::size_t n) {
    // Fast path: the bytes are already in the window.
    if (in_.size() - pos_ >= n) return true;
    // A span cursor cannot refill, and asking for more than remains would fail anyway; callers
    // report false as end of input.
    if (source_ == nullptr || n > remaining()) return false;
    // The window moves to the cursor's position: the unread bytes first, then as much of the
    // source as fits a window (or exactly what `n` needs, when that is more).
    const std::size_t kept = in_.size() - pos_;
    // At least a full window and at least n, but no more than remains. With a 4096-byte window, 3
    // unread bytes, n = 8 and 100 bytes left, size is 100.
    const std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max(window_bytes_, n), remaining()));
    // A larger buffer gets a fresh allocation with the unread tail copied in. Otherwise the tail
    // moves to the front in place, where memmove is needed because the ranges can overlap.
    if (window_.size() < size) {
      std::vector<std::byte> grown(size);
      if (kept != 0) std::memcpy(grown.data(), in_.data() + pos_, kept);
      window_ = std::move(grown);
    } else if (kept != 0) {
      std::memmove(window_.data(), in_.data() + pos_, kept);
    }
    // The window now starts at the cursor, so base_ absorbs pos_.
    base_ += pos_;
    pos_ = 0;
    const std::uint64_t read_from = base_ + kept;
    const std::size_t got =
        source_->read(read_from, std::span<std::byte>(window_.data() + kept, size - kept));
    // A short read shrinks total_, so remaining() and every later count check see the input as
    // ending there.
    if (got < size - kept) total_ = read_from + got;  // the source ended (or failed) early
    in_ = std::span<const std::byte>(window_.data(), kept + got);
    // False when even the refill could not supply n bytes.
    return in_.size() >= n;
  }

  std::span<const std::byte> in_;  // the window
  std::size_t pos_ = 0;            // in the window
  // Together with pos_, this gives the absolute offset used in remaining() and error messages.
  std::uint64_t base_ = 0;         // source offset of the window's first byte
  // Can shrink when a source read comes up short.
  std::uint64_t total_ = 0;        // bytes in the whole input
  ByteSource* source_ = nullptr;
  std::size_t window_bytes_ = 0;
  // Owns the bytes of a source cursor's window; unused for a span cursor.
  std::vector<std::byte> window_;
};

// Each decoder returns the error of the first failing read; `if (!x) return error(x)` keeps the
// propagation plain.
template <typename R>
SerializationError error(R& r) {
  // Moves the error out of any failed Result, whatever its value type.
  return std::move(r).error();
}

// Used for the embedding and key option bytes, which must be 0 or 1.
SerializationError bad_option_tag(std::uint8_t tag) {
  return SerializationError{"invalid value: integer `" + std::to_string(tag) +
                            "`, expected option tag 0 or 1"};
}

// One scalar of `kind` (0..3), after its kind byte.
Result<MetadataScalar, SerializationError> read_scalar(Cursor& in, std::uint8_t kind) {
  // The kind byte is cast directly, so any value outside the enum falls to default.
  switch (static_cast<MetadataValue::Kind>(kind)) {
    case MetadataValue::Kind::String: {
      auto s = in.string();
      if (!s) return error(s);
      return MetadataScalar(std::in_place_type<std::string>, std::move(*s));
    }
    case MetadataValue::Kind::Int: {
      auto bits = in.u64();
      if (!bits) return error(bits);
      return MetadataScalar(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(*bits));
    }
    case MetadataValue::Kind::Float: {
      auto bits = in.u64();
      if (!bits) return error(bits);
      const double value = std::bit_cast<double>(*bits);
      // Stored values are finite: a NaN would make the memory unequal to itself.
      if (!std::isfinite(value)) return SerializationError{"non-finite float in metadata"};
      return MetadataScalar(std::in_place_type<double>, value);
    }
    case MetadataValue::Kind::Bool: {
      auto byte = in.u8();
      if (!byte) return error(byte);
      // Any byte other than 0 or 1 is rejected rather than read as true.
      if (*byte > 1) {
        return SerializationError{"invalid value: integer `" + std::to_string(*byte) +
                                  "`, expected bool 0 or 1"};
      }
      return MetadataScalar(std::in_place_type<bool>, *byte == 1);
    }
    default:
      return SerializationError{"invalid value: integer `" + std::to_string(kind) +
                                "`, expected metadata scalar kind 0 <= k < 4"};
  }
}

// A metadata value of the original layout: always a string.
Result<MetadataValue, SerializationError> read_string_value(Cursor& in) {
  auto s = in.string();
  if (!s) return error(s);
  return MetadataValue(std::move(*s));
}

// A typed metadata value: its kind byte, then the scalar or the list.
Result<MetadataValue, SerializationError> read_typed_value(Cursor& in) {
  auto kind = in.u8();
  if (!kind) return error(kind);
  // Any non-list kind, including an unknown one, goes to read_scalar, which rejects the unknown
  // ones.
  if (*kind != static_cast<std::uint8_t>(MetadataValue::Kind::List)) {
    auto scalar = read_scalar(in, *kind);
    if (!scalar) return error(scalar);
    // Moves whichever scalar alternative was read into a MetadataValue of that type.
    return std::visit([](auto&& v) { return MetadataValue(std::move(v)); }, std::move(*scalar));
  }
  // Each element takes at least a kind byte and a one-byte bool.
  auto count = in.count(kMinTypedValueBytes);
  if (!count) return error(count);
  MetadataValue::List list;
  // Reserving is bounded because count has checked that this many elements can fit.
  list.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto element_kind = in.u8();
    if (!element_kind) return error(element_kind);
    auto element = read_scalar(in, *element_kind);  // a nested list is an unknown scalar kind
    if (!element) return error(element);
    list.push_back(std::move(*element));
  }
  return MetadataValue(std::move(list));
}

// Reads fields in Writer::entry's order; the key option and updated_at exist only in the extended
// layout.
Result<MemoryEntry, SerializationError> read_entry(Cursor& in, EntryLayout layout) {
  MemoryEntry e;
  auto id = in.u64();
  if (!id) return error(id);
  e.id = MemoryId{*id};
  auto ns = in.string();
  if (!ns) return error(ns);
  e.namespace_ = std::move(*ns);
  // Content is read as raw bytes with no UTF-8 check, unlike the namespace and keys.
  auto content = in.bytes();
  if (!content) return error(content);
  e.content = std::move(*content);
  auto tag = in.u8();
  if (!tag) return error(tag);
  if (*tag == 1) {
    // Each float takes 4 bytes, so the check proves all dim floats are present.
    auto dim = in.count(4);
    if (!dim) return error(dim);
    // count(4) has checked that all the floats are present: read them in one pass.
    const std::byte* p = in.take(static_cast<std::size_t>(*dim * 4));
    if (p == nullptr) return end_of_input();
    const std::size_t n = static_cast<std::size_t>(*dim);
    float* values = nullptr;
    // allocate sets values to the new embedding's storage, which is filled below.
    e.embedding = Embedding::allocate(n, values);
    if constexpr (std::endian::native == std::endian::little) {
      if (n != 0) std::memcpy(values, p, n * sizeof(float));
    } else {
      // On a big-endian host each float is assembled from its little-endian bytes.
      for (std::size_t i = 0; i < n; ++i) values[i] = std::bit_cast<float>(load_u32_le(p + 4 * i));
    }
  } else if (*tag != 0) {
    return bad_option_tag(*tag);
  }
  const bool extended = layout == EntryLayout::Extended;
  // The minimum pair size depends on the layout, because typed values can be shorter than a
  // string.
  auto pairs = in.count(extended ? kMinTypedPairBytes : kMinMetadataPairBytes);
  if (!pairs) return error(pairs);
  for (std::uint64_t i = 0; i < *pairs; ++i) {
    auto key = in.string();
    if (!key) return error(key);
    auto value = extended ? read_typed_value(in) : read_string_value(in);
    if (!value) return error(value);
    e.metadata.insert_or_assign(std::move(*key), std::move(*value));  // a repeated key replaces
  }
  auto created = in.u64();
  if (!created) return error(created);
  e.created_at = *created;
  auto importance = in.f32();
  if (!importance) return error(importance);
  e.importance = *importance;
  // Original-layout entries leave key and updated_at at MemoryEntry's defaults.
  if (!extended) return e;
  auto key_tag = in.u8();
  if (!key_tag) return error(key_tag);
  if (*key_tag == 1) {
    auto key = in.string();
    if (!key) return error(key);
    e.key = std::move(*key);
  } else if (*key_tag != 0) {
    return bad_option_tag(*key_tag);
  }
  auto updated = in.u64();
  if (!updated) return error(updated);
  e.updated_at = *updated;
  return e;
}

// The smallest encoded command: a tag and one id (DeleteMemory).
constexpr std::uint64_t kMinCommandBytes = 4 + 8;

// A command, or (outside a batch only) a batch of them.
Result<Command, SerializationError> read_command(Cursor& in, bool in_batch = false) {
  // The u32 tag decides both the command type and, for inserts, the entry layout.
  auto index = in.u32();
  if (!index) return error(index);
  switch (*index) {
    case kTagBatch: {
      // Only one level of batching is allowed, as Writer::command asserts.
      if (in_batch) return SerializationError{"a command batch inside a command batch"};
      // Each item takes at least kMinCommandBytes, which bounds the reserve below.
      auto count = in.count(kMinCommandBytes);
      if (!count) return error(count);
      CommandBatch batch;
      batch.commands.reserve(static_cast<std::size_t>(*count));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto item = read_command(in, true);
        if (!item) return error(item);
        batch.commands.push_back(std::move(*item));
      }
      return Command{std::move(batch)};
    }
    case kTagInsertMemory:
    case kTagInsertExtendedMemory: {
      // The two insert tags differ only in the layout of the entry they carry.
      auto entry = read_entry(in, *index == kTagInsertMemory ? EntryLayout::Original
                                                             : EntryLayout::Extended);
      if (!entry) return error(entry);
      // Builds the InsertMemory in place, then moves the decoded entry into it.
      Command command{std::in_place_type<InsertMemory>};
      std::get<InsertMemory>(command).entry = std::move(*entry);
      return command;
    }
    case kTagDeleteMemory: {
      auto id = in.u64();
      if (!id) return error(id);
      return Command{DeleteMemory{MemoryId{*id}}};
    }
    case kTagAddEdge:
    case kTagRemoveEdgeLabel: {
      auto from = in.u64();
      if (!from) return error(from);
      auto to = in.u64();
      if (!to) return error(to);
      auto relation = in.string();
      if (!relation) return error(relation);
      // AddEdge and RemoveEdgeLabel share one encoding and differ only in the tag.
      if (*index == kTagAddEdge) {
        return Command{AddEdge{MemoryId{*from}, MemoryId{*to}, std::move(*relation)}};
      }
      return Command{RemoveEdgeLabel{MemoryId{*from}, MemoryId{*to}, std::move(*relation)}};
    }
    case kTagRemoveEdge: {
      auto from = in.u64();
      if (!from) return error(from);
      auto to = in.u64();
      if (!to) return error(to);
      return Command{RemoveEdge{MemoryId{*from}, MemoryId{*to}}};
    }
    default:
      // An unknown tag is reported as a newer format rather than as corruption.
      return newer_variant(*index, kCommandVariantCount);
  }
}

// Strips the envelope when the payload carries one: the envelope index (0 for a bare,
// pre-envelope payload) and the record's bytes. An index of `known` or more is a newer format.
struct Opened {
  // Below the `known` count passed to open_envelope, or 0 for a bare payload.
  std::uint32_t index = 0;
  // Points into the caller's bytes with no copy, so it is valid only while they are.
  std::span<const std::byte> record;
};
Result<Opened, SerializationError> open_envelope(std::span<const std::byte> bytes,
                                                 std::uint32_t known) {
  // Input without the marker, including empty input, is taken whole as index 0.
  if (bytes.empty() || bytes[0] != kEnvelopeMarker) return Opened{0, bytes};  // pre-envelope
  // Reads the u32 index that follows the marker byte.
  Cursor in(bytes.subspan(1));
  auto index = in.u32();
  if (!index) return error(index);
  // Newer indices are flagged with is_newer_format.
  if (*index >= known) return newer_variant(*index, known);
  // The record starts after the marker and index.
  return Opened{*index, bytes.subspan(kEnvelopeHeaderBytes)};
}

template <typename T>
Result<std::vector<std::byte>, SerializationError> serialize(const T& record) {
  // The envelope plus the body. check_frame_payload can refuse the size before anything is
  // allocated.
  const std::uint64_t size = kEnvelopeHeaderBytes + encoded_size(record);
  if (auto fits = check_frame_payload(size); !fits) return std::move(fits).error();
  std::vector<std::byte> out(size);
  write_versioned(record, out);
  return out;
}

}  // namespace

// For inserts the tag follows the entry's layout, which keeps it consistent with layout_of in
// Writer::command.
std::uint32_t command_tag(const Command& command) {
  return std::visit(Overloaded{
                        [](const InsertMemory& v) -> std::uint32_t {
                          return v.entry.needs_extended_record() ? kTagInsertExtendedMemory
                                                                 : kTagInsertMemory;
                        },
                        [](const DeleteMemory&) -> std::uint32_t { return kTagDeleteMemory; },
                        [](const AddEdge&) -> std::uint32_t { return kTagAddEdge; },
                        [](const RemoveEdge&) -> std::uint32_t { return kTagRemoveEdge; },
                        [](const RemoveEdgeLabel&) -> std::uint32_t { return kTagRemoveEdgeLabel; },
                        [](const CommandBatch&) -> std::uint32_t { return kTagBatch; },
                    },
                    command);
}

// The body only; the envelope header is added by serialize and the write_versioned asserts.
std::uint64_t encoded_size(const MemoryEntry& e) { return entry_size(e, layout_of(e)); }

std::uint64_t encoded_size(const Command& command) {
  // A 4-byte tag plus the body. A batch adds an 8-byte count and each item's full size with its
  // own tag, so a batch holding one DeleteMemory is 4 + 8 + (4 + 8) = 24.
  return 4 + std::visit(Overloaded{
                            [](const InsertMemory& v) { return encoded_size(v.entry); },
                            [](const DeleteMemory&) { return std::uint64_t{8}; },
                            [](const AddEdge& v) { return 16 + string_size(v.relation); },
                            [](const RemoveEdge&) { return std::uint64_t{16}; },
                            [](const RemoveEdgeLabel& v) { return 16 + string_size(v.relation); },
                            [](const CommandBatch& v) {
                              std::uint64_t size = 8;
                              for (const Command& item : v.commands) size += encoded_size(item);
                              return size;
                            },
                        },
                        command);
}

namespace {

// A memory of a version 3 checkpoint: its form byte, then the entry in that form.
enum CheckpointMemoryForm : std::uint8_t {
  // Form bytes appear only from the checksummed version on; form 2 only from the reference version
  // on.
  kFormOriginal = 0,
  kFormExtended = 1,
  kFormReference = 2,
};

// The size of a checkpoint body of `version` after its header (and before a version 3 checksum).
// The reference a version 4 checkpoint writes for memory `id`, if any.
const RecordRef* reference_of(const RecordRefs* refs, std::uint32_t version, std::uint64_t id) {
  // A reference is written only when refs is given, the version supports references and this id
  // has an entry in refs.
  return refs != nullptr && version >= kReferenceCheckpointVersion ? refs->find(id) : nullptr;
}

// Mirrors encode_checkpoint's body: memory count and pairs, graph count and lists, temporal count
// and sets. The header and checksum trailer are not included.
std::uint64_t state_size(const StateMachine& state, std::uint32_t version,
                         const RecordRefs* refs = nullptr) {
  // With forms each memory takes a form byte and its own layout; before that every memory uses the
  // version's single layout.
  const bool forms = version >= kChecksummedCheckpointVersion;
  const EntryLayout fixed =
      version == kExtendedCheckpointVersion ? EntryLayout::Extended : EntryLayout::Original;
  std::uint64_t size = 8;
  state.memories().for_each([&](std::uint64_t id, const StateMachine::EntryPtr& entry) {
    if (reference_of(refs, version, id) != nullptr) {
      // The key, the form byte and the fixed-size reference.
      size += 8 + 1 + kRecordRefBytes;
    } else {
      size += forms ? 8 + 1 + entry_size(*entry, layout_of(*entry)) : 8 + entry_size(*entry, fixed);
    }
  });
  size += 8;
  state.graph().for_each([&](std::uint64_t, const StateMachine::EdgeListPtr& edges) {
    size += 8 + edge_list_size(edges);
  });
  size += 8;
  state.temporal_index().for_each([&](std::uint64_t, const PersistentSet& ids) {
    // Key, id count and 8 bytes per id.
    size += 8 + 8 + 8 * static_cast<std::uint64_t>(ids.size());
  });
  return size;
}

// Only the extended checkpoint version stores whole entries in the extended layout; the others
// fall back to original.
EntryLayout checkpoint_layout(std::uint32_t version) {
  return version == kExtendedCheckpointVersion ? EntryLayout::Extended : EntryLayout::Original;
}

}  // namespace

std::uint64_t encoded_size(const StateMachine& state) {
  // The body size at the version this state would be written in, without header or trailer.
  return state_size(state, checkpoint_version_for(state));
}

Result<std::vector<std::byte>, SerializationError> serialize_versioned(const MemoryEntry& entry) {
  return serialize(entry);
}

Result<std::vector<std::byte>, SerializationError> serialize_versioned(const Command& command) {
  return serialize(command);
}

// The envelope index is the entry's layout, which deserialize_versioned turns back into the
// layout.
void write_versioned(const MemoryEntry& entry, std::span<std::byte> out) {
  assert(out.size() == kEnvelopeHeaderBytes + encoded_size(entry));
  const EntryLayout layout = layout_of(entry);
  Writer w(out.data());
  w.envelope(static_cast<std::uint32_t>(layout));
  w.entry(entry, layout);
  assert(w.position() == out.data() + out.size());
}

// A command's envelope index is always 0; its tag carries the entry layout instead.
void write_versioned(const Command& command, std::span<std::byte> out) {
  assert(out.size() == kEnvelopeHeaderBytes + encoded_size(command));
  Writer w(out.data());
  w.envelope(0);
  w.command(command);
  assert(w.position() == out.data() + out.size());
}

const MemoryEntry* memory_of(const MemoryEntry& entry) { return &entry; }

// Null for anything but an insert, whose entry is the only one with content.
const MemoryEntry* memory_of(const Command& command) {
  const auto* insert = std::get_if<InsertMemory>(&command);
  return insert ? &insert->entry : nullptr;
}

// The buffer is exactly content.size() bytes shorter than the full record, and the returned offset
// is where the caller places the content.
std::size_t write_versioned_around_content(const MemoryEntry& entry, std::span<std::byte> out) {
  assert(out.size() == kEnvelopeHeaderBytes + encoded_size(entry) - entry.content.size());
  const EntryLayout layout = layout_of(entry);
  Writer w(out.data(), /*around_content=*/true);
  w.envelope(static_cast<std::uint32_t>(layout));
  w.entry(entry, layout);
  assert(w.position() == out.data() + out.size());
  // The offset from the start of the buffer, envelope included.
  return static_cast<std::size_t>(w.content_at() - out.data());
}

// Only InsertMemory commands qualify, as the first assert requires.
std::size_t write_versioned_around_content(const Command& command, std::span<std::byte> out) {
  assert(memory_of(command) != nullptr);
  assert(out.size() ==
         kEnvelopeHeaderBytes + encoded_size(command) - memory_of(command)->content.size());
  Writer w(out.data(), /*around_content=*/true);
  w.envelope(0);
  w.command(command);
  assert(w.position() == out.data() + out.size());
  return static_cast<std::size_t>(w.content_at() - out.data());
}

// A bare record with no envelope, always read in the original layout.
Result<MemoryEntry, SerializationError> decode_memory_entry(std::span<const std::byte> bytes) {
  Cursor in(bytes);
  return read_entry(in, EntryLayout::Original);
}

// A bare command with no envelope; batches are allowed at top level.
Result<Command, SerializationError> decode_command(std::span<const std::byte> bytes) {
  Cursor in(bytes);
  return read_command(in);
}

template <>
Result<MemoryEntry, SerializationError> deserialize_versioned<MemoryEntry>(
    std::span<const std::byte> bytes) {
  // A bare payload opens as index 0, the original layout. Indices at or above the variant count
  // have already been refused.
  auto opened = open_envelope(bytes, kEntryEnvelopeVariantCount);
  if (!opened) return error(opened);
  Cursor in(opened->record);
  return read_entry(in, static_cast<EntryLayout>(opened->index));
}

template <>
Result<Command, SerializationError> deserialize_versioned<Command>(
    std::span<const std::byte> bytes) {
  // The index is only range-checked here; the command tag inside decides the layout.
  auto opened = open_envelope(bytes, kEnvelopeVariantCount);
  if (!opened) return error(opened);
  return decode_command(opened->record);
}

std::vector<std::byte> encode_checkpoint(std::uint64_t last_applied_id, const StateMachine& state) {
  // Uses the version checkpoint_version_for picks for this state, with no references.
  return encode_checkpoint(last_applied_id, state, checkpoint_version_for(state));
}

std::vector<std::byte> encode_checkpoint(std::uint64_t last_applied_id, const StateMachine& state,
                                         std::uint32_t version, const RecordRefs* refs) {
  assert(version >= kCheckpointVersion && version <= kNewestCheckpointVersion);
  const bool checksummed = version >= kChecksummedCheckpointVersion;
  const EntryLayout layout = checkpoint_layout(version);
  // A version without forms and in the original layout cannot hold extended entries.
  assert(checksummed || layout == EntryLayout::Extended || state.extended_memories() == 0);
  const std::size_t header = checksummed ? kChecksummedCheckpointHeaderBytes : kCheckpointHeaderBytes;
  // Header, body and optional trailer, so the write fills the buffer exactly.
  std::vector<std::byte> out(header + state_size(state, version, refs) +
                             (checksummed ? kCheckpointChecksumBytes : 0));
  Writer w(out.data());
  // Header: version, last applied id, and with checksums the id high-water mark.
  w.u32(version);
  w.u64(last_applied_id);
  if (checksummed) w.u64(state.id_high_water());
  w.u64(state.memories().size());
  state.memories().for_each([&](std::uint64_t id, const StateMachine::EntryPtr& entry) {
    w.u64(id);
    // A memory found in refs is written as a segment location instead of its entry.
    if (const RecordRef* ref = reference_of(refs, version, id)) {
      w.u8(kFormReference);
      w.u32(ref->segment);
      w.u64(ref->offset);
      w.u32(ref->length);
      w.u32(ref->checksum);
    } else if (checksummed) {
      const EntryLayout own = layout_of(*entry);
      // The form byte tells the reader which layout follows.
      w.u8(own == EntryLayout::Extended ? kFormExtended : kFormOriginal);
      w.entry(*entry, own);
    } else {
      // Pre-form versions write every entry in the version's single layout.
      w.entry(*entry, layout);
    }
  });
  w.u64(state.graph().size());
  state.graph().for_each([&](std::uint64_t from, const StateMachine::EdgeListPtr& edges) {
    w.u64(from);
    // A null list is written as an empty one, as edge_list_size counts it.
    w.u64(edges ? edges->size() : 0);
    if (!edges) return;
    for (const Edge& edge : *edges) {
      w.u64(edge.to.value);
      w.string(edge.relation);
    }
  });
  w.u64(state.temporal_index().size());
  state.temporal_index().for_each([&](std::uint64_t created_at, const PersistentSet& ids) {
    w.u64(created_at);
    w.u64(ids.size());
    ids.for_each([&](std::uint64_t id) { w.u64(id); });
  });
  if (checksummed) {
    // The CRC covers every byte before the trailer, header included.
    const std::size_t body = out.size() - kCheckpointChecksumBytes;
    w.u32(crc32_cksum(std::span<const std::byte>(out.data(), body)));
  }
  assert(w.position() == out.data() + out.size());
  return out;
}

namespace {

// Reads a checkpoint in encode_checkpoint's order and rebuilds the state machine from its parts.
// The hook sees each entry as it is decoded, and the resolver loads memories stored as references.
Result<CheckpointData, SerializationError> read_checkpoint(Cursor& in,
                                                           const DecodedEntryHook& on_entry,
                                                           const RecordResolver& resolve) {
  CheckpointData data;
  auto version = in.u32();
  if (!version) return error(version);
  data.version = *version;
  auto last = in.u64();
  if (!last) return error(last);
  data.last_applied_id = *last;
  // A newer version's body has a layout this build cannot know: the caller refuses the version.
  if (data.version > kNewestCheckpointVersion) return data;
  const bool forms = data.version >= kChecksummedCheckpointVersion;
  std::uint64_t id_high_water = 0;
  // Only versions with forms carry the high-water mark; older ones leave it at 0.
  if (forms) {
    auto mark = in.u64();
    if (!mark) return error(mark);
    id_high_water = *mark;
  }
  const EntryLayout layout = checkpoint_layout(data.version);

  const bool references = data.version >= kReferenceCheckpointVersion;
  StateMachine::MemoryMap memories;
  // When the version allows references, the count is bounded by the reference pair size rather
  // than the smallest entry.
  auto memory_count =
      in.count(references ? 8 + 1 + kRecordRefBytes : kMinMemoryPairBytes);
  if (!memory_count) return error(memory_count);
  for (std::uint64_t i = 0; i < *memory_count; ++i) {
    auto key = in.u64();
    if (!key) return error(key);
    EntryLayout own = layout;
    std::uint8_t form = kFormOriginal;
    if (forms) {
      auto read_form = in.u8();
      if (!read_form) return error(read_form);
      form = *read_form;
      // Form 2, a reference, is valid only in versions that support references.
      const std::uint8_t known = references ? 3 : 2;
      if (form >= known) {
        return SerializationError{"invalid value: integer `" + std::to_string(form) +
                                  "`, expected memory form 0 <= i < " + std::to_string(known)};
      }
      own = form == kFormExtended ? EntryLayout::Extended : EntryLayout::Original;
    }
    // Assigned on both branches below before it is tested.
    Result<MemoryEntry, SerializationError> entry = SerializationError{""};
    if (form == kFormReference) {
      RecordRef ref;
      auto segment = in.u32();
      if (!segment) return error(segment);
      auto offset = in.u64();
      if (!offset) return error(offset);
      auto length = in.u32();
      if (!length) return error(length);
      auto checksum = in.u32();
      if (!checksum) return error(checksum);
      // RecordRef's constructor takes the offset first, while the stream holds the segment first.
      ref = RecordRef{*offset, *segment, *length, *checksum};
      if (!resolve) {
        return SerializationError{"memory " + std::to_string(*key) +
                                  " is a reference to a segment record, and no segment files "
                                  "were given to read it from"};
      }
      entry = resolve(MemoryId{*key}, ref);
      // Only references that resolved are kept in data.refs.
      if (entry) data.refs.insert_or_assign(*key, ref);
    } else {
      entry = read_entry(in, own);
    }
    if (!entry) return error(entry);
    // A resolved or decoded entry must carry the id it is keyed under.
    if (entry->id.value != *key) {
      return SerializationError{"memory stored under key " + std::to_string(*key) +
                                " has id " + std::to_string(entry->id.value)};
    }
    // Runs before the entry is moved into the map.
    if (on_entry) on_entry(*entry);
    memories.insert_or_assign(*key, std::make_shared<const MemoryEntry>(std::move(*entry)));
  }

  StateMachine::GraphMap graph;
  auto source_count = in.count(kMinGraphPairBytes);
  if (!source_count) return error(source_count);
  for (std::uint64_t i = 0; i < *source_count; ++i) {
    auto from = in.u64();
    if (!from) return error(from);
    auto edge_count = in.count(kMinEdgeBytes);
    if (!edge_count) return error(edge_count);
    std::vector<Edge> edges;
    // Bounded by count's check against the remaining bytes.
    edges.reserve(*edge_count);
    for (std::uint64_t j = 0; j < *edge_count; ++j) {
      auto to = in.u64();
      if (!to) return error(to);
      auto relation = in.string();
      if (!relation) return error(relation);
      edges.push_back(Edge{MemoryId{*to}, std::move(*relation)});
    }
    // The state keeps each list sorted and free of duplicates; a list from any other writer is
    // brought into that form rather than trusted.
    if (!std::is_sorted(edges.begin(), edges.end()) ||
        std::adjacent_find(edges.begin(), edges.end()) != edges.end()) {
      // Sorting then removing adjacent duplicates relies on Edge's ordering and equality; a list
      // that is already clean skips both.
      std::stable_sort(edges.begin(), edges.end());
      edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    }
    graph.insert_or_assign(*from, std::make_shared<const StateMachine::EdgeList>(
                                      StateMachine::EdgeList::from_sorted(std::move(edges))));
  }

  StateMachine::TemporalIndex temporal;
  auto time_count = in.count(kMinTemporalPairBytes);
  if (!time_count) return error(time_count);
  for (std::uint64_t i = 0; i < *time_count; ++i) {
    auto created_at = in.u64();
    if (!created_at) return error(created_at);
    // Each id is 8 bytes.
    auto id_count = in.count(8);
    if (!id_count) return error(id_count);
    PersistentSet ids;
    for (std::uint64_t j = 0; j < *id_count; ++j) {
      auto id = in.u64();
      if (!id) return error(id);
      // A set, so repeated ids collapse into one.
      ids.insert(*id);
    }
    temporal.insert_or_assign(*created_at, std::move(ids));
  }

  data.state_machine =
      StateMachine::from_parts(std::move(memories), std::move(graph), std::move(temporal));
  // Raises rather than sets, so the mark can be no lower than the stored one; pre-form versions
  // pass 0.
  data.state_machine.raise_id_high_water(id_high_water);
  return data;
}

}  // namespace

namespace {

// Whether a checkpoint of `size` bytes starting with `head` carries a checksum trailer.
bool has_checksum(std::span<const std::byte, 4> head, std::uint64_t size) {
  // The version is the first 4 bytes. Only a known checksummed version large enough for header and
  // trailer counts as having a checksum.
  const std::uint32_t version = load_u32_le(head.data());
  return version >= kChecksummedCheckpointVersion && version <= kNewestCheckpointVersion &&
         size >= kChecksummedCheckpointHeaderBytes + kCheckpointChecksumBytes;
}

}  // namespace

// Streams the body through a bounded buffer to compute its CRC, then reads the stored trailer.
// Returns nullopt when there is no checksum or a read comes up short.
std::optional<CheckpointChecksum> checkpoint_checksum(ByteSource& source) {
  std::byte head[4];
  if (source.size() < sizeof head || source.read(0, head) != sizeof head ||
      !has_checksum(head, source.size())) {
    return std::nullopt;
  }
  const std::uint64_t body = source.size() - kCheckpointChecksumBytes;
  CheckpointChecksum sums;
  // The CRC of no bytes, the start value that each chunk extends.
  sums.computed = crc32_cksum({});
  std::vector<std::byte> window(static_cast<std::size_t>(
      std::min<std::uint64_t>(body, kCheckpointChecksumWindow)));
  for (std::uint64_t at = 0; at < body;) {
    // A full buffer, or the shorter last piece of the body.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), body - at));
    const std::size_t got = source.read(at, std::span(window).first(want));
    if (got != want) return std::nullopt;  // the source failed: its reader reports why
    sums.computed = crc32_cksum_extend(sums.computed, std::span(window).first(got));
    at += got;
  }
  std::byte stored[4];
  // The 4-byte little-endian trailer after the body.
  if (source.read(body, stored) != sizeof stored) return std::nullopt;
  sums.stored = load_u32_le(stored);
  return sums;
}

std::string CheckpointChecksum::message() const {
  char text[96];
  // Both values as eight hex digits.
  std::snprintf(text, sizeof text, "checksum mismatch: stored %08x, computed %08x", stored,
                computed);
  return text;
}

Result<CheckpointData, SerializationError> decode_checkpoint(std::span<const std::byte> bytes) {
  // Over a span the checksum is verified before parsing; a mismatch stops decoding with the two
  // values in the message.
  if (bytes.size() >= 4 && has_checksum(bytes.first<4>(), bytes.size())) {
    const auto body = bytes.first(bytes.size() - kCheckpointChecksumBytes);
    const CheckpointChecksum sums{load_u32_le(bytes.data() + body.size()), crc32_cksum(body)};
    if (!sums.matches()) return SerializationError{sums.message()};
  }
  Cursor in(bytes);
  // No hook and no resolver, so a memory stored as a reference fails to decode.
  return read_checkpoint(in, {}, {});
}

Result<CheckpointData, SerializationError> decode_checkpoint(ByteSource& source,
                                                             std::size_t window_bytes,
                                                             const DecodedEntryHook& on_entry,
                                                             const RecordResolver& resolve) {
  // Reads through a window of window_bytes; this overload does not check the trailer, which
  // checkpoint_checksum computes from a ByteSource.
  Cursor in(source, window_bytes);
  return read_checkpoint(in, on_entry, resolve);
}

}  // namespace tessaradb
