#include "live/sse.hpp"

#include "util/text.hpp"

#include <utility>

namespace belmo::live::sse {
namespace {

constexpr std::string_view kBlockEnd = "\n\n";


}  // namespace

std::vector<std::string> take_complete_events(std::string& buffer) {
  std::vector<std::string> blocks;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = buffer.find(kBlockEnd, start);
    if (end == std::string::npos) break;
    blocks.push_back(util::lossy_utf8(std::string_view(buffer).substr(start, end - start)));
    start = end + kBlockEnd.size();
  }
  if (start > 0) buffer.erase(0, start);
  return blocks;
}

Block parse_block(std::string text) {
  Block block;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = util::trim_white_space(line.substr(0, colon));
    if (name == "event") {
      block.event = util::trim_white_space(line.substr(colon + 1));
    } else if (name == "data") {
      block.data = util::trim_white_space(line.substr(colon + 1));
    }
  }
  block.text = std::move(text);
  return block;
}

std::expected<std::vector<Block>, SseReader::Overflow> SseReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<Block> blocks;
  for (std::string& text : take_complete_events(buffer_)) blocks.push_back(parse_block(std::move(text)));
  if (buffer_.size() > kMaxPendingBytes) {
    const Overflow overflow{buffer_.size()};
    buffer_.clear();
    buffer_.shrink_to_fit();
    return std::unexpected(overflow);
  }
  return blocks;
}

}  // namespace belmo::live::sse
