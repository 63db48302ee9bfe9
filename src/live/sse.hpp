// The server-sent-events reader of the notice channel: cuts the bytes of the
// stream into event blocks and reads the two fields the channel uses.
//
// - A block is the text up to the next pair of consecutive line feeds
//   (bytes 0A 0A); only LF LF ends a block, a CR LF CR LF does not.
// - Inside a block, lines end at a line feed (a carriage return before it is
//   dropped); a line's name is what stands before its first ":" and its
//   value what follows, both trimmed of white space. "event" and "data" are
//   kept, a later line of the same name replacing an earlier one (data lines
//   are not joined); lines without ":" and every other field ("id", "retry",
//   comments, which have an empty name) are ignored.
// - Invalid UTF-8 in a block becomes U+FFFD; valid text is kept as it came.
//
// Pure code, no I/O and no shared state: any thread; a `SseReader` belongs
// to one thread at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::live::sse {

// The most bytes the reader holds while it waits for the end of a block.
inline constexpr std::size_t kMaxPendingBytes = std::size_t{1} << 20;

struct Block {
  std::string text;  // the whole block, without its closing blank line
  std::optional<std::string> event;
  std::optional<std::string> data;

  friend bool operator==(const Block&, const Block&) = default;
};

// Removes every complete block from the front of `buffer` and answers their
// texts in order; a buffer without LF LF is left as it is.
std::vector<std::string> take_complete_events(std::string& buffer);

// The fields of one block's text.
Block parse_block(std::string text);

// The stream's bytes in, the complete blocks out, across chunk borders.
class SseReader {
 public:
  // What follows the complete blocks of the chunk stays for the next one.
  // Fails (and holds nothing afterwards) once more than kMaxPendingBytes
  // wait without a block end.
  struct Overflow {
    std::size_t pending = 0;
  };
  std::expected<std::vector<Block>, Overflow> feed(std::string_view bytes);

  void clear() { buffer_.clear(); }
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

}  // namespace belmo::live::sse
