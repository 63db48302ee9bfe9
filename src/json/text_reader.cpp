// The strict one-pass reader of JSON text. Positions follow one rule: an
// error raised at a byte that was only looked at counts that byte as
// consumed; an error raised after consuming a value or token points just
// past it. Lines count from 1, columns count bytes on the line.
#include "json/bounded.hpp"
#include "json/dispose.hpp"
#include "json/internal.hpp"
#include "json/read.hpp"
#include "util/url.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>
#include <type_traits>

namespace belmo::json {
namespace detail {
namespace {

// One more than the arrays and objects that may be open at once.
constexpr int kNestingAllowance = kMaxNesting + 1;

// `type` names the one member that holds the value. Reader::number uses I64 for negative integers
// only, so a non-negative integer is U64 whatever field it is meant for; integers beyond 64 bits
// become F64.
struct Number {
  enum class Type : std::uint8_t { U64, I64, F64 } type = Type::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string found_number(const Number& n) {
  switch (n.type) {
    case Number::Type::U64: return fmt::format("integer `{}`", n.u);
    case Number::Type::I64: return fmt::format("integer `{}`", n.i);
    case Number::Type::F64: break;
  }
  return found_float(n.f);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes a code point that is not a surrogate; escape joins pairs before calling. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// For integers only; F64 must be turned away before. An I64 number is below zero, so no unsigned
// type takes it, and a signed type needs only its lower bound checked: for int8_t, 127 and -128
// fit, 128 and -129 do not.
template <class T>
bool fits(const Number& n) {
  if (n.type == Number::Type::U64) return n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if constexpr (std::is_unsigned_v<T>) return false;
  else return n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
}

// Call only after fits<T> has said yes; the cast would otherwise change the value without notice.
template <class T>
void store(const Number& n, void* out) {
  *static_cast<T*>(out) = n.type == Number::Type::U64 ? static_cast<T>(n.u) : static_cast<T>(n.i);
}

// The node type for a value that must be well formed but is not kept: its builders do nothing and
// its costs are zero.
struct Skip {};

// One cursor, i_, moves forward through the text and never back. read fills declared types as
// their KindOps direct, any builds free values, and both rest on the same token methods. A failure
// sets `error` and is passed up at once; i_ and depth_ are then left as they stand, so a reader
// that has failed cannot be used again.
class Reader {
 public:
  // Keeps a pointer into `text`, which must outlive the reader. A null budget means nothing is
  // counted.
  Reader(std::string_view text, ValueBudget* budget) : p_(text.data()), n_(text.size()), budget_(budget) {}

  // Set by fail and fail_peek, whose false result the callers pass up; a later failure would
  // overwrite it, so nothing may go on reading after one.
  std::optional<JsonError> error;

  bool read(const KindOps& k, void* out);

  // Call once the value has been read: whitespace may follow it, any other byte is an error.
  bool finish() {
    if (peek() != -1) return fail_peek("trailing characters");
    return true;
  }

  // The node type picks the set_, begin_, add_ and cost overloads below, so one grammar serves
  // sorted values, ordered values, buffers and skipped values.
  template <class Node>
  bool any(Node& out);

 private:
  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = kNestingAllowance;
  ValueBudget* budget_;  // none: what is built is not counted
  std::string scratch_;

  // Counts what the next value built holds into the budget (bounded.hpp);
  // false, with the error, when it would pass it: nothing more is built.
  bool take(std::size_t bytes) {
    if (budget_ == nullptr || budget_->take(bytes)) return true;
    return fail(fmt::format("the values read pass {} bytes", budget_->limit()));
  }

  JsonError at(std::size_t idx, std::string message) const {
    std::size_t start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < idx; ++k) {
      if (p_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    return JsonError{std::move(message), line, idx - start};
  }
  // Error after what was consumed.
  bool fail(std::string message) {
    error = at(i_, std::move(message));
    return false;
  }
  // Error at the byte looked at, counted as consumed.
  bool fail_peek(std::string message) {
    // At the end of the text there is no byte to count, so the position stops at n_. In {"a":x}
    // the x has index 5 and the error says column 6.
    error = at(std::min(i_ + 1, n_), std::move(message));
    return false;
  }

  // Skips whitespace but leaves the byte it returns unconsumed, so calling it twice gives the same
  // answer.
  int peek() {
    while (i_ < n_) {
      const char c = p_[i_];
      // The unsigned cast keeps a 0xFF byte from turning into -1, which stands for the end of the
      // text.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }

  // Call with i_ on the opening bracket, which it consumes. The count starts one above the limit:
  // if three may be open it starts at 4, three openings bring it to 1 and the fourth reaches 0 and
  // fails.
  bool enter() {
    if (--depth_ == 0) return fail_peek("recursion limit exceeded");
    ++i_;
    return true;
  }
  // Pairs with enter on the paths that succeed; after a failure the count no longer matters.
  void leave() { ++depth_; }

  // Takes the rest of a literal whose first letter the caller has consumed. The mismatching byte
  // is consumed too, so the error points just past it.
  bool ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ == n_) return fail("EOF while parsing a value");
      if (p_[i_++] != expected) return fail("expected ident");
    }
    return true;
  }

