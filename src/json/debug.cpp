#include "json/debug.hpp"

#include "json/internal.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <string_view>

namespace belmo::json {
namespace detail {
namespace {

// Decodes one code point at s[i], advancing i; an invalid byte gives U+FFFD.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (len == 0 || i + len > s.size() || !valid_utf8(s.substr(i, len))) {
    ++i;
    return 0xFFFD;
  }
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += len;
  return cp;
}

bool printable(std::uint32_t cp) {
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// The text between double quotes, written in one copy when every byte of
// it stands for itself (nearly every key and text of a reply: ids, times,
// names in ASCII); false, with nothing written, when it holds a byte to
// escape.
bool append_plain_quoted(std::string& out, std::string_view text) {
  if (plain_debug_run_end(text.data(), 0, text.size()) != text.size()) return false;
  const std::size_t start = out.size();
  out.resize(start + text.size() + 2);
  char* at = out.data() + start;
  *at++ = '"';
  // std::copy: an empty view may have no data at all.
  at = std::copy(text.begin(), text.end(), at);
  *at = '"';
  return true;
}

// A number's digits through fmt's stack buffer: no format string is parsed
// and nothing but the text itself is appended.
template <class N>
void append_integer(std::string& out, N n) {
  const fmt::format_int digits(n);
  out.append(digits.data(), digits.size());
}

// The console line of every write reply goes through here: the fixed words
// are appended with their lengths known, numbers without a format string.
void debug_value_into(const nlohmann::json& v, std::string& out) {
  using namespace std::string_view_literals;
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "Null"sv; return;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "Bool(true)"sv : "Bool(false)"sv; return;
    case nlohmann::json::value_t::number_unsigned:
      out += "Number("sv;
      append_integer(out, v.get<std::uint64_t>());
      out += ')';
      return;
    case nlohmann::json::value_t::number_integer:
      out += "Number("sv;
      append_integer(out, v.get<std::int64_t>());
      out += ')';
      return;
    case nlohmann::json::value_t::number_float:
      out += "Number("sv;
      out += float_json_text(v.get<double>());
      out += ')';
      return;
    case nlohmann::json::value_t::string:
      out += "String("sv;
      append_debug_quoted(out, v.get_ref<const std::string&>());
      out += ')';
      return;
    case nlohmann::json::value_t::array: {
      out += "Array ["sv;
      bool first = true;
      for (const auto& item : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ", "sv;
        first = false;
        debug_value_into(item, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "Object {"sv;
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ", "sv;
        first = false;
        append_debug_quoted(out, key);
        out += ": "sv;
        debug_value_into(item, out);
      }
      out += '}';
      return;
    }
    default: out += "Null"sv; return;
  }
}

}  // namespace

std::string found_string(std::string_view text) {
  std::string out = "string ";
  append_debug_quoted(out, text);
  return out;
}

void write_debug(const KindOps& k, const void* p, std::string& out) {
  switch (k.kind) {
    case Kind::Text: append_debug_quoted(out, *static_cast<const std::string*>(p)); return;
    case Kind::Bool: out += *static_cast<const bool*>(p) ? "true" : "false"; return;
    case Kind::U8: case Kind::U16: case Kind::U32: case Kind::U64:
    case Kind::I8: case Kind::I16: case Kind::I32: case Kind::I64:
      append_integer_text(k, p, out);
      return;
    case Kind::F64: out += float_debug_text(*static_cast<const double*>(p)); return;
    case Kind::Value: debug_value_into(*static_cast<const nlohmann::json*>(p), out); return;
    case Kind::Option:
      if (!k.has(p)) {
        out += "None";
        return;
      }
      out += "Some(";
      write_debug(*k.inner, k.get(p), out);
      out += ')';
      return;
    case Kind::List: {
      out += '[';
      const std::size_t n = k.size(p);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        write_debug(*k.inner, k.at(p, i), out);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      struct Ctx {
        const KindOps* inner;
        std::string* out;
        bool first;
      } ctx{k.inner, &out, true};
      out += '{';
      k.each(p, [](void* c, const std::string& key, const void* value) {
        auto& x = *static_cast<Ctx*>(c);
        if (!x.first) *x.out += ", ";
        x.first = false;
        append_debug_quoted(*x.out, key);
        *x.out += ": ";
        write_debug(*x.inner, value, *x.out);
      }, &ctx);
      out += '}';
      return;
    }
    case Kind::Record: {
      const RecordDesc& d = k.record();
      out += d.name;
      if (d.fields.empty()) return;
      out += std::string_view(" { ");
      bool first = true;
      for (const FieldDesc& f : d.fields) {
        if (!first) out += std::string_view(", ");
        first = false;
        out += f.name;
        out += std::string_view(": ");
        if (f.masked) {
          out += std::string_view("***");
          continue;
        }
        write_debug(*f.ops, f.access(const_cast<void*>(p)), out);
      }
      out += std::string_view(" }");
      return;
    }
    case Kind::Enum: {
      const EnumDesc& e = k.enumeration();
      if (const EnumEntry* entry = e.by_value(k.enum_get(p))) out += entry->debug;
      else fmt::format_to(std::back_inserter(out), "{}({})", e.name, k.enum_get(p));
      return;
    }
    case Kind::Untagged: write_debug(*k.alternatives[k.active(p)], k.get_alternative(p), out); return;
    case Kind::Adapter: write_debug(*k.inner, p, out); return;
  }
}

}  // namespace detail

std::string debug_value(const nlohmann::json& value) {
  std::string out;
  detail::debug_value_into(value, out);
  return out;
}

void append_debug_quoted(std::string& out, std::string_view text) {
  // Nearly every text a reply brings (ids, times, names in ASCII) is plain
  // through and through: it goes in between its quotes with one copy.
  if (detail::append_plain_quoted(out, text)) return;
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of visible ASCII other than the quote and the backslash (and the
    // space) is copied whole: every byte of it stands for itself.
    const std::size_t end = detail::plain_debug_run_end(text.data(), i, text.size());
    if (end > i) {
      out.append(text.data() + i, end - i);
      i = end;
      continue;
    }
    const std::size_t start = i;
    const std::uint32_t cp = detail::next_code_point(text, i);
    switch (cp) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    const bool extend = cp >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
    if (extend || !detail::printable(cp)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
    } else if (cp == 0xFFFD && i - start == 1) {
      out += "\\u{fffd}";  // an invalid byte
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace belmo::json
