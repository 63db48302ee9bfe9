/*
 * Turns described C++ values and free JSON values into compact JSON text, or into nlohmann values.
 * Both routes over described values switch on the `KindOps` kind and recurse: `write_text` appends
 * to one shared string, while `write_value_of` fills a JSON node in place. Records go through the
 * member writers, which apply each field's spread and omit rules. Free values go through
 * `TextWriter`, whose `BadText` mode decides what happens to text that is not UTF-8. Strings and
 * keys written as text end in `append_json_string`, so escaping has one home.
 */
#include "json/write.hpp"

#include "json/internal.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>

namespace belmo::json {
namespace detail {

void write_members(const RecordDesc& d, const void* p, std::string& out, bool& first);
template <class J>
void write_members_to_value(const RecordDesc& d, const void* p, J& out);
// Declared ahead because the two templates call each other: a record's members are written through
// this one, and a nested record leads back to `write_members_to_value`.
template <class J>
void write_value_of(const KindOps& k, const void* p, J& out);

namespace {

// A number's digits through fmt's stack buffer: no format string is parsed.
template <class N>
void append_digits(std::string& out, N n) {
  const fmt::format_int digits(n);
  out.append(digits.data(), digits.size());
}

}  // namespace

// `p` must point at exactly the integer type that `k.kind` names, since the cast trusts it. The
// digits are appended without a detour through double, so 18446744073709551615 comes out exact.
void append_integer_text(const KindOps& k, const void* p, std::string& out) {
  switch (k.kind) {
    case Kind::U8: append_digits(out, static_cast<unsigned>(*static_cast<const std::uint8_t*>(p))); break;
    case Kind::U16: append_digits(out, static_cast<unsigned>(*static_cast<const std::uint16_t*>(p))); break;
    case Kind::U32: append_digits(out, *static_cast<const std::uint32_t*>(p)); break;
    case Kind::U64: append_digits(out, *static_cast<const std::uint64_t*>(p)); break;
    case Kind::I8: append_digits(out, static_cast<int>(*static_cast<const std::int8_t*>(p))); break;
    case Kind::I16: append_digits(out, static_cast<int>(*static_cast<const std::int16_t*>(p))); break;
    case Kind::I32: append_digits(out, *static_cast<const std::int32_t*>(p)); break;
    // I64 lands here along with every kind not named above, so a caller must pass integer kinds
    // only.
    default: append_digits(out, *static_cast<const std::int64_t*>(p)); break;
  }
}

namespace {

// Decides whether an `OmitWhenNone` field is left out. An adapter is judged by its inner kind on
// the same pointer. An option is judged only by whether it holds something: one that holds a JSON
// null is not none and is written as null.
bool is_none(const KindOps& k, const void* p) {
  if (k.kind == Kind::Option) return !k.has(p);
  if (k.kind == Kind::Value) return static_cast<const nlohmann::json*>(p)->is_null();
  if (k.kind == Kind::Adapter) return is_none(*k.inner, p);
  return false;
}

std::string_view wire_of(const KindOps& k, const void* p) {
  const EnumDesc& e = k.enumeration();
  // A number without an entry of its own falls back to the entry of `catch_all`, when the
  // description names one.
  if (const EnumEntry* entry = e.by_value(k.enum_get(p))) return entry->wire;
  if (e.catch_all)
    if (const EnumEntry* entry = e.by_value(*e.catch_all)) return entry->wire;
  return {};
}

// How the value writers treat text that is not UTF-8.
enum class BadText : std::uint8_t { Keep, Refuse, Replace };

// The length of the valid UTF-8 sequence at text[i], or 0 when none starts there.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  // The bytes are compared as unsigned, since a plain char may be signed and 0xC3 would then be
  // negative. The caller must pass an index inside the text, because the first byte is read
  // unchecked.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // The bounds of the second byte narrow after four lead bytes. E0 needs at least A0 and F0 at
  // least 90, which rules out overlong forms; ED allows at most 9F, which rules out surrogates; F4
  // allows at most 8F, which ends the range at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 fall through to 0, as they could only start an overlong form of an ASCII character.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid. This must come before the reads
  // of the following bytes, which would otherwise run past the end.
  if (i + n > text.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

// Can be run over finished JSON text as well as over a single string: quotes, escapes and
// punctuation are ASCII, so a bad byte copied from a value is still found.
bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    i = ascii_run_end(text.data(), i, text.size());
    // The text may end with an ASCII run, and `utf8_sequence` must not be called at the end.
    if (i == text.size()) break;
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Walks a JSON value and appends its text to `out`. The mode applies to object keys as well as to
// string values. A refusal does not stop the walk, so `failure` has to be looked at before `out`
// is used.
struct TextWriter {
  BadText bad = BadText::Keep;
  std::string out;
  std::optional<std::string> failure;

  void text(std::string_view s) {
    if (bad == BadText::Keep) {
      append_json_string(out, s);
      return;
    }
    // Stays empty until the first bad byte, so that valid text is written from the original
    // without a copy.
    std::string fixed;
    bool changed = false;
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) {
        if (bad == BadText::Refuse) {
          // Only the first failure of the whole value is kept. Its index counts from the start of
          // that one string or key, not from the start of the output.
          if (!failure)
            failure = fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i, static_cast<unsigned char>(s[i]));
          append_json_string(out, s);
          return;
        }
        // On the first bad byte the valid part before it is copied over; from then on each valid
        // sequence is appended. For the bytes 61 FF 62, `fixed` becomes "a", then gains U+FFFD,
        // then "b".
        if (!changed) fixed.assign(s.substr(0, i));
        changed = true;
        fixed += "\xEF\xBF\xBD";
        // Moves on by one byte, so a cut-off sequence gives one mark per byte: E2 82 at the end of
        // a text becomes two U+FFFD.
        ++i;
        continue;
      }
      if (changed) fixed.append(s.substr(i, n));
      i += n;
    }
    append_json_string(out, changed ? std::string_view(fixed) : s);
  }

