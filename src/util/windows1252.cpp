#include "util/windows1252.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace belmo::util {
namespace {

// The code points of the bytes 80 to 9F; A0 to FF are U+00A0 to U+00FF and
// 00 to 7F are ASCII.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

char32_t utf8_code_point_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data()) + pos;
  if (bytes[0] < 0x80) {
    length = 1;
    return bytes[0];
  }
  // At most one sequence's worth of bytes at a time, so texts of any length
  // stay within ICU's 32-bit offsets.
  const auto window = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - pos));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, i, window, c);
  length = static_cast<std::size_t>(i);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

std::optional<unsigned char> windows1252_byte(char32_t code_point) {
  if (code_point < 0x80 || (code_point >= 0xA0 && code_point <= 0xFF)) {
    return static_cast<unsigned char>(code_point);
  }
  const auto* found = std::find(kHighControls.begin(), kHighControls.end(), code_point);
  if (found == kHighControls.end()) return std::nullopt;
  return static_cast<unsigned char>(0x80 + (found - kHighControls.begin()));
}

std::string encode_windows1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    std::size_t length = 0;
    const char32_t code_point = utf8_code_point_at(utf8, pos, length);
    pos += length;
    if (auto byte = windows1252_byte(code_point)) {
      out.push_back(static_cast<char>(*byte));
    } else {
      fmt::format_to(std::back_inserter(out), "&#{};", static_cast<std::uint32_t>(code_point));
    }
  }
  return out;
}

}  // namespace belmo::util
