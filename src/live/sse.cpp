#include "live/sse.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <utility>

namespace belmo::live::sse {
namespace {

constexpr std::string_view kBlockEnd = "\n\n";

// Past a run of empty blocks from `at`, within `end`: the pairs of line
// feeds that follow one another there, as the cut from left to right takes
// them.
std::size_t past_empty_blocks(std::string_view text, std::size_t at, std::size_t end) {
  while (at + 2 <= end && text[at] == '\n' && text[at + 1] == '\n') at += 2;
  return at;
}

}  // namespace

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

std::expected<void, SseReader::Overflow> SseReader::feed(std::string_view bytes) {
  // What was taken goes first, so the buffer holds what waits and the bytes.
  if (next_ > 0) {
    buffer_.erase(0, next_);
    end_ -= next_;
    scan_ -= next_;
    next_ = 0;
  }
  buffer_.append(bytes);
  // The last block end, found from left to right as the blocks are cut; a
  // run of blank lines is stepped over at once.
  const std::string_view text(buffer_);
  for (;;) {
    const std::size_t found = text.find(kBlockEnd, scan_);
    if (found == std::string_view::npos) {
      // A pair may still start at the last byte.
      if (!text.empty()) scan_ = std::max(scan_, text.size() - 1);
      break;
    }
    end_ = scan_ = past_empty_blocks(text, found + kBlockEnd.size(), text.size());
  }
  if (buffer_.size() - end_ > kMaxPendingBytes) {
    const Overflow overflow{buffer_.size() - end_};
    clear();
    buffer_.shrink_to_fit();
    return std::unexpected(overflow);
  }
  return {};
}

std::optional<Block> SseReader::next() {
  if (next_ >= end_) return std::nullopt;
  const std::string_view text(buffer_);
  const std::size_t found = text.find(kBlockEnd, next_);
  const std::string_view block = text.substr(next_, found - next_);
  next_ = found + kBlockEnd.size();
  if (block.empty()) next_ = past_empty_blocks(text, next_, end_);
  return parse_block(util::lossy_utf8(block));
}

void SseReader::clear() {
  buffer_.clear();
  next_ = end_ = scan_ = 0;
}

}  // namespace belmo::live::sse
