// The windows-1252 code page as the receipt printers read it: UTF-8 text
// turned into single bytes by our own table (the web's windows-1252 index,
// where 81, 8D, 8F, 90 and 9D are the C1 controls of the same value). A
// character the code page lacks is written as a decimal numeric character
// reference ("&#10003;"); a byte sequence that is not valid UTF-8 counts as
// U+FFFD, so it becomes "&#65533;". Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::util {

// The character that starts at byte `pos` of `text` (pos < size): its code
// point, and in `length` the bytes it takes. An ill-formed sequence counts
// as one U+FFFD over its longest valid-looking prefix (at least one byte).
char32_t utf8_code_point_at(std::string_view text, std::size_t pos, std::size_t& length);

// The windows-1252 byte of a code point, or none when the code page has no
// byte for it.
std::optional<unsigned char> windows1252_byte(char32_t code_point);

// The text in windows-1252, unmappable characters as "&#N;".
std::string encode_windows1252(std::string_view utf8);

}  // namespace belmo::util