  bool number(Number& out);
  bool string(std::string& out);
  bool escape(std::string& out);
  bool hex4(std::uint32_t& out);
  bool invalid_type(std::string_view expected);

  // Returns 1 when an element is to be read, 0 at the closing bracket, which is left for end_seq,
  // and -1 when it has failed. `first` starts true and is cleared here.
  int next_element(bool& first);
  bool end_seq();
  // Returns 1 with `key` filled, 0 at the closing brace, which the caller must step over itself,
  // and -1 when it has failed.
  int next_key(bool& first, std::string& key);
  bool colon();

  bool integer(const KindOps& k, void* out);
  bool record(const RecordDesc& d, void* out);
  bool enumeration(const KindOps& k, void* out);
  bool variant(const KindOps& k, const std::string& name, void* out);
  bool field(const FieldDesc& f, void* record);

  // Free-value builders.
  static void set_null(nlohmann::json& v) { v = nullptr; }
  // The Buffer builders set only the type and the member that goes with it, so they rely on being
  // given a fresh node.
  static void set_null(Buffer& v) { v.type = Buffer::Type::Null; }
  static void set_null(Skip&) {}
  static void set_bool(nlohmann::json& v, bool b) { v = b; }
  static void set_bool(Buffer& v, bool b) {
    v.type = Buffer::Type::Bool;
    v.boolean = b;
  }
  static void set_bool(Skip&, bool) {}
  static void set_number(nlohmann::json& v, const Number& n) {
    switch (n.type) {
      case Number::Type::U64: v = n.u; break;
      case Number::Type::I64: v = n.i; break;
      case Number::Type::F64: v = n.f; break;
    }
  }
  static void set_number(Buffer& v, const Number& n) {
    v.type = n.type == Number::Type::U64 ? Buffer::Type::U64
             : n.type == Number::Type::I64 ? Buffer::Type::I64
                                           : Buffer::Type::F64;
    v.u = n.u;
    v.i = n.i;
    v.f = n.f;
  }
  static void set_number(Skip&, const Number&) {}
  static void set_string(nlohmann::json& v, std::string&& s) { v = std::move(s); }
  static void set_string(Buffer& v, std::string&& s) {
    v.type = Buffer::Type::String;
    v.text = std::move(s);
  }
  static void set_string(Skip&, std::string&&) {}
  static void begin_array(nlohmann::json& v) { v = nlohmann::json::array(); }
  static void begin_array(Buffer& v) { v.type = Buffer::Type::Array; }
  static void begin_array(Skip&) {}
  // The reference stays good while the item is read, because its parent gains no other item until
  // that read returns.
  static nlohmann::json& add_item(nlohmann::json& v) { return v.emplace_back(); }
  static Buffer& add_item(Buffer& v) { return v.items.emplace_back(); }
  // Items and members of a skipped container all go to the same empty node, so nothing grows with
  // the input.
  static Skip& add_item(Skip& v) { return v; }
  static void begin_object(nlohmann::json& v) { v = nlohmann::json::object(); }
  static void begin_object(Buffer& v) { v.type = Buffer::Type::Object; }
  static void begin_object(Skip&) {}
  static nlohmann::json& add_member(nlohmann::json& v, std::string&& key) {
    nlohmann::json& slot = v[std::move(key)];
    slot = nullptr;  // a repeated key keeps its last value
    return slot;
  }
  static Buffer& add_member(Buffer& v, std::string&& key) {
    // Both lists grow together, which keeps keys[k] paired with items[k]. A repeated key is added
    // again, not merged.
    v.keys.push_back(std::move(key));
    return v.items.emplace_back();
  }
  static Skip& add_member(Skip& v, std::string&&) { return v; }
  // What building each kind of node holds (bounded.hpp's table); nothing
  // for a value skipped. A buffered value's items and keys sit in its lists.
  static std::size_t string_cost(const nlohmann::json&, std::size_t n) { return held::free_string(n); }
  static std::size_t string_cost(const nlohmann::ordered_json&, std::size_t n) { return held::free_string(n); }
  static std::size_t string_cost(const Buffer&, std::size_t n) { return held::text(n); }
  static std::size_t string_cost(const Skip&, std::size_t) { return 0; }
  static std::size_t array_cost(const nlohmann::json&) { return held::kFreeArray; }
  static std::size_t array_cost(const nlohmann::ordered_json&) { return held::kFreeArray; }
  static std::size_t array_cost(const Buffer&) { return 0; }
  static std::size_t array_cost(const Skip&) { return 0; }
  static std::size_t item_cost(const nlohmann::json&) { return held::kFreeItem; }
  static std::size_t item_cost(const nlohmann::ordered_json&) { return held::kFreeItem; }
  static std::size_t item_cost(const Buffer&) { return held::list_item(sizeof(Buffer)); }
  static std::size_t item_cost(const Skip&) { return 0; }
  static std::size_t object_cost(const nlohmann::json&) { return held::kFreeObject; }
  static std::size_t object_cost(const nlohmann::ordered_json&) { return held::kOrderedObject; }
  static std::size_t object_cost(const Buffer&) { return 0; }
  static std::size_t object_cost(const Skip&) { return 0; }
  static std::size_t member_cost(const nlohmann::json&, std::size_t key) { return held::free_member(key); }
  static std::size_t member_cost(const nlohmann::ordered_json&, std::size_t key) { return held::ordered_member(key); }
  // A buffered member takes up a slot in `items`, a slot in `keys` and the characters of its key.
  static std::size_t member_cost(const Buffer&, std::size_t key) {
    return held::list_item(sizeof(Buffer)) + held::list_item(sizeof(std::string)) + held::text(key);
  }
  static std::size_t member_cost(const Skip&, std::size_t) { return 0; }

