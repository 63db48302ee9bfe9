// Parsing and walking JSON of outside origin (reply bodies, input lines,
// stored or relayed texts) with nlohmann's values, never deeper than the
// strict reader goes: at most `kMaxNesting` arrays and objects open at once,
// the outermost one included. A value nested deeper is never built, so that
// no copy, writer, comparison or walk of it can recurse past that depth.
//
// Nor larger than the reader is let build: a text of a few bytes a value
// ("[{},{},...]" spells a value every three bytes) becomes values that hold
// tens of times its size, since every string, array and object of nlohmann's
// is a heap block of its own and every member a node of a map. So a text read
// under a `ValueBudget` (a reply's body, a notice of the live channel) is
// counted as it is built, by the one table below, and the read that would
// pass the budget stops where it is, builds nothing more and fails: its value
// is discarded, as for a text that is not JSON, and the budget says it was
// passed. Both readers (this one and the strict reader of read.hpp) count by
// the same table.
//
// Pure functions, any thread; a budget belongs to one read at a time.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace belmo::json {

// The one nesting limit of JSON read from outside; the 128th array or object
// opened inside 127 open ones fails with "recursion limit exceeded".
inline constexpr int kMaxNesting = 127;

// What the values read from one text may hold, in bytes of memory as the
// table below counts them. Unbounded by default.
class ValueBudget {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit ValueBudget(std::size_t bytes = kUnbounded) : limit_(bytes), left_(bytes) {}

  // Takes `bytes` for a value about to be built; false when that would pass
  // the budget, which is then passed for good and takes nothing more.
  bool take(std::size_t bytes) {
    if (passed_ || bytes > left_) {
      passed_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  bool passed() const { return passed_; }
  std::size_t limit() const { return limit_; }
  // What the read took so far.
  std::size_t held() const { return limit_ - left_; }

 private:
  std::size_t limit_;
  std::size_t left_;
  bool passed_ = false;
};

// What each value the readers build holds: what this standard library and
// nlohmann's containers take from the heap for it, malloc's header and
// rounding included, and the room to grow of a list or a string (which
// double as they are read) counted as much again as what they hold. Never
// less than what is really taken (bounded.cpp holds the sizes to the
// library's); a reply's budget is a multiple of its size limit counted in
// these bytes.
namespace held {

// A block of `n` bytes from malloc.
constexpr std::size_t block(std::size_t n) {
  const std::size_t rounded = (n + 8 + 15) & ~std::size_t{15};
  return rounded < 32 ? 32 : rounded;
}
// What a std::string of `length` bytes takes beyond its own object: nothing
// while it fits inside the object.
constexpr std::size_t text(std::size_t length) { return length < 16 ? 0 : block(2 * length + 1); }

// nlohmann's values: a string, an array and an object are each a heap
// object of their own; an item of an array is a 16-byte value in it; a
// member of a sorted object is a node of a std::map holding its key and its
// value; a member of an ordered object waits as a 48-byte pair in a list of
// its own while the object is read, with its place in the index of the keys
// read, and then moves into the object, which holds as many pairs.
constexpr std::size_t free_string(std::size_t length) { return block(32) + text(length); }
inline constexpr std::size_t kFreeArray = block(24);
inline constexpr std::size_t kFreeObject = block(48);
inline constexpr std::size_t kOrderedObject = block(24);
inline constexpr std::size_t kFreeItem = 2 * 16;
constexpr std::size_t free_member(std::size_t key) { return block(32 + 32 + 16) + text(key); }
constexpr std::size_t ordered_member(std::size_t key) { return 3 * 48 + 2 * 8 + text(key); }

// The most a free value read from a text can hold for each byte of the
// text: an array nested in an array, two bytes that hold an array and its
// item (40 a byte), is the most; nothing else comes near. A text too short
// for this many times its length to matter needs no reading to be sized.
inline constexpr std::size_t kMostPerByte = 64;

// Declared records: an element of a list of `element_size` bytes, and an
// entry of a map from text, a node holding its key and its value.
constexpr std::size_t list_item(std::size_t element_size) { return 2 * element_size; }
constexpr std::size_t map_entry(std::size_t key, std::size_t element_size) {
  return block(32 + 32 + element_size) + text(key);
}

}  // namespace held

// The value of a complete JSON text as nlohmann's own parser reads it (a key
// given twice keeps its last value), or a discarded value when the text is
// not JSON (anything but white space after the value, a NUL byte included)
// or nests deeper than the limit. With a budget, also a discarded
// value once the value would pass it (`budget.passed()`).
nlohmann::json parse_bounded(std::string_view text);
nlohmann::ordered_json parse_ordered_bounded(std::string_view text);
nlohmann::json parse_bounded(std::string_view text, ValueBudget& budget);
nlohmann::ordered_json parse_ordered_bounded(std::string_view text, ValueBudget& budget);

// Reads `text` as `parse_bounded` does and builds nothing: whether it is JSON
// within the nesting limit whose value stays within `budget`, into which
// what that value would hold is counted (`budget.held()` with an unbounded
// budget: the value's size by the table). Holds no more memory however long
// the text.
bool check_bounded(std::string_view text, ValueBudget& budget);

// The same for a text whose shallow members matter even when one of them
// nests too deep (an input line: its id, command and other arguments): an
// array or object that would open past the limit is checked for its syntax
// but not built, and stands as a discarded value in its place, which the
// value reader refuses with "recursion limit exceeded". A text that is not
// JSON is one discarded value.
nlohmann::json parse_pruned(std::string_view text);
nlohmann::ordered_json parse_ordered_pruned(std::string_view text);
// The value parse_pruned gives, read by the strict reader of read.hpp where
// that builds the same: it copies a string's bytes in runs where the
// general parser adds them one at a time, so an input line costs about half.
// The two take the same texts as JSON and build the same values, -0 aside;
// a text the strict reader refuses (one nested past the limit above all, or
// no JSON) or one that holds -0 is read by parse_pruned.
nlohmann::json parse_pruned_line(std::string_view text);

// Whether the number that starts at `at` (a '-' outside any string) is a
// minus zero: "-0" not followed by a fraction or an exponent. The strict
// reader holds it as an unsigned number and the pruning parser as a signed
// one, so a text that holds one is read by the pruning parser alone.
inline bool minus_zero_at(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != '-' || text[at + 1] != '0') return false;
  const std::size_t after = at + 2;
  return after == text.size() || (text[after] != '.' && text[after] != 'e' && text[after] != 'E');
}

// Whether the value holds no discarded value and opens at most `limit`
// arrays and objects at once. Walks without recursion.
bool within_nesting(const nlohmann::json& value, int limit = kMaxNesting);
bool within_nesting(const nlohmann::ordered_json& value, int limit = kMaxNesting);

namespace testing {
// The keys this thread's readers compared while they built ordered objects
// (finding a key given twice): a count that grows in proportion to the
// members read, however many one object holds.
std::uint64_t key_comparisons();
}  // namespace testing

}  // namespace belmo::json
