// Fuzz target: the server-sent-events reader of the notice channel.
//
// The input is the stream's bytes; its first byte picks where the stream is
// cut into chunks (every n-th byte), as the network may cut it anywhere.
// Properties: the blocks read across chunk borders are exactly the blocks of
// the whole stream read at once, and what stays pending is the same; every
// block's fields are valid UTF-8.
#include "fuzz_check.hpp"

#include "live/sse.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace belmo::live;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{data[0]} % 17 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  sse::SseReader whole;
  auto at_once = whole.feed(stream);
  BELMO_FUZZ_CHECK(at_once.has_value());

  sse::SseReader chunked;
  std::vector<sse::Block> pieces;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    auto blocks = chunked.feed(stream.substr(at, step));
    BELMO_FUZZ_CHECK(blocks.has_value());
    pieces.insert(pieces.end(), blocks->begin(), blocks->end());
  }
  BELMO_FUZZ_CHECK(pieces == *at_once);
  BELMO_FUZZ_CHECK(chunked.pending() == whole.pending());

  for (const auto& block : pieces) {
    if (block.event) BELMO_FUZZ_CHECK(belmo::util::is_valid_utf8(*block.event));
    if (block.data) BELMO_FUZZ_CHECK(belmo::util::is_valid_utf8(*block.data));
  }

  std::string buffer(stream);
  const auto texts = sse::take_complete_events(buffer);
  BELMO_FUZZ_CHECK(texts.size() == at_once->size());
  for (const auto& text : texts) (void)sse::parse_block(text);
  return 0;
}