  // The ordered value: members in the order of the text; a repeated key
  // keeps its first place and its last value.
  static void set_null(nlohmann::ordered_json& v) { v = nullptr; }
  static void set_bool(nlohmann::ordered_json& v, bool b) { v = b; }
  static void set_number(nlohmann::ordered_json& v, const Number& n) {
    switch (n.type) {
      case Number::Type::U64: v = n.u; break;
      case Number::Type::I64: v = n.i; break;
      case Number::Type::F64: v = n.f; break;
    }
  }
  static void set_string(nlohmann::ordered_json& v, std::string&& s) { v = std::move(s); }
  static void begin_array(nlohmann::ordered_json& v) { v = nlohmann::ordered_json::array(); }
  static nlohmann::ordered_json& add_item(nlohmann::ordered_json& v) { return v.emplace_back(); }
  static void begin_object(nlohmann::ordered_json& v) { v = nlohmann::ordered_json::object(); }
  static nlohmann::ordered_json& add_member(nlohmann::ordered_json& v, std::string&& key) {
    nlohmann::ordered_json& slot = v[std::move(key)];
    slot = nullptr;
    return slot;
  }
};

// Call with i_ on a minus sign or a digit. The text is first checked against the JSON grammar,
// which is stricter than from_chars, then converted as an integer if it has neither fraction nor
// exponent, and otherwise, or when it passes 64 bits, as a float.
bool Reader::number(Number& out) {
  const std::size_t begin = i_;
  bool negative = false;
  if (p_[i_] == '-') {
    negative = true;
    ++i_;
  }
  if (i_ == n_) return fail("EOF while parsing a value");
  const char first = p_[i_++];
  if (first == '0') {
    // A zero may not be followed by another digit: 01 fails at the 1, while 0, 0.5 and 0e1 go on.
    if (i_ < n_ && is_digit(p_[i_])) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  } else {
    return fail("invalid number");
  }
  const std::size_t int_end = i_;
  bool is_float = false;
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    const std::size_t digits = i_;
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    // A point needs a digit after it: "1." at the end of the text reports the end of input, "1.x"
    // an invalid number.
    if (i_ == digits) return fail_peek(i_ == n_ ? "EOF while parsing a value" : "invalid number");
    is_float = true;
  }
  std::size_t exp_begin = 0;
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    // Marks the place after the e, sign included, for the range check below; 0 means there is no
    // exponent, which cannot clash since a digit comes before any e.
    exp_begin = i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ == n_) return fail("EOF while parsing a value");
    if (!is_digit(p_[i_++])) return fail("invalid number");
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    is_float = true;
  }
  const char* b = p_ + begin;
  const char* e = p_ + i_;
  if (!is_float) {
    // The sign is left out so that the magnitude can use the full unsigned range.
    const char* digits = p_ + begin + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(digits, p_ + int_end, magnitude);
    if (r.ec == std::errc()) {
      // -0 without a fraction becomes the unsigned 0, so unsigned fields accept it.
      if (!negative || magnitude == 0) {
        out.type = Number::Type::U64;
        out.u = magnitude;
        return true;
      }
      // The magnitude 2^63 is allowed because it belongs to the smallest int64_t. Subtracting from
      // 0 in unsigned arithmetic wraps with no signed overflow, and the cast then gives the
      // negative value.
      if (magnitude <= (std::uint64_t{1} << 63)) {
        out.type = Number::Type::I64;
        out.i = static_cast<std::int64_t>(0 - magnitude);
        return true;
      }
    }
    // Beyond the 64-bit ranges: held as a float.
  }
  double v = 0;
  // Reads from `b`, minus sign included. An out-of-range result leaves v as it was, so the error
  // code has to be tested and not just the value.
  auto r = std::from_chars(b, e, v);
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(v)) {
    // Tell overflow from underflow by the decimal exponent of the first
    // significant digit.
    long long point = 0;
    bool seen_point = false;
    bool significant = false;
    for (const char* q = b + (negative ? 1 : 0); q < e && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        seen_point = true;
        continue;
      }
      if (!significant && *q != '0') significant = true;
      // `point` ends up such that the value is 0.DIGITS x 10^point: 123.4 gives 3, 0.001 gives -2.
      if (significant && !seen_point) ++point;
      if (!significant && seen_point) --point;
    }
    long long exponent = 0;
    if (exp_begin != 0) {
      const char* q = p_ + exp_begin;
      bool exp_negative = false;
      if (*q == '+' || *q == '-') exp_negative = *q++ == '-';
      // The cap keeps an exponent of any length from overflowing; a billion is already far outside
      // the range of a double.
      for (; q < e; ++q) exponent = std::min<long long>(exponent * 10 + (*q - '0'), 1'000'000'000);
      if (exp_negative) exponent = -exponent;
    }
    // 1e400 has point 1 and exponent 400, and the sum 401 means too large. 1e-400 sums to -399, so
    // it is too small and becomes zero with its sign kept.
    if (significant && point + exponent > 0) return fail("number out of range");
    v = negative ? -0.0 : 0.0;
  }
  out.type = Number::Type::F64;
  out.f = v;
  return true;
}

bool Reader::hex4(std::uint32_t& out) {
  // A cut-off escape moves to the end of the text first, so that the error points there.
  if (n_ < i_ + 4) {
    i_ = n_;
    return fail("EOF while parsing a string");
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = util::hex_digit_value(p_[i_++]);
    if (h < 0) return fail("invalid escape");
    // Each digit shifts in four bits: 20AC builds 0x2, 0x20, 0x20A, 0x20AC.
    out = (out << 4) | static_cast<std::uint32_t>(h);
  }
  return true;
}

// Call just after the backslash. Appends the decoded character as UTF-8 and leaves i_ past the
// whole escape, the second half of a surrogate pair included.
bool Reader::escape(std::string& out) {
  if (i_ == n_) return fail("EOF while parsing a string");
  switch (p_[i_++]) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail("invalid escape");
  }
  std::uint32_t cp = 0;
  if (!hex4(cp)) return false;
  // The second half of a pair is consumed below together with its first half, so meeting one here
  // means it stands alone.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (i_ == n_) return fail("EOF while parsing a string");
      if (p_[i_++] != expected) return fail("unexpected end of hex escape");
    }
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return true;
}

