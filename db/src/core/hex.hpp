#pragma once

// Lowercase hexadecimal text for messages (g++ 12 has no <format>).

#include <cstdint>
#include <cstdio>
#include <string>

namespace tessaradb {

// `value` in lowercase hex without prefix, zero-padded to at least `digits` digits (1: no
// padding): to_hex(0x1f) is "1f", to_hex(0x1f, 8) is "0000001f".
inline std::string to_hex(std::uint64_t value, int digits = 1) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(value));
  return buffer;
}

}  // namespace tessaradb