  // nlohmann::json keeps its members sorted by key, in byte order; an
  // ordered_json keeps them in the order they were put in.
  template <class J>
  void value(const J& v) {
    switch (v.type()) {
      case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
      case J::value_t::number_unsigned:
        fmt::format_to(std::back_inserter(out), "{}", v.template get<std::uint64_t>());
        return;
      case J::value_t::number_integer:
        fmt::format_to(std::back_inserter(out), "{}", v.template get<std::int64_t>());
        return;
      case J::value_t::number_float: out += float_json_text(v.template get<double>()); return;
      case J::value_t::string: text(v.template get_ref<const std::string&>()); return;
      case J::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += ',';
          first = false;
          value(item);
        }
        out += ']';
        return;
      }
      case J::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ',';
          first = false;
          text(it.key());
          out += ':';
          value(it.value());
        }
        out += '}';
        return;
      }
      // Besides null, this takes in nlohmann's binary and discarded types, which have no JSON
      // text.
      default: out += "null"; return;
    }
  }
};

void write_value_text(const nlohmann::json& v, std::string& out) {
  TextWriter writer;
  // The caller's buffer is moved in and back out, so the value is appended after what is already
  // there without copying it.
  writer.out = std::move(out);
  writer.value(v);
  out = std::move(writer.out);
}

}  // namespace

// The "key":value pairs of a record, a spread entry's pairs in its place.
void write_members(const RecordDesc& d, const void* p, std::string& out, bool& first) {
  for (const FieldDesc& f : d.fields) {
    const void* member = f.access(const_cast<void*>(p));
    if (f.spread) {
      write_members(f.ops->record(), member, out, first);
      continue;
    }
    // Must be decided before the comma and the key are written, or an omitted field would leave
    // them behind.
    if (f.write == Write::OmitWhenNone && is_none(*f.ops, member)) continue;
    if (!first) out += ',';
    first = false;
    append_json_string(out, f.key);
    out += ':';
    write_text(*f.ops, member, out);
  }
}