// After the opening quote.
bool Reader::string(std::string& out) {
  // Nearly every text is plain ASCII up to its closing quote (an id, a time,
  // a key): taken in one copy, with no UTF-8 to check. Any other text is
  // read from its start below.
  std::size_t end = i_;
  // A word that holds a byte to stop at is left to the byte loop below, which finds which one it
  // is. Bytes from 0x80 up stop the scan because they need the UTF-8 check.
  while (end + 8 <= n_) {
    const std::uint64_t w = scan::word_at(p_ + end);
    if (((w & scan::kHighs) | scan::has_below(w, 0x20) | scan::has_byte(w, '"') | scan::has_byte(w, '\\')) != 0) break;
    end += 8;
  }
  while (end < n_) {
    const auto c = static_cast<unsigned char>(p_[end]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++end;
  }
  // i_ moves only here, so when the scan stops at anything but the quote the slower loop still
  // starts from the first byte.
  if (end < n_ && p_[end] == '"') {
    out.assign(p_ + i_, end - i_);
    i_ = end + 1;
    return true;
  }
  // Callers reuse the same string for key after key, so what it held must go before anything is
  // appended.
  out.clear();
  for (;;) {
    if (i_ == n_) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(p_[i_]);
    if (c == '"') {
      ++i_;
      // Checked once over the whole decoded text, so a bad byte is reported just past the closing
      // quote, and a bad escape or control character later in the string is reported before it.
      if (!valid_utf8(out)) return fail("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (!escape(out)) return false;
      continue;
    }
    if (c < 0x20) {
      ++i_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    const std::size_t run = i_;
    // The byte at i_ is no quote, backslash or control character, so the run holds at least one
    // byte and the loop always moves on.
    i_ = plain_json_run_end(p_, i_, n_);
    out.append(p_ + run, i_ - run);
  }
}

// At a byte that is not whitespace: names what is there, consuming a scalar.
bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      ++i_;
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++i_;
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++i_;
      std::string s;
      if (!string(s)) return false;
      found = found_string(s);
      break;
    }
    // Arrays and objects are named without being read, so the error points just before the
    // bracket.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      const int c = peek();
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!number(n)) return false;
        found = found_number(n);
        break;
      }
      return fail_peek("expected value");
    }
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// An error comes out as -1, because fail_peek returns false. On the first call a comma is not
// looked for: in [,1] the value reader meets it and reports that it expected a value.
int Reader::next_element(bool& first) {
  const int c = peek();
  if (c == -1) return fail_peek("EOF while parsing a list") ? 0 : -1;
  if (c == ']') return 0;
  if (first) {
    first = false;
    return 1;
  }
  if (c != ',') return fail_peek("expected `,` or `]`") ? 0 : -1;
  ++i_;
  const int d = peek();
  // Looking past the comma here tells [1,] from a missing value, which the value reader could not
  // do.
  if (d == ']') return fail_peek("trailing comma") ? 0 : -1;
  if (d == -1) return fail_peek("EOF while parsing a value") ? 0 : -1;
  return 1;
}

