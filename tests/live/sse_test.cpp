// The server-sent-events reader: block cutting (LF LF only, across chunk
// borders, one block at a time, blank lines in a row as one block, the
// 1 MiB limit) and the two fields the notice channel reads.
#include "live/sse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace belmo::live::sse {
namespace {

// Every block the reader hands out until it has none.
std::vector<std::string> take_all(SseReader& reader) {
  std::vector<std::string> texts;
  while (std::optional<Block> block = reader.next()) texts.push_back(block->text);
  return texts;
}

struct CutCase {
  const char* name;
  std::string buffer;
  std::vector<std::string> blocks;
  std::size_t left;  // bytes still waiting for a block end
};

TEST(SseCut, CutsOnlyCompleteLfLfBlocks) {
  const std::vector<CutCase> cases = {
      {"empty", "", {}, 0},
      {"one byte", "\n", {}, 1},
      {"no end yet", "event: put\ndata: 1\n", {}, 19},
      {"one block", "event: put\ndata: 1\n\n", {"event: put\ndata: 1"}, 0},
      {"two blocks and a partial one", "a\n\nb\n\nc", {"a", "b"}, 1},
      {"empty block", "\n\nx\n\n", {"", "x"}, 0},
      {"blank lines in a row are one empty block", "\n\n\n\n\n\nx\n\n", {"", "x"}, 0},
      {"between blocks too", "a\n\n\n\n\n\nb\n\n", {"a", "", "b"}, 0},
      {"an odd line feed starts the next block", "a\n\n\n\n\nb\n\n", {"a", "", "\nb"}, 0},
      {"a lone line feed after them waits", "a\n\n\n\n\n", {"a", ""}, 1},
      {"CRLF CRLF is no block end", "data: 1\r\n\r\n", {}, 11},
      {"CRLF lines ended by LF LF", "data: 1\r\n\n", {"data: 1\r"}, 0},
      {"invalid UTF-8 replaced", std::string("d\xFF\n\n"), {"d\xEF\xBF\xBD"}, 0},
  };
  for (const CutCase& c : cases) {
    SseReader reader;
    ASSERT_TRUE(reader.feed(c.buffer).has_value()) << c.name;
    EXPECT_EQ(take_all(reader), c.blocks) << c.name;
    EXPECT_EQ(reader.pending(), c.left) << c.name;
    // Byte by byte, the same blocks.
    SseReader slow;
    std::vector<std::string> blocks;
    for (const char byte : c.buffer) {
      ASSERT_TRUE(slow.feed(std::string_view(&byte, 1)).has_value()) << c.name;
      for (std::string& text : take_all(slow)) blocks.push_back(std::move(text));
    }
    // A run of blank lines cut by a chunk border may come out as more than
    // one empty block; the blocks that carry something are the same.
    std::erase_if(blocks, [](const std::string& text) { return text.empty(); });
    std::vector<std::string> carrying = c.blocks;
    std::erase_if(carrying, [](const std::string& text) { return text.empty(); });
    EXPECT_EQ(blocks, carrying) << c.name;
    EXPECT_EQ(slow.pending(), c.left) << c.name;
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
      ASSERT_TRUE(reader.feed(part).has_value());
      while (std::optional<Block> block = reader.next()) got.push_back(std::move(*block));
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
  ASSERT_TRUE(reader.feed("data: " + filler.substr(0, kMaxPendingBytes - 100) + "\n\n").has_value());
  EXPECT_EQ(take_all(reader).size(), 1u);
  // The blocks of a read that leaves too much waiting go with it.
  ASSERT_FALSE(reader.feed("event: put\ndata: 1\n\n" + filler + "z").has_value());
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_EQ(reader.pending(), 0u);
}

// A gibibyte of line feeds, and millions of tiny blocks, read as the notice
// channel reads its stream: 4 MiB at a time, each block taken in turn. The
// reader never holds more than a read and what waits for a block end, and a
// run of blank lines comes out as one empty block a read at most.
TEST(SseReaderTest, AGibibyteOfBlankLinesOrTinyBlocksHoldsNoMoreThanARead) {
  constexpr std::size_t kRead = std::size_t{4} << 20;
  struct Case {
    const char* name;
    std::string piece;
    std::size_t reads;
    std::size_t blocks;  // not empty
  };
  const Case cases[] = {
      {"line feeds", std::string(kRead, '\n'), 256, 0},
      {"blocks of one comment", [] {
         std::string text;
         while (text.size() + 4 <= kRead) text += ":x\n\n";
         return text;
       }(), 16, (kRead / 4) * 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SseReader reader;
    std::size_t held = 0;
    std::size_t taken = 0;
    std::size_t empty = 0;
    for (std::size_t read = 0; read < c.reads; ++read) {
      ASSERT_TRUE(reader.feed(c.piece).has_value());
      held = std::max(held, reader.pending());
      while (std::optional<Block> block = reader.next()) {
        if (block->text.empty()) {
          ++empty;
        } else {
          ++taken;
        }
      }
    }
    EXPECT_LE(held, kRead + kMaxPendingBytes);
    EXPECT_EQ(taken, c.blocks);
    EXPECT_LE(empty, c.blocks == 0 ? c.reads : 0);
  }
}

}  // namespace
}  // namespace belmo::live::sse