// Into a sorted value the members fall into key order; into an ordered one
// they stand in the record's declared order.
template <class J>
void write_members_to_value(const RecordDesc& d, const void* p, J& out) {
  for (const FieldDesc& f : d.fields) {
    const void* member = f.access(const_cast<void*>(p));
    if (f.spread) {
      write_members_to_value(f.ops->record(), member, out);
      continue;
    }
    if (f.write == Write::OmitWhenNone && is_none(*f.ops, member)) continue;
    // The key creates the member, and the call then fills it in place. A key met twice, say in a
    // spread and in its host record, keeps its first position and takes the later value.
    write_value_of(*f.ops, member, out[std::string(f.key)]);
  }
}

void write_text(const KindOps& k, const void* p, std::string& out) {
  switch (k.kind) {
    case Kind::Text: append_json_string(out, *static_cast<const std::string*>(p)); return;
    case Kind::Bool:
      out += *static_cast<const bool*>(p) ? std::string_view("true") : std::string_view("false");
      return;
    case Kind::U8: case Kind::U16: case Kind::U32: case Kind::U64:
    case Kind::I8: case Kind::I16: case Kind::I32: case Kind::I64:
      append_integer_text(k, p, out);
      return;
    case Kind::F64: out += float_json_text(*static_cast<const double*>(p)); return;
    case Kind::Value: write_value_text(*static_cast<const nlohmann::json*>(p), out); return;
    case Kind::Option:
      if (k.has(p)) write_text(*k.inner, k.get(p), out);
      else out += std::string_view("null");
      return;
    case Kind::List: {
      out += '[';
      const std::size_t n = k.size(p);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        write_text(*k.inner, k.at(p, i), out);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      // The callback captures nothing, so its state travels through the pointer handed to `each`.
      // `ctx` lives on this stack frame and is valid only during that call.
      struct Ctx {
        const KindOps* inner;
        std::string* out;
        bool first;
      } ctx{k.inner, &out, true};
      out += '{';
      k.each(p, [](void* c, const std::string& key, const void* value) {
        auto& x = *static_cast<Ctx*>(c);
        if (!x.first) *x.out += ',';
        x.first = false;
        append_json_string(*x.out, key);
        *x.out += ':';
        write_text(*x.inner, value, *x.out);
      }, &ctx);
      out += '}';
      return;
    }
    case Kind::Record: {
      out += '{';
      bool first = true;
      write_members(k.record(), p, out, first);
      out += '}';
      return;
    }
    case Kind::Enum: append_json_string(out, wire_of(k, p)); return;
    // Only the active alternative is written, in its own form, with nothing to say which one it
    // was.
    case Kind::Untagged: write_text(*k.alternatives[k.active(p)], k.get_alternative(p), out); return;
    case Kind::Adapter: write_text(*k.inner, p, out); return;
  }
}

