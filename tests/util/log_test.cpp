#include "util/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace belmo::util::log {
namespace {

struct Captured {
  Stream stream;
  std::string text;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_sink([this](Stream s, std::string_view t) { lines.push_back({s, std::string(t)}); });
  }
  void TearDown() override { set_sink({}); }
  std::vector<Captured> lines;
};

TEST_F(LogTest, KindsChooseColourAndStream) {
  error("e {}", 1);
  warn("w");
  success("s");
  notice("n");
  idle("i");
  plain("p");
  ASSERT_EQ(lines.size(), 6u);
  const std::vector<std::pair<Stream, std::string>> expected = {
      {Stream::Err, "\x1b[31me 1\x1b[0m\n"}, {Stream::Err, "\x1b[33mw\x1b[0m\n"},
      {Stream::Out, "\x1b[32ms\x1b[0m\n"},   {Stream::Out, "\x1b[36mn\x1b[0m\n"},
      {Stream::Out, "\x1b[90mi\x1b[0m\n"},   {Stream::Out, "p\n"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i].stream, expected[i].first) << i;
    EXPECT_EQ(lines[i].text, expected[i].second) << i;
  }
}

TEST_F(LogTest, BracesInsideAPlainTextAreNotFormatted) {
  // A message that already holds braces (an error text, a JSON body) is
  // written as it is when passed as one text.
  const std::string body = R"({"a":1})";
  error(std::string_view(body));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "\x1b[31m{\"a\":1}\x1b[0m\n");
}

TEST_F(LogTest, ControlCharactersOfTheTextAreWrittenEscaped) {
  // What a value brings (a printer name, a server's message) can neither end
  // the line nor send the terminal a sequence; the colour and the line end
  // the logger adds stay as they are.
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain ñ and \\ stay", "plain ñ and \\ stay"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"\x1b[32mgreen\x1b]0;title\x07", "\\u{1b}[32mgreen\\u{1b}]0;title\\u{7}"},
      {"del\x7f c1\xc2\x9b ok\xc2\xa0", "del\\u{7f} c1\\u{9b} ok\xc2\xa0"},
      {"\n", "\\n"},
  };
  for (const Case& c : cases) {
    lines.clear();
    success(std::string_view(c.text));
    warn("printer: {}", c.text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "\x1b[32m" + c.written + "\x1b[0m\n") << c.written;
    EXPECT_EQ(lines[1].text, "\x1b[33mprinter: " + c.written + "\x1b[0m\n") << c.written;
    EXPECT_EQ(visible(c.text), c.written);
  }
}

// A long line is looked at eight bytes at a time: a byte to escape is found
// wherever it falls in a run of plain text, and a non-breaking space (0xC2
// like a C1 control's lead byte) or any other character stays as it is.
TEST_F(LogTest, EveryByteToEscapeIsFoundAnywhereInALongLine) {
  struct Case {
    std::string byte;
    std::string written;
  };
  const Case cases[] = {
      {std::string(1, '\0'), "\\0"}, {"\n", "\\n"},         {"\x1f", "\\u{1f}"},
      {"\x7f", "\\u{7f}"},          {"\xc2\x85", "\\u{85}"}, {"\xc2\xa0", "\xc2\xa0"},
      {"\xc3\xb1", "\xc3\xb1"},      {"~", "~"},
  };
  const std::string plain = "Esta es la respuesta sa{\"id\": 1}";
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + c.byte + plain.substr(at);
      EXPECT_EQ(visible(text), plain.substr(0, at) + c.written + plain.substr(at)) << c.written << " at " << at;
    }
  }
}

TEST(VisibleOutsideText, EscapesWhatReordersOrBreaksTheLine) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"biz\u202e9", "biz\\u{202e}9"},
      {"\u202a\u202b\u202c\u202d", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\u2066a\u2067b\u2068c\u2069", "\\u{2066}a\\u{2067}b\\u{2068}c\\u{2069}"},
      {"\u200e\u200f\u061c", "\\u{200e}\\u{200f}\\u{61c}"},
      {"line\u2028para\u2029end", "line\\u{2028}para\\u{2029}end"},
      {"c0\x1b[2J c1\xc2\x9b nl\n", "c0\\u{1b}[2J c1\\u{9b} nl\\n"},
      // Neighbours of the escaped ones, other scripts and broken sequences
      // stay as they are.
      {"\u2027\u202f\u2065\u206a\u200d\u061b ñ عربى", "\u2027\u202f\u2065\u206a\u200d\u061b ñ عربى"},
      {"cut\xe2\x80", "cut\xe2\x80"},
      {"bad\xe2\x80\x41", "bad\xe2\x80\x41"},
  };
  for (const Case& c : cases) EXPECT_EQ(visible_outside_text(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace belmo::util::log
