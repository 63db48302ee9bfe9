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
// The blocks are handed out one at a time, however many a read of the
// stream brings: a read of 4 MiB of line feeds is two million empty blocks,
// and none of them is made before it is asked for. Empty blocks in a row
// (blank lines) come out as one, one a read at most: an empty block carries
// nothing, and a run of them is told from a single one only by its length.
//
// Pure code, no I/O and no shared state: any thread; a `SseReader` belongs
// to one thread at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::live::sse {

// The most bytes the reader holds while it waits for the end of a block.
inline constexpr std::size_t kMaxPendingBytes = std::size_t{1} << 20;

struct Block {
  std::string text;  // the whole block, without its closing blank line
  std::optional<std::string> event;
  std::optional<std::string> data;

  friend bool operator==(const Block&, const Block&) = default;
};

// The fields of one block's text.
Block parse_block(std::string text);

// The stream's bytes in, the complete blocks out, across chunk borders.
class SseReader {
 public:
  // Takes the stream's next bytes; what follows their last complete block
  // waits for the next ones. Fails (and holds nothing afterwards, the blocks
  // not yet taken included) once more than kMaxPendingBytes wait after the
  // last block end.
  struct Overflow {
    std::size_t pending = 0;
  };
  std::expected<void, Overflow> feed(std::string_view bytes);

  // The next complete block, in the order of the stream; none until more
  // bytes complete one.
  std::optional<Block> next();

  void clear();
  // The bytes held that no block taken has handed out yet.
  std::size_t pending() const { return buffer_.size() - next_; }

 private:
  std::string buffer_;
  std::size_t next_ = 0;  // where the next block to take starts
  std::size_t end_ = 0;   // just past the last block end found
  std::size_t scan_ = 0;  // where the search for a block end goes on
};

}  // namespace belmo::live::sse