// Each kind replaces whatever `out` held, so a caller can pass a fresh null node. `J` decides the
// key order.
template <class J>
void write_value_of(const KindOps& k, const void* p, J& out) {
  switch (k.kind) {
    case Kind::Text: out = *static_cast<const std::string*>(p); return;
    case Kind::Bool: out = *static_cast<const bool*>(p); return;
    case Kind::U8: out = std::uint64_t{*static_cast<const std::uint8_t*>(p)}; return;
    case Kind::U16: out = std::uint64_t{*static_cast<const std::uint16_t*>(p)}; return;
    case Kind::U32: out = std::uint64_t{*static_cast<const std::uint32_t*>(p)}; return;
    case Kind::U64: out = *static_cast<const std::uint64_t*>(p); return;
    case Kind::I8: case Kind::I16: case Kind::I32: case Kind::I64: {
      std::int64_t v = 0;
      if (k.kind == Kind::I8) v = *static_cast<const std::int8_t*>(p);
      else if (k.kind == Kind::I16) v = *static_cast<const std::int16_t*>(p);
      else if (k.kind == Kind::I32) v = *static_cast<const std::int32_t*>(p);
      else v = *static_cast<const std::int64_t*>(p);
      // Non-negative integers are held unsigned, as when read from text.
      if (v >= 0) out = static_cast<std::uint64_t>(v);
      else out = v;
      return;
    }
    case Kind::F64: {
      const double v = *static_cast<const double*>(p);
      // A JSON number cannot be infinite or NaN, so the value holds null where the text writers
      // put null too.
      if (std::isfinite(v)) out = v;
      else out = nullptr;
      return;
    }
    case Kind::Value: out = *static_cast<const nlohmann::json*>(p); return;
    case Kind::Option:
      if (k.has(p)) write_value_of(*k.inner, k.get(p), out);
      else out = nullptr;
      return;
    case Kind::List: {
      // Set even when there are no items, so that an empty list is [] and not null; maps and
      // records start from an empty object for the same reason.
      out = J::array();
      const std::size_t n = k.size(p);
      // Each new element is filled through its reference before the next is added, since growing
      // the array may move its elements.
      for (std::size_t i = 0; i < n; ++i) write_value_of(*k.inner, k.at(p, i), out.emplace_back());
      return;
    }
    case Kind::Map: {
      out = J::object();
      struct Ctx {
        const KindOps* inner;
        J* out;
      } ctx{k.inner, &out};
      k.each(p, [](void* c, const std::string& key, const void* value) {
        auto& x = *static_cast<Ctx*>(c);
        write_value_of(*x.inner, value, (*x.out)[key]);
      }, &ctx);
      return;
    }
    case Kind::Record:
      out = J::object();
      write_members_to_value(k.record(), p, out);
      return;
    case Kind::Enum: out = std::string(wire_of(k, p)); return;
    case Kind::Untagged: write_value_of(*k.alternatives[k.active(p)], k.get_alternative(p), out); return;
    case Kind::Adapter: write_value_of(*k.inner, p, out); return;
  }
}

// These two overloads are what the header's templates link to, so `write_value_of` can stay in
// this source file.
void write_to_value(const KindOps& k, const void* p, nlohmann::json& out) { write_value_of(k, p, out); }
void write_to_value(const KindOps& k, const void* p, nlohmann::ordered_json& out) { write_value_of(k, p, out); }

}  // namespace detail

// Keeps bytes that are not UTF-8 as they are and reports nothing about them.
std::string write_json_value(const nlohmann::json& value) {
  std::string out;
  detail::write_value_text(value, out);
  return out;
}

std::expected<std::string, std::string> write_json_text(const nlohmann::ordered_json& value) {
  detail::TextWriter writer{.bad = detail::BadText::Refuse};
  writer.value(value);
  // The text built so far is dropped here, as it still holds the refused bytes.
  if (writer.failure) return std::unexpected(std::move(*writer.failure));
  return std::move(writer.out);
}

std::string write_json_text_replacing(const nlohmann::ordered_json& value) {
  detail::TextWriter writer{.bad = detail::BadText::Replace};
  writer.value(value);
  return std::move(writer.out);
}

// `run` marks the first byte not yet copied. For a"b the scan stops at 1: a is copied, `run`
// becomes 2, the escaped quote is added, and the final append brings b.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs of bytes that need no escape are copied whole.
  std::size_t run = 0;
  for (std::size_t i = detail::plain_json_run_end(text.data(), 0, text.size()); i < text.size();
       i = detail::plain_json_run_end(text.data(), i + 1, text.size())) {
    // Unsigned, so that the shift below cannot give a negative index into `kHex`.
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace belmo::json
