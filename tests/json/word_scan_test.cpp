// The writer, the reader, the UTF-8 checks and the debug text skip plain
// bytes eight at a time. A byte that needs its own handling must be found
// wherever it stands in or between those words: each such byte is put at
// every place of a text longer than two words, alone and beside another.
#include "json/debug.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace belmo::json {
namespace {

constexpr std::size_t kScanLength = 19;  // two words and a tail

std::string scan_text_with(std::string_view piece, std::size_t at) {
  std::string text(kScanLength, 'a');
  text.replace(at, piece.size(), piece);
  return text.substr(0, kScanLength);
}

struct ScanCase {
  std::string_view piece;
  std::string_view json;   // as the writer escapes it
  std::string_view debug;  // as the debug text shows it
  bool utf8;
};

const ScanCase kScanCases[] = {
    {std::string_view("\0", 1), "\\u0000", "\\0", true},
    {"\x1f", "\\u001f", "\\u{1f}", true},
    {"\"", "\\\"", "\\\"", true},
    {"\\", "\\\\", "\\\\", true},
    {"\n", "\\n", "\\n", true},
    {"\x7f", "\x7f", "\\u{7f}", true},
    {" ", " ", " ", true},
    {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9", true},
    {"\xe2\x80\x8b", "\xe2\x80\x8b", "\\u{200b}", true},
    {"\xff", "\xff", "\\u{fffd}", false},
    {"\xc3", "\xc3", "\\u{fffd}", false},  // a sequence cut short by plain bytes
};

TEST(WordScan, EveryByteThatCountsIsFoundWhereverItStands) {
  for (const ScanCase& c : kScanCases) {
    for (std::size_t at = 0; at + c.piece.size() <= kScanLength; ++at) {
      SCOPED_TRACE(::testing::Message() << "piece " << ::testing::PrintToString(std::string(c.piece)) << " at " << at);
      const std::string text = scan_text_with(c.piece, at);
      const std::string before(at, 'a');
      const std::string after(kScanLength - at - c.piece.size(), 'a');

      EXPECT_EQ(detail::is_utf8(text), c.utf8);

      std::string written;
      append_json_string(written, text);
      EXPECT_EQ(written, "\"" + before + std::string(c.json) + after + "\"");
      if (c.utf8) {
        // Read back through the reader's own string scan and its UTF-8 check.
        EXPECT_EQ(parse_json_reply<std::string>(written).value(), text);
      } else {
        EXPECT_FALSE(parse_json_reply<std::string>(written).has_value());
      }

      EXPECT_EQ(debug_quoted(text), "\"" + before + std::string(c.debug) + after + "\"");
    }
  }
}

TEST(WordScan, TwoBytesThatCountInOneWord) {
  // The first of the two is handled and the scan goes on to find the second.
  for (std::size_t first = 0; first < kScanLength; ++first) {
    for (std::size_t second = first + 1; second < kScanLength; ++second) {
      std::string text(kScanLength, 'a');
      text[first] = '"';
      text[second] = '\n';
      std::string written;
      append_json_string(written, text);
      std::string expected = text;
      expected.replace(second, 1, "\\n");
      expected.replace(first, 1, "\\\"");
      expected = "\"" + expected + "\"";
      EXPECT_EQ(written, expected) << first << " " << second;
      EXPECT_EQ(parse_json_reply<std::string>(written).value(), text);
    }
  }
}

}  // namespace
}  // namespace belmo::json
