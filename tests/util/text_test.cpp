/*
 * Checks the UTF-8 text helpers: trimming, upper-casing, validation and the white space test for
 * one code point. Most tests are tables of inputs with the expected answer. A rule runs through
 * the trimming and upper-casing tests: malformed bytes are copied as they are, and are neither
 * replaced nor taken for white space.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace belmo::util {
namespace {

// The trimming and the upper-casing tables share this pair. A string built from a bare literal
// ends at its first NUL, so texts with a NUL inside are tested apart, with an explicit length.
struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const TrimCase cases[] = {
      {"", ""},
      {"b1", "b1"},
      {" b1 ", "b1"},
      {"   ", ""},
      {"\t\n\r\v\f b1 \r\n", "b1"},
      {"\u00A0b1\u00A0", "b1"},                  // no-break space
      {"\u3000b1\u3000", "b1"},                  // ideographic space
      {"\u2003\u2028\u0085b1\u202F\u205F", "b1"},  // em space, line separator, NEL, narrow NBSP
      {"\u00A0\u3000 \t", ""},
      {" a b\u00A0c ", "a b\u00A0c"},  // interior white space stays
      {" \u00e9t\u00e9 ", "\u00e9t\u00e9"},
      {"\u200Bb1\u200B", "\u200Bb1\u200B"},  // zero-width space is not White_Space
      {"\uFEFFb1", "\uFEFFb1"},              // nor is the byte-order mark
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << '"' << c.input << '"';
}

TEST(TrimWhiteSpace, StopsAtMalformedBytesAndKeepsThem) {
  // The literal is split after \x80 because a hex escape takes in all the hex digits that follow,
  // here b and 1. Trimming stops at a malformed sequence on that side only: in the fourth case the
  // leading no-break space goes and the lone \xC2 at the end stays.
  const TrimCase cases[] = {
      {" \xFF ", "\xFF"},
      {" \x80" "b1 ", "\x80" "b1"},
      {" b1\xC3", "b1\xC3"},               // truncated two-byte sequence at the end
      {"\xC2\xA0\xC2", "\xC2"},            // a NBSP, then a lone lead byte
      {"\xE3\x80 ", "\xE3\x80"},           // a truncated U+3000
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong space is not a space
      {"\xED\xA0\x80 ", "\xED\xA0\x80"},   // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected);
}

TEST(TrimWhiteSpace, KeepsInteriorNulAndWorksOnLongTexts) {
  EXPECT_EQ(trim_white_space(std::string(" a\0b ", 5)), std::string("a\0b", 3));
  const std::string body(100000, 'x');
  EXPECT_EQ(trim_white_space("\u3000" + body + "\u00A0"), body);
}

TEST(ToUpper, UsesFullCaseMappingOfTheRootLocale) {
  const TrimCase cases[] = {
      {"", ""},
      {"abc xyz 123", "ABC XYZ 123"},
      {"\u00df", "SS"},                    // ß
      {"stra\u00dfe", "STRASSE"},
      {"caf\u00e9 a\u00f1o \u00fcber", "CAF\u00c9 A\u00d1O \u00dcBER"},
      {"\ufb03", "FFI"},                   // ﬃ ligature
      {"\u0390", "\u0399\u0308\u0301"},    // ΐ grows threefold in bytes
      {"istanbul", "ISTANBUL"},            // root locale: no Turkish dotted I
      {"\u00c9T\u00c9", "\u00c9T\u00c9"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper(c.input), c.expected) << c.input;
}

TEST(ToUpper, CopiesMalformedBytesUnchanged) {
  EXPECT_EQ(to_upper("a\xFF" "b\xC3"), "A\xFF" "B\xC3");
  // Characters after a malformed sequence are still mapped: z becomes Z right after the truncated
  // \xE3\x80.
  EXPECT_EQ(to_upper("\xE3\x80z\xED\xA0\x80\u00df"), "\xE3\x80Z\xED\xA0\x80SS");
  EXPECT_EQ(to_upper(std::string("a\0b", 3)), std::string("A\0B", 3));
}

TEST(IsValidUtf8, RejectsEveryMalformedForm) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("stra\u00dfe \u3000 \U0001F600 \U0010FFFF"));
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
  // In order: a lone continuation byte, lead bytes without their continuation, two overlong forms
  // of '/', a surrogate, a value above U+10FFFF, a five-byte form, a byte that never occurs, and a
  // sequence cut off at the end.
  for (const char* bad : {"\x80", "\xC3", "a\xC3(", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xF8\x88\x80\x80\x80", "\xFF", "ok\xE3\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(std::string(bad));
  }
}

TEST(IsWhiteSpace, FollowsTheWhiteSpaceProperty) {
  for (const char32_t c : {U' ', U'\t', U'\n', U'\r', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028',
                           U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Zero-width space, byte-order mark and U+180E do not have the property. 0x110000 is past the
  // last code point and simply gives false.
  for (const char32_t c : {U'a', U'_', U'\u200B', U'\uFEFF', U'\u180E', char32_t{0}, char32_t{0x110000}}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace belmo::util