// Consumes the closing bracket. After next_element returned 0 it is there; after a record's array
// form the fields may have run out first, and a further element is then reported as trailing
// characters.
bool Reader::end_seq() {
  const int c = peek();
  if (c == ']') {
    ++i_;
    return true;
  }
  if (c == ',') {
    ++i_;
    return fail_peek(peek() == ']' ? "trailing comma" : "trailing characters");
  }
  if (c == -1) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

// Handles the comma between members as well as the key. A comma before the first member is not
// taken as a separator and ends in the message that the key must be a string.
int Reader::next_key(bool& first, std::string& key) {
  int c = peek();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    ++i_;
    c = peek();
  } else if (c == -1) {
    return fail_peek("EOF while parsing an object") ? 0 : -1;
  } else if (first) {
    first = false;
  } else {
    return fail_peek("expected `,` or `}`") ? 0 : -1;
  }
  if (c == '"') {
    ++i_;
    // The key is decoded into the caller's string, which may have been moved from: string assigns
    // or clears it first.
    return string(key) ? 1 : -1;
  }
  if (c == '}') return fail_peek("trailing comma") ? 0 : -1;
  if (c == -1) return fail_peek("EOF while parsing a value") ? 0 : -1;
  return fail_peek("key must be a string") ? 0 : -1;
}

bool Reader::colon() {
  const int c = peek();
  if (c == ':') {
    ++i_;
    return true;
  }
  return fail_peek(c == -1 ? "EOF while parsing an object" : "expected `:`");
}

template <class Node>
bool Reader::any(Node& out) {
  const int c = peek();
  switch (c) {
    case -1: return fail_peek("EOF while parsing a value");
    case 'n':
      ++i_;
      if (!ident("ull")) return false;
      set_null(out);
      return true;
    case 't':
      ++i_;
      if (!ident("rue")) return false;
      set_bool(out, true);
      return true;
    case 'f':
      ++i_;
      if (!ident("alse")) return false;
      set_bool(out, false);
      return true;
    case '"': {
      ++i_;
      std::string s;
      // The size is known only after the escapes are decoded, so the text is counted between
      // reading it and storing it.
      if (!string(s) || !take(string_cost(out, s.size()))) return false;
      set_string(out, std::move(s));
      return true;
    }
    case '[': {
      if (!enter() || !take(array_cost(out))) return false;
      begin_array(out);
      bool first = true;
      for (;;) {
        const int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        // The item is counted before it is added, so one that would pass the budget is never
        // built.
        if (!take(item_cost(out)) || !any(add_item(out))) return false;
      }
      if (!end_seq()) return false;
      leave();
      return true;
    }
    case '{': {
      if (!enter() || !take(object_cost(out))) return false;
      begin_object(out);
      bool first = true;
      std::string key;
      if constexpr (std::is_same_v<Node, nlohmann::ordered_json>) {
        // The members wait in a list of their own and move into the object
        // at once, into room reserved for them: an ordered object that grows
        // member by member copies the members it holds each time it moves
        // them (their keys are const), and copies freed when memory runs out
        // mid-way end the process. What waits is freed without allocating.
        // A key is looked for among those read through their index.
        std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
        MemberIndex index;
        // Declared after `members`, so it runs first on every exit, failing returns and exceptions
        // included. After the final move the values left behind are null and there is nothing to
        // free.
        struct FreeMembers {
          std::vector<std::pair<std::string, nlohmann::ordered_json>>& members;
          ~FreeMembers() {
            for (auto& member : members) dispose(member.second);
          }
        } free_members{members};
        for (;;) {
          const int r = next_key(first, key);
          if (r < 0) return false;
          if (r == 0) break;
          if (!colon()) return false;
          // A repeated key keeps its first place and its last value.
          nlohmann::ordered_json* slot = nullptr;
          // The lookup comes before the key is moved into the list, and the index learns of a
          // member only once it is there.
          if (const std::size_t at = index.find(members, key); at != MemberIndex::kNone) {
            slot = &members[at].second;
            // The earlier value is emptied before the new one is read over it. The member already
            // has its place, so only what the new value holds is counted.
            dispose(*slot);
          } else {
            if (!take(member_cost(out, key.size()))) return false;
            // The pointer stays good during the nested read, because deeper objects use lists of
            // their own and this one grows only on the next round.
            slot = &members.emplace_back(std::move(key), nullptr).second;
            index.added(members);
          }
          if (!any(*slot)) return false;
        }
        ++i_;
        leave();
        auto& object = out.template get_ref<nlohmann::ordered_json::object_t&>();
        object.reserve(members.size());
        for (auto& [name, member] : members) object.emplace_back(std::move(name), std::move(member));
        return true;
      }
      // Reached by sorted values, buffers and skipped values; the ordered branch has returned by
      // now.
      for (;;) {
        const int r = next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        if (!colon() || !take(member_cost(out, key.size()))) return false;
        // add_member may take the key's storage; next_key fills the string anew before it is used
        // again.
        if (!any(add_member(out, std::move(key)))) return false;
      }
      ++i_;
      leave();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!number(n)) return false;
        set_number(out, n);
        return true;
      }
      return fail_peek("expected value");
  }
}

