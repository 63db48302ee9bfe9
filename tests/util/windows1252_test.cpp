#include "util/windows1252.hpp"

#include <gtest/gtest.h>

#include <string>

namespace belmo::util {
namespace {

struct Cp1252Case {
  std::string input;
  std::string expected;
};

TEST(EncodeWindows1252, MapsByTheTableAndWritesTheRestAsReferences) {
  const Cp1252Case cases[] = {
      {"", ""},
      {"Orden #12\n\t", "Orden #12\n\t"},
      {"\u20ac", "\x80"},                     // €
      {"\u00f1", "\xF1"},                     // ñ
      {"\u00a0\u00ff", "\xA0\xFF"},           // the Latin-1 half is itself
      {"\u201a\u2122\u0178", "\x82\x99\x9F"},  // ‚ ™ Ÿ
      // The five holes of the 80..9F row are their own C1 controls ...
      {"\u0081\u008d\u008f\u0090\u009d", "\x81\x8D\x8F\x90\x9D"},
      // ... and the other C1 controls have no byte.
      {"\u0080\u009f", "&#128;&#159;"},
      {"\u2713", "&#10003;"},                 // ✓
      {"\U0001F600", "&#128512;"},
      {"a\u0100b", "a&#256;b"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_windows1252(c.input), c.expected) << c.input;
}

TEST(EncodeWindows1252, CountsEachIllFormedSequenceAsOneReplacementCharacter) {
  const Cp1252Case cases[] = {
      {"\xFF", "&#65533;"},
      {"a\xC3", "a&#65533;"},               // truncated at the end
      {"\xE2\x82" "a", "&#65533;a"},        // truncated € before ASCII: one replacement
      {"\xC0\xA0", "&#65533;&#65533;"},     // overlong form
      {"\xED\xA0\x80", "&#65533;&#65533;&#65533;"},  // encoded surrogate
      {"\x80\xC3\xB1", "&#65533;\xF1"},     // stray continuation, then ñ
  };
  for (const auto& c : cases) EXPECT_EQ(encode_windows1252(c.input), c.expected);
}

}  // namespace
}  // namespace belmo::util
