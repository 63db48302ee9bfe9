// Pieces shared by the json layer's own .cpp files (reader, writer, debug
// text). Not for use outside src/json.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::json::detail {

// Shortest round-trip forms of a float.
// Writer form: "5.0", "0.1", "1e30", "1.5e-7" (no '+', exponent only far from 1).
std::string float_json_text(double v);
// Error form: positional digits, always with a decimal point: "5.0", "1e30"
// shown as "1000000000000000000000000000000.0".
std::string float_message_text(double v);
// Debug form: positional for 1e-4 <= |v| < 1e16 (and zero), else "1e16", "1.5e-7".
std::string float_debug_text(double v);

// The decimal digits of an integer field of kind `k` at `p`, appended to
// `out` (the writer's and the console line's form are the same).
void append_integer_text(const KindOps& k, const void* p, std::string& out);

// Found parts of the invalid-type and invalid-value messages.
std::string found_float(double v);           // floating point `5.0`
std::string found_string(std::string_view);  // string "x"

bool valid_utf8(std::string_view text);

// Texts are scanned eight bytes at a time: nearly every byte of a till's
// text is plain ASCII, and a byte-by-byte loop spends most of a record's
// writing, reading and checking on them. Each answer is exact: the run ends
// at the first byte that is not of its kind (or at `n`).
namespace scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t word_at(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Some byte of `w` is zero; some byte is below `below` (at most 0x80).
inline std::uint64_t has_zero(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
inline std::uint64_t has_below(std::uint64_t w, std::uint64_t below) { return (w - kOnes * below) & ~w & kHighs; }
inline std::uint64_t has_byte(std::uint64_t w, std::uint64_t byte) { return has_zero(w ^ (kOnes * byte)); }

}  // namespace scan

// The bytes from `i` that a JSON string holds as they are (none below 0x20,
// no quote, no backslash): the index of the first one that is not.
inline std::size_t plain_json_run_end(const char* p, std::size_t i, std::size_t n) {
  while (i + 8 <= n) {
    const std::uint64_t w = scan::word_at(p + i);
    if ((scan::has_below(w, 0x20) | scan::has_byte(w, '"') | scan::has_byte(w, '\\')) != 0) break;
    i += 8;
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

// The ASCII bytes from `i`: the index of the first byte at or above 0x80.
inline std::size_t ascii_run_end(const char* p, std::size_t i, std::size_t n) {
  while (i + 8 <= n && (scan::word_at(p + i) & scan::kHighs) == 0) i += 8;
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// The visible ASCII bytes from `i` (0x20 to 0x7E) but for the quote and the
// backslash: those a debug text shows as they are.
inline std::size_t plain_debug_run_end(const char* p, std::size_t i, std::size_t n) {
  while (i + 8 <= n) {
    const std::uint64_t w = scan::word_at(p + i);
    if (((w & scan::kHighs) | scan::has_below(w, 0x20) | scan::has_byte(w, 0x7F) | scan::has_byte(w, '"') |
         scan::has_byte(w, '\\')) != 0) {
      break;
    }
    i += 8;
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

// The buffered form of a value: kept in text order, repeated keys included,
// so that untagged choices can try several readings on the same input.
struct Buffer {
  enum class Type : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;
  std::vector<std::string> keys;  // Object: keys[k] goes with items[k]
  std::vector<Buffer> items;      // Array elements, or Object member values
};

// The keys compared by this thread's MemberIndex finds (json::testing).
inline thread_local std::uint64_t t_key_comparisons = 0;

// Finds a member of an ordered object being read by its key, so that an
// object of n members is read in time proportional to n: each new key
// compared with every key before it would take n²/2 comparisons (160,000
// keys, some 13 billion). An object of a few members is scanned; past
// kScanned, the members' places are kept in a table by the hash of their
// keys (open addressing, at most half full, doubled as it fills). The
// members are pairs whose `first` is the key, in the order read; the index
// holds places, not keys, so it stays right when the list grows.
class MemberIndex {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // The place of the member whose key is `key`, or kNone.
  template <class Members>
  std::size_t find(const Members& members, std::string_view key) {
    if (slots_.empty()) {
      for (std::size_t at = 0; at < members.size(); ++at) {
        ++t_key_comparisons;
        if (members[at].first == key) return at;
      }
      return kNone;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(key) & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) return kNone;
      ++t_key_comparisons;
      if (members[slot - 1].first == key) return slot - 1;
    }
  }

  // Takes in the member just added at the end of `members`.
  template <class Members>
  void added(const Members& members) {
    const std::size_t count = members.size();
    if (count <= kScanned) return;
    assert(count < std::numeric_limits<std::uint32_t>::max());
    if (2 * count <= slots_.size()) {
      place(members, count - 1);
      return;
    }
    std::size_t size = 32;
    while (size < 2 * count) size *= 2;
    slots_.assign(size, 0);
    for (std::size_t at = 0; at < count; ++at) place(members, at);
  }

 private:
  static constexpr std::size_t kScanned = 8;

  template <class Members>
  void place(const Members& members, std::size_t at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = std::hash<std::string_view>{}(std::string_view(members[at].first)) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(at + 1);
  }

  std::vector<std::uint32_t> slots_;  // a member's place + 1; 0 for none
};

// Reads a buffered value, as the JSON value reader does (no positions).
std::optional<JsonError> read_buffer(const Buffer& buffer, const KindOps& ops, void* out);
void buffer_to_value(const Buffer& buffer, nlohmann::json& out);

// Reads the spread entry `f` of `record` (a record read from text) from
// `rest`, an object holding the members the record does not declare in text
// order; the members the entry declares are then taken out of `rest`.
std::optional<JsonError> read_spread(Buffer& rest, const FieldDesc& f, void* record);

}  // namespace belmo::json::detail