// The target type is chosen twice, once for the name used in messages and once for the range
// check, so a new integer kind must be added to both switches; the default stands for i64.
bool Reader::integer(const KindOps& k, void* out) {
  const int c = peek();
  if (c == -1) return fail_peek("EOF while parsing a value");
  std::string_view width;
  switch (k.kind) {
    case Kind::U8: width = "u8"; break;
    case Kind::U16: width = "u16"; break;
    case Kind::U32: width = "u32"; break;
    case Kind::U64: width = "u64"; break;
    case Kind::I8: width = "i8"; break;
    case Kind::I16: width = "i16"; break;
    case Kind::I32: width = "i32"; break;
    default: width = "i64"; break;
  }
  if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type(width);
  Number n;
  if (!number(n)) return false;
  // 5.0 is refused although it is whole, and so is an integer past 64 bits, since number holds
  // both as floats.
  if (n.type == Number::Type::F64)
    return fail(fmt::format("invalid type: {}, expected {}", found_float(n.f), width));
  bool ok = false;
  switch (k.kind) {
    case Kind::U8: ok = fits<std::uint8_t>(n); if (ok) store<std::uint8_t>(n, out); break;
    case Kind::U16: ok = fits<std::uint16_t>(n); if (ok) store<std::uint16_t>(n, out); break;
    case Kind::U32: ok = fits<std::uint32_t>(n); if (ok) store<std::uint32_t>(n, out); break;
    case Kind::U64: ok = fits<std::uint64_t>(n); if (ok) store<std::uint64_t>(n, out); break;
    case Kind::I8: ok = fits<std::int8_t>(n); if (ok) store<std::int8_t>(n, out); break;
    case Kind::I16: ok = fits<std::int16_t>(n); if (ok) store<std::int16_t>(n, out); break;
    case Kind::I32: ok = fits<std::int32_t>(n); if (ok) store<std::int32_t>(n, out); break;
    default: ok = fits<std::int64_t>(n); if (ok) store<std::int64_t>(n, out); break;
  }
  // Out of range is an invalid value, not an invalid type: 300 for a u8 reads "invalid value:
  // integer `300`, expected u8".
  if (!ok) return fail(fmt::format("invalid value: {}, expected {}", found_number(n), width));
  return true;
}

bool Reader::field(const FieldDesc& f, void* record) {
  void* member = f.access(record);
  // null leaves the member with what it already held, its default; for other presences null goes
  // to the member's own reader, which may refuse it.
  if (f.presence == Presence::DefaultedOrNull && peek() == 'n') {
    ++i_;
    return ident("ull");
  }
  return read(*f.ops, member);
}

