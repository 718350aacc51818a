/*
 * Size, debug text and bit-exact comparison for metadata values. Each visitor over a scalar uses a
 * table of overloads, and a list applies that table to each element. Bit-exact comparison differs
 * from == only for doubles: NaN matches itself and 0.0 does not match -0.0.
 */
#include "core/metadata.hpp"

#include <bit>
#include <cstdio>
#include <ostream>

#include "core/overloaded.hpp"

namespace tessaradb {
namespace {

// Sizes of the scalar kinds, for payload_size.
constexpr auto kScalarSize = Overloaded{
    [](const std::string& s) -> std::uint64_t { return s.size(); },
    [](std::int64_t) -> std::uint64_t { return 8; },
    [](double) -> std::uint64_t { return 8; },
    [](bool) -> std::uint64_t { return 1; },
};

// Texts of the scalar kinds, for debug_string.
constexpr auto kScalarString = Overloaded{
    [](const std::string& s) { return "\"" + s + "\""; },
    [](std::int64_t v) { return std::to_string(v); },
    [](double v) {
      char buffer[32];
      // %.17g prints enough digits to read the same double back, so 0.1 prints as
      // 0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "%.17g", v);
      return std::string(buffer);
    },
    [](bool v) { return std::string(v ? "true" : "false"); },
};

// Scalars are identical when they hold the same alternative and, for doubles, the same bit
// pattern.
bool identical_scalars(const MetadataScalar& a, const MetadataScalar& b) {
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    // The indices were already found equal, so std::get<double>(b) cannot throw here.
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
  }
  return a == b;
}

}  // namespace

// A string counts its bytes, an integer or double counts 8 and a bool counts 1. A list sums its
// elements, so ["ab", 3, true] gives 2 + 8 + 1 = 11.
std::uint64_t MetadataValue::payload_size() const noexcept {
  return std::visit(Overloaded{
                        [](const List& list) {
                          std::uint64_t size = 0;
                          for (const MetadataScalar& e : list) size += std::visit(kScalarSize, e);
                          return size;
                        },
                        [](const auto& scalar) -> std::uint64_t { return kScalarSize(scalar); },
                    },
                    value_);
}

bool MetadataValue::identical(const MetadataValue& other) const noexcept {
  if (value_.index() != other.value_.index()) return false;
  if (const List* list = std::get_if<List>(&value_)) {
    // The alternative indices matched above, so `other` also holds a List.
    const List& theirs = std::get<List>(other.value_);
    if (list->size() != theirs.size()) return false;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!identical_scalars((*list)[i], theirs[i])) return false;
    }
    return true;
  }
  if (const double* x = std::get_if<double>(&value_)) {
    return std::bit_cast<std::uint64_t>(*x) ==
           std::bit_cast<std::uint64_t>(std::get<double>(other.value_));
  }
  // All other alternatives have no bit-level difference from ==, so == decides.
  return value_ == other.value_;
}

// Empty metadata counts as all-string.
bool is_string_metadata(const Metadata& metadata) noexcept {
  for (const auto& [key, value] : metadata) {
    if (!value.is_string()) return false;
  }
  return true;
}

bool identical_metadata(const Metadata& a, const Metadata& b) noexcept {
  // With the sizes equal, `x` advances in step with `y` and never passes a.end(). Pairs are
  // compared position by position in iteration order.
  if (a.size() != b.size()) return false;
  auto x = a.begin();
  for (auto y = b.begin(); y != b.end(); ++x, ++y) {
    if (x->first != y->first || !x->second.identical(y->second)) return false;
  }
  return true;
}

// Strings are quoted without escaping, and lists are bracketed and comma-separated, such as ["a",
// 1, true].
std::string debug_string(const MetadataValue& value) {
  return std::visit(Overloaded{
                        [](const MetadataValue::List& list) {
                          std::string out = "[";
                          for (std::size_t i = 0; i < list.size(); ++i) {
                            if (i != 0) out += ", ";
                            out += std::visit(kScalarString, list[i]);
                          }
                          return out + "]";
                        },
                        [](const auto& scalar) -> std::string { return kScalarString(scalar); },
                    },
                    value.variant());
}

std::ostream& operator<<(std::ostream& out, const MetadataValue& value) {
  return out << debug_string(value);
}

}  // namespace tessaradb
