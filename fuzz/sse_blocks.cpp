// Fuzz target: the server-sent-events reader of the notice channel.
//
// The input is the stream's bytes; its first byte picks where the stream is
// cut into chunks (every n-th byte), as the network may cut it anywhere.
// Properties: the blocks read across chunk borders are exactly the blocks of
// the whole stream read at once, but for empty blocks (a run of them comes
// out as one a read at most), and what stays pending is the same; every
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

  const auto take_all = [](sse::SseReader& reader, std::vector<sse::Block>& into) {
    while (auto block = reader.next()) into.push_back(std::move(*block));
  };
  sse::SseReader whole;
  BELMO_FUZZ_CHECK(whole.feed(stream).has_value());
  std::vector<sse::Block> at_once;
  take_all(whole, at_once);

  sse::SseReader chunked;
  std::vector<sse::Block> pieces;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    BELMO_FUZZ_CHECK(chunked.feed(stream.substr(at, step)).has_value());
    take_all(chunked, pieces);
  }
  BELMO_FUZZ_CHECK(chunked.pending() == whole.pending());
  // Two empty blocks never follow one another in a single read.
  for (std::size_t k = 1; k < at_once.size(); ++k) {
    BELMO_FUZZ_CHECK(!at_once[k].text.empty() || !at_once[k - 1].text.empty());
  }
  const auto empty = [](const sse::Block& block) { return block.text.empty(); };
  std::erase_if(at_once, empty);
  std::erase_if(pieces, empty);
  BELMO_FUZZ_CHECK(pieces == at_once);

  for (const auto& block : pieces) {
    if (block.event) BELMO_FUZZ_CHECK(belmo::util::is_valid_utf8(*block.event));
    if (block.data) BELMO_FUZZ_CHECK(belmo::util::is_valid_utf8(*block.data));
  }
  return 0;
}
