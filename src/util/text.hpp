// Unicode text helpers on UTF-8 strings (ICU): white-space trimming, full
// upper-casing and a validity check. Pure functions; any thread.
//
// Malformed UTF-8 never makes these fail or crash. A byte that does not start
// a well-formed sequence (a stray continuation byte, a truncated or overlong
// sequence, an encoded surrogate, a value past U+10FFFF) counts as one
// character that is neither white space nor a letter: trimming stops at it
// and upper-casing copies it unchanged.
#pragma once

#include <string>
#include <string_view>

namespace belmo::util {

// Whether the code point has the Unicode White_Space property (space, tab,
// line breaks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool is_white_space(char32_t code_point);

// `text` without the White_Space characters at its start and its end; the
// characters between them are kept as they are, white space included.
std::string trim_white_space(std::string_view text);

// The decimal number a stored quantity text holds, white space around it
// allowed; 0 for anything else (no number, trailing characters, non-finite).
double number_or_zero(std::string_view text);

// Full upper-casing with the root locale's rules: "ß" becomes "SS", "é"
// becomes "É". Text that ICU cannot map (longer than 2 GiB) is
// returned unchanged.
std::string to_upper(std::string_view text);

// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms,
// nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every byte that does not start a well-formed UTF-8 sequence
// (and every truncated, overlong or surrogate sequence) replaced by U+FFFD;
// well-formed text comes back as it is.
std::string lossy_utf8(std::string_view text);

}  // namespace belmo::util
