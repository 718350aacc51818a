#pragma once

// Metadata of a memory: free key/value pairs whose values are typed. A value is a string, a
// signed 64-bit integer, a finite double, a bool, or a list of these scalars (lists do not nest).
// A map whose values are all strings is the original string-to-string metadata and is written on
// disk exactly as before (see storage/serialization.hpp); any other value needs the extended
// record layout.
//
// Values compare by kind and then by value: the string "3", the integer 3, the double 3.0 and the
// bool true are four different values. Doubles compare as numbers (0.0 equals -0.0); the
// database never stores a NaN or an infinity (callers check finiteness before a value is
// stored), so equality is an equivalence on every stored value.

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessaradb {

// A scalar of a metadata list, and the scalar kinds of MetadataValue.
using MetadataScalar = std::variant<std::string, std::int64_t, double, bool>;

class MetadataValue {
 public:
  using List = std::vector<MetadataScalar>;
  using Variant = std::variant<std::string, std::int64_t, double, bool, List>;

  // The kind of a value; also the kind byte written on disk for it, so the numbering is part of
  // the file format.
  enum class Kind : std::uint8_t { String = 0, Int = 1, Float = 2, Bool = 3, List = 4 };

  MetadataValue() = default;  // the empty string
  // Implicit, so that string metadata reads as it always did: `metadata = {{"k", "v"}}`.
  MetadataValue(std::string value) : value_(std::move(value)) {}          // NOLINT
  MetadataValue(const char* value) : value_(std::string(value)) {}         // NOLINT
  MetadataValue(std::string_view value) : value_(std::string(value)) {}   // NOLINT
  // Every integer type but bool is an Int (an unsigned value above 2^63 - 1 wraps around).
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  MetadataValue(T value) : value_(static_cast<std::int64_t>(value)) {}  // NOLINT
  template <std::same_as<bool> T>
  MetadataValue(T value) : value_(value) {}  // NOLINT
  template <std::floating_point T>
  MetadataValue(T value) : value_(static_cast<double>(value)) {}  // NOLINT
  MetadataValue(List value) : value_(std::move(value)) {}         // NOLINT

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  // The string, or nullptr for a value of another kind.
  const std::string* string_if() const noexcept { return std::get_if<std::string>(&value_); }
  const Variant& variant() const noexcept { return value_; }

  // What the value counts towards a memory's size (the capacity measure): a string's bytes, 8 for
  // an integer or a double, 1 for a bool, the sum of its elements for a list.
  std::uint64_t payload_size() const noexcept;

  // Same kind and equal value; doubles compare as numbers.
  friend bool operator==(const MetadataValue&, const MetadataValue&) = default;
  // A string value with exactly these bytes.
  friend bool operator==(const MetadataValue& a, std::string_view b) {
    const std::string* s = a.string_if();
    return s != nullptr && *s == b;
  }
  friend bool operator==(const MetadataValue& a, const char* b) {
    return a == std::string_view(b);
  }

  // Same kind and the same bytes on disk: as ==, but doubles compare by bit pattern (0.0 is not
  // -0.0).
  bool identical(const MetadataValue& other) const noexcept;

 private:
  Variant value_;
};

// Free key/value pairs of a memory. Its iteration order carries no meaning.
using Metadata = std::map<std::string, MetadataValue>;

// Whether every value is a string: the metadata the original record layout can hold.
bool is_string_metadata(const Metadata& metadata) noexcept;

// Same keys with identical values (MetadataValue::identical).
bool identical_metadata(const Metadata& a, const Metadata& b) noexcept;

// A readable form for messages and test output: "text" quoted, 3, 2.5, true, [1, "a"].
std::string debug_string(const MetadataValue& value);
std::ostream& operator<<(std::ostream& out, const MetadataValue& value);

}  // namespace tessaradb