// Reads either form of a record. The array form fills the fields in their declared order; the
// object form takes members in any order and settles what was absent after the closing brace.
bool Reader::record(const RecordDesc& d, void* out) {
  const int c = peek();
  if (c == -1) return fail_peek("EOF while parsing a value");
  if (c == '[' && !d.object_only) {
    if (!enter()) return false;
    bool first = true;
    for (std::size_t k = 0; k < d.fields.size(); ++k) {
      const FieldDesc& f = d.fields[k];
      const int r = next_element(first);
      if (r < 0) return false;
      // The bracket was not consumed, so every later round gets 0 again and each field left is
      // checked in turn. With three required fields, [1,2] stops at k = 2 and reports "invalid
      // length 2".
      if (r == 0) {
        if (f.presence == Presence::Defaulted || f.presence == Presence::DefaultedOrNull) continue;
        ++i_;  // the closing bracket
        return fail(fmt::format("invalid length {}, expected {}", k, d.array_expecting));
      }
      if (!field(f, out)) return false;
    }
    if (!end_seq()) return false;
    leave();
    return true;
  }
  if (c != '{') return invalid_type(d.expecting);
  if (!enter()) return false;
  // Records of up to 64 fields keep their seen marks on the stack; only larger ones allocate.
  constexpr std::size_t kInline = 64;
  bool inline_seen[kInline] = {};
  std::vector<bool> heap_seen;
  const bool small = d.fields.size() <= kInline;
  if (!small) heap_seen.assign(d.fields.size(), false);
  auto seen = [&](std::size_t k) -> bool { return small ? inline_seen[k] : heap_seen[k]; };
  auto mark = [&](std::size_t k) {
    if (small) inline_seen[k] = true;
    else heap_seen[k] = true;
  };
  // The members this record does not declare, kept for its spread entries.
  Buffer rest;
  rest.type = Buffer::Type::Object;
  bool first = true;
  std::string key;
  for (;;) {
    const int r = next_key(first, key);
    if (r < 0) return false;
    if (r == 0) break;
    const int idx = d.find(key);
    // Tested before the colon, so the error points just past the repeated key. Only declared
    // fields are checked: unknown keys may repeat.
    if (idx >= 0 && seen(static_cast<std::size_t>(idx))) return fail(fmt::format("duplicate field `{}`", key));
    if (!colon()) return false;
    if (idx < 0) {
      if (d.has_spread) {
        if (!take(member_cost(rest, key.size())) || !any(add_member(rest, std::move(key)))) return false;
        continue;
      }
      // Unknown members are still parsed in full, so a syntax error inside one fails the whole
      // record.
      Skip skip;
      if (!any(skip)) return false;
      continue;
    }
    mark(static_cast<std::size_t>(idx));
    if (!field(d.fields[static_cast<std::size_t>(idx)], out)) return false;
  }
  ++i_;  // the closing brace
  leave();
  // Runs in declared order, so when several required fields are absent the first one declared is
  // reported, just past the closing brace.
  for (std::size_t k = 0; k < d.fields.size(); ++k) {
    const FieldDesc& f = d.fields[k];
    if (f.spread) {
      // Spread entries share `rest`: each takes out the members it declares, so a later entry sees
      // only what is left. The error brings no position of its own, and fail adds the current one.
      if (auto spread_error = read_spread(rest, f, out)) return fail(std::move(spread_error->message));
      continue;
    }
    if (seen(k)) continue;
    if (f.presence == Presence::Required) return fail(fmt::format("missing field `{}`", f.key));
    // An absent optional field is reset explicitly; a defaulted one is left as it stands in `out`.
    if (f.presence == Presence::Optional) f.ops->reset(f.access(out));
  }
  return true;
}

// Shared by both enumeration forms. The name has been consumed, so an unknown one is reported just
// past its closing quote.
bool Reader::variant(const KindOps& k, const std::string& name, void* out) {
  auto value = k.enumeration().value_of_wire(name);
  if (!value) return fail(std::move(value.error()));
  k.enum_set(out, *value);
  return true;
}

// Accepts "Name" or an object with that one key and a null value, {"Name":null}; anything else in
// the value's place is an invalid type.
bool Reader::enumeration(const KindOps& k, void* out) {
  const int c = peek();
  if (c == '"') {
    ++i_;
    std::string name;
    return string(name) && variant(k, name, out);
  }
  if (c == -1) return fail_peek("EOF while parsing a value");
  if (c != '{') return fail_peek("expected value");
  if (!enter()) return false;
  const int d = peek();
  if (d == -1) return fail_peek("EOF while parsing a value");
  if (d != '"') return invalid_type("variant identifier");
  ++i_;
  std::string name;
  if (!string(name) || !variant(k, name, out) || !colon()) return false;
  const int u = peek();
  if (u == -1) return fail_peek("EOF while parsing a value");
  if (u != 'n') return invalid_type("unit");
  ++i_;
  if (!ident("ull")) return false;
  leave();
  const int z = peek();
  if (z == '}') {
    ++i_;
    return true;
  }
  return fail(z == -1 ? "EOF while parsing an object" : "expected value");
}

