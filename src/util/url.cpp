/*
 * Turns bytes into URL text and back, and checks which URLs may be used as an origin. Both
 * encoders copy the bytes they keep and hand the rest to one escaper; they differ in the kept set
 * and in the space. The form functions build on one appender, so a query grows in place. Decoding
 * and the origin check stand apart from these and share no state.
 */
#include "util/url.hpp"

namespace belmo::util {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The unsigned parameter keeps both table indexes within 0-15: 0xC3 gives 12 and 3, so "%C3".
void append_escaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

void append_form(std::string& out, std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_escaped(out, c);
    }
  }
}

}  // namespace

std::string percent_encode_unreserved(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string form_urlencode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_form(out, bytes);
  return out;
}

void append_form_pair(std::string& query, std::string_view name, std::string_view value) {
  // Emptiness alone decides the separator, so a `query` already holding "?" would get "?&". The
  // pair ("a b", "c&d") appends "a+b=c%26d".
  if (!query.empty()) query.push_back('&');
  append_form(query, name);
  query.push_back('=');
  append_form(query, value);
}

std::string form_urlencoded(const std::vector<QueryPair>& pairs) {
  std::string query;
  for (const auto& [name, value] : pairs) append_form_pair(query, name, value);
  return query;
}

std::string percent_decode_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound needs both digits inside the text: in "%4" the "%" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Skips the digits, and the output is never rescanned: "%2541" gives "%41", not "A". A "+"
        // stays a "+".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

namespace {

bool is_loopback(std::string_view authority) {
  // Host without the port; an IPv6 literal keeps its brackets.
  std::string_view host = authority;
  // Brackets go first because an IPv6 literal holds colons itself: "[::1]:8080" cut at its first
  // colon would leave "[".
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

std::expected<std::string_view, OriginFault> check_secure_origin(std::string_view url) {
  std::string_view rest;
  bool plain_http = false;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
    plain_http = true;
  } else {
    return std::unexpected(OriginFault::Scheme);
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find_first_of("@?# ") != std::string_view::npos) {
    return std::unexpected(OriginFault::Host);
  }
  if (plain_http && !is_loopback(authority)) return std::unexpected(OriginFault::NotLoopback);
  // A view into the caller's `url`, port included, valid only while those bytes live.
  return rest;
}

}  // namespace belmo::util
