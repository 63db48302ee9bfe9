// A text that JSON writes between quotes as it stands, with no escape and
// no byte to replace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace belmo::db {

// Whether every byte of `text` is printable ASCII other than '"' and '\\': such
// a text is valid UTF-8 and is written between quotes as it stands. Looked at
// eight bytes at a time (a byte is flagged in a word by its high bit).
inline bool plain_ascii(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p + i, 8);
    if ((w & kHighs) != 0) return false;
    // With every byte below 0x80: a byte below 0x20 borrows into its high bit.
    if (((w - 0x20 * kOnes) & ~w & kHighs) != 0) return false;
    if (has_zero(w ^ ('"' * kOnes)) || has_zero(w ^ ('\\' * kOnes))) return false;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80 || c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace belmo::db