// Picks the reader for one declared type and writes straight into `out`, calling itself through
// k.inner for options, lists and maps. On failure `out` may be partly filled, so callers must drop
// it.
bool Reader::read(const KindOps& k, void* out) {
  switch (k.kind) {
    case Kind::Text: {
      const int c = peek();
      if (c == -1) return fail_peek("EOF while parsing a value");
      if (c != '"') return invalid_type("a string");
      ++i_;
      auto& text = *static_cast<std::string*>(out);
      return string(text) && take(held::text(text.size()));
    }
    case Kind::Bool: {
      const int c = peek();
      if (c == -1) return fail_peek("EOF while parsing a value");
      if (c == 't' || c == 'f') {
        ++i_;
        *static_cast<bool*>(out) = c == 't';
        return ident(c == 't' ? "rue" : "alse");
      }
      return invalid_type("a boolean");
    }
    case Kind::U8: case Kind::U16: case Kind::U32: case Kind::U64:
    case Kind::I8: case Kind::I16: case Kind::I32: case Kind::I64:
      return integer(k, out);
    // Integers are accepted too: 5 is stored as 5.0, and beyond 2^53 the conversion may round.
    case Kind::F64: {
      const int c = peek();
      if (c == -1) return fail_peek("EOF while parsing a value");
      if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type("f64");
      Number n;
      if (!number(n)) return false;
      *static_cast<double*>(out) = n.type == Number::Type::U64   ? static_cast<double>(n.u)
                                   : n.type == Number::Type::I64 ? static_cast<double>(n.i)
                                                                 : n.f;
      return true;
    }
    case Kind::Value: return any(*static_cast<nlohmann::json*>(out));
    case Kind::Option:
      // null empties the option; anything else, the end of the text included, goes to the inner
      // type, which reports its own errors.
      if (peek() == 'n') {
        ++i_;
        k.reset(out);
        return ident("ull");
      }
      return read(*k.inner, k.emplace(out));
    case Kind::List: {
      const int c = peek();
      if (c == -1) return fail_peek("EOF while parsing a value");
      if (c != '[') return invalid_type("a sequence");
      if (!enter()) return false;
      bool first = true;
      for (;;) {
        const int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        // The slot is counted before emplace makes it; what the element holds beyond that is
        // counted by its own read.
        if (!take(held::list_item(k.element_size)) || !read(*k.inner, k.emplace(out))) return false;
      }
      if (!end_seq()) return false;
      leave();
      return true;
    }
    case Kind::Map: {
      const int c = peek();
      if (c == -1) return fail_peek("EOF while parsing a value");
      if (c != '{') return invalid_type("a map");
      if (!enter()) return false;
      bool first = true;
      std::string key;
      for (;;) {
        const int r = next_key(first, key);
        if (r < 0) return false;
        if (r == 0) break;
        if (!colon() || !take(held::map_entry(key.size(), k.element_size))) return false;
        if (!read(*k.inner, k.slot(out, std::move(key)))) return false;
      }
      ++i_;
      leave();
      return true;
    }
    case Kind::Record: return record(k.record(), out);
    case Kind::Enum: return enumeration(k, out);
    case Kind::Untagged: {
      // The cursor cannot go back, so the value is read once into a buffer and each alternative
      // tries that copy.
      Buffer buffer;
      if (!any(buffer)) return false;
      // The first alternative that reads without error wins, so their declared order decides when
      // several would fit. The errors of those that failed are dropped, and only the general
      // message is given.
      for (std::size_t a = 0; a < k.alternative_count; ++a) {
        void* alt = k.emplace_alternative(out, a);
        if (!read_buffer(buffer, *k.alternatives[a], alt)) return true;
      }
      return fail(fmt::format("data did not match any variant of untagged enum {}", k.name));
    }
    case Kind::Adapter: {
      nlohmann::json value;
      // Declared after `value` so that it runs before that value's destructor, on success, failure
      // or exception.
      const DisposeAtExit dispose_value(value);
      if (!any(value)) return false;
      std::string message;
      // The whole value has been consumed by then, so a refused conversion is reported just past
      // it.
      if (!k.convert(value, out, &message)) return fail(std::move(message));
      return true;
    }
  }
  return fail("unsupported field type");
}

}  // namespace

// Returns nothing on success. finish runs only if read succeeded, so the first error is the one
// returned.
std::optional<JsonError> read_text(std::string_view text, const KindOps& ops, void* out, ValueBudget* budget) {
  Reader reader(text, budget);
  if (!reader.read(ops, out) || !reader.finish()) return std::move(reader.error);
  return std::nullopt;
}

std::optional<JsonError> read_ordered_text(std::string_view text, nlohmann::ordered_json& out,
                                           ValueBudget* budget) {
  Reader reader(text, budget);
  try {
    // On a reading error `out` keeps what was built so far, and dropping it is left to the caller;
    // the catch below covers exceptions only.
    if (!reader.any(out) || !reader.finish()) return std::move(reader.error);
  } catch (...) {
    // Short of memory mid-way: what was built goes without allocating more.
    dispose(out);
    throw;
  }
  return std::nullopt;
}

}  // namespace detail

std::expected<nlohmann::json, JsonError> parse_json_value(std::string_view text) {
  // Both overloads go through the same path; this budget lives only for the call.
  ValueBudget unbounded;
  return parse_json_value(text, unbounded);
}

std::expected<nlohmann::json, JsonError> parse_json_value(std::string_view text, ValueBudget& budget) {
  nlohmann::json out;
  try {
    // A reading error leaves a partly built value behind, which is emptied here before the error
    // is returned.
    if (auto error = detail::read_text(text, detail::value_ops, &out, &budget)) {
      dispose(out);
      return std::unexpected(std::move(*error));
    }
  } catch (...) {
    // Short of memory mid-way: what was built goes without allocating more.
    dispose(out);
    throw;
  }
  return out;
}

std::expected<nlohmann::ordered_json, JsonError> parse_ordered_json_value(std::string_view text) {
  nlohmann::ordered_json out;
  // No budget is passed, so nothing is counted. The callee empties `out` only when it throws,
  // which is why the error path does so here.
  if (auto error = detail::read_ordered_text(text, out)) {
    dispose(out);
    return std::unexpected(std::move(*error));
  }
  return out;
}

}  // namespace belmo::json
