// The server-sent-events reader: block cutting (LF LF only, across chunk
// borders, the 1 MiB limit) and the two fields the notice channel reads.
#include "live/sse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace belmo::live::sse {
namespace {

struct CutCase {
  const char* name;
  std::string buffer;
  std::vector<std::string> blocks;
  std::string left;
};

TEST(SseCut, CutsOnlyCompleteLfLfBlocks) {
  const std::vector<CutCase> cases = {
      {"empty", "", {}, ""},
      {"one byte", "\n", {}, "\n"},
      {"no end yet", "event: put\ndata: 1\n", {}, "event: put\ndata: 1\n"},
      {"one block", "event: put\ndata: 1\n\n", {"event: put\ndata: 1"}, ""},
      {"two blocks and a partial one", "a\n\nb\n\nc", {"a", "b"}, "c"},
      {"empty block", "\n\nx\n\n", {"", "x"}, ""},
      {"CRLF CRLF is no block end", "data: 1\r\n\r\n", {}, "data: 1\r\n\r\n"},
      {"CRLF lines ended by LF LF", "data: 1\r\n\n", {"data: 1\r"}, ""},
      {"invalid UTF-8 replaced", std::string("d\xFF\n\n"), {"d\xEF\xBF\xBD"}, ""},
  };
  for (const CutCase& c : cases) {
    std::string buffer = c.buffer;
    EXPECT_EQ(take_complete_events(buffer), c.blocks) << c.name;
    EXPECT_EQ(buffer, c.left) << c.name;
  }
}

struct FieldCase {
  const char* name;
  std::string text;
  std::optional<std::string> event;
  std::optional<std::string> data;
};

TEST(SseFields, ReadsEventAndDataLines) {
  const std::vector<FieldCase> cases = {
      {"put with data", "event: put\ndata: {\"seq\":4}", "put", "{\"seq\":4}"},
      {"comment only", ": hola", std::nullopt, std::nullopt},
      {"comment among fields", ": ping\nevent: put\ndata: 1", "put", "1"},
      {"later data line wins", "event: put\ndata: 1\ndata: 2", "put", "2"},
      {"CR before LF dropped", "event: put\r\ndata: 7\r", "put", "7"},
      {"blanks trimmed", "  event :  put  \ndata:x", "put", "x"},
      {"value keeps later colons", "data: {\"a\":\"b:c\"}", std::nullopt, "{\"a\":\"b:c\"}"},
      {"line without colon ignored", "event\ndata: 1", std::nullopt, "1"},
      {"other fields ignored", "id: 9\nretry: 100\nevent: auth_revoked", "auth_revoked", std::nullopt},
      {"name is case-sensitive", "Event: put\ndata: 1", std::nullopt, "1"},
  };
  for (const FieldCase& c : cases) {
    const Block block = parse_block(c.text);
    EXPECT_EQ(block.event, c.event) << c.name;
    EXPECT_EQ(block.data, c.data) << c.name;
    EXPECT_EQ(block.text, c.text) << c.name;
  }
}

TEST(SseReaderTest, JoinsBlocksSplitAcrossChunks) {
  SseReader reader;
  const std::string stream = ": hola\n\nevent: put\ndata: {\"seq\":1}\n\nevent: put\ndata: {\"seq\":2}\n\n";
  // Every split point, including inside the "\n\n" pairs.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    reader.clear();
    std::vector<Block> got;
    for (std::string_view part : {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      auto blocks = reader.feed(part);
      ASSERT_TRUE(blocks.has_value());
      got.insert(got.end(), blocks->begin(), blocks->end());
    }
    ASSERT_EQ(got.size(), 3u) << "cut at " << cut;
    EXPECT_EQ(got[1].data, "{\"seq\":1}") << "cut at " << cut;
    EXPECT_EQ(got[2].data, "{\"seq\":2}") << "cut at " << cut;
    EXPECT_EQ(reader.pending(), 0u);
  }
}

TEST(SseReaderTest, MoreThanOneMebibyteWithoutBlockEndFails) {
  SseReader reader;
  const std::string filler(kMaxPendingBytes, 'x');
  // Exactly at the limit is still waited for.
  ASSERT_TRUE(reader.feed("data: ").has_value());
  auto at_limit = reader.feed(filler.substr(6));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(reader.pending(), kMaxPendingBytes);
  // One byte more fails and leaves nothing behind.
  auto over = reader.feed("y");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().pending, kMaxPendingBytes + 1);
  EXPECT_EQ(reader.pending(), 0u);
  // A big block that does end is fine.
  auto big = reader.feed("data: " + filler.substr(0, kMaxPendingBytes - 100) + "\n\n");
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->size(), 1u);
}

}  // namespace
}  // namespace belmo::live::sse
