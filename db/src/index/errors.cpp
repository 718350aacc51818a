/*
 * Turns the index layer's error variants into display text. Each message() passes its variant to
 * std::visit with an Overloaded set holding one lambda per alternative, so an alternative with no
 * lambda fails to compile. HnswError also has a debug form, in which string payloads are escaped
 * by quoted(). VectorError and HnswError share dimension_text, so both word a length mismatch the
 * same way.
 */
#include "index/errors.hpp"

#include <type_traits>

namespace tessaradb {

namespace {

// Inherits every lambda's call operator, so that one object offers an overload for each
// alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// The deduction guide lets Overloaded{...} take its lambda types from the arguments.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Gives "Dimension mismatch: expected 4, got 3" for expected 4 and actual 3.
std::string dimension_text(std::uint64_t expected, std::uint64_t actual) {
  return "Dimension mismatch: expected " + std::to_string(expected) + ", got " +
         std::to_string(actual);
}

// A string in the quoted debug form: backslash, quote and control characters escaped.
std::string quoted(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          // The high digit is written only from 0x10 up, so there is no zero padding.
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string VectorError::message() const {
  return std::visit(
      Overloaded{
          [](const DimensionMismatch& e) { return dimension_text(e.expected, e.actual); },
          [](const EmptyQuery&) { return std::string("Empty query vector"); },
          [](const ZeroVector&) { return std::string("Zero vector provided (magnitude is 0)"); },
          [](const NoEmbeddings&) { return std::string("No embeddings indexed"); },
          [](const InvalidTopK& e) { return "Invalid top_k: " + std::to_string(e.top_k); },
          [](const NonFinite& e) {
            return "Embedding component " + std::to_string(e.index) + " is not a finite number";
          },
          [](const NormTooLarge&) {
            return std::string("Embedding norm too large: it must be below 2^63");
          },
      },
      kind);
}

// True only for NonFinite and NormTooLarge. Every other alternative gives false.
bool VectorError::refuses_values() const {
  return std::holds_alternative<NonFinite>(kind) || std::holds_alternative<NormTooLarge>(kind);
}

std::string HnswError::message() const {
  return std::visit(
      Overloaded{
          [](const UsearchError& e) { return "USearch error: " + e.message; },
          [](const DimensionMismatch& e) { return dimension_text(e.expected, e.actual); },
          [](const NoVectors&) { return std::string("No vectors indexed"); },
          [](const IoError& e) { return "IO error: " + e.inner.message(); },
          [](const LockError&) { return std::string("Lock error"); },
      },
      kind);
}

// Unlike message(), this names each alternative, and string payloads go through quoted().
std::string HnswError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const UsearchError& e) { return "UsearchError(" + quoted(e.message) + ")"; },
          [](const DimensionMismatch& e) {
            return "DimensionMismatch { expected: " + std::to_string(e.expected) +
                   ", actual: " + std::to_string(e.actual) + " }";
          },
          [](const NoVectors&) { return std::string("NoVectors"); },
          [](const IoError& e) { return "IoError(" + quoted(e.inner.message()) + ")"; },
          [](const LockError&) { return std::string("LockError"); },
      },
      kind);
}

std::string GraphError::message() const {
  return std::visit(
      Overloaded{
          [](const MemoryNotFound& e) { return "Memory not found: " + debug_string(e.id); },
          [](const InvalidMaxHops& e) { return "Invalid max_hops: " + std::to_string(e.max_hops); },
      },
      kind);
}

}  // namespace tessaradb
