// Percent-encoding for the URLs the API client builds: path segments, query
// values that must survive byte for byte, and form-urlencoded query strings.
// Every function works on the UTF-8 bytes of its input, writes upper-case
// hexadecimal digits, and never fails. Pure functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::util {

// Keeps the unreserved bytes (ASCII letters, digits, "-", ".", "_", "~") and
// writes every other byte as "%" and two upper-case hexadecimal digits: "/"
// is "%2F", "?" "%3F", "#" "%23", "%" "%25", a space "%20", "é" "%C3%A9",
// ":" "%3A", "+" "%2B".
//
// This is the encoding of one path segment (the value can never end its
// segment or start a query) and of query values that must reach the backend
// byte for byte, such as a void time after "voidedAt=".
std::string percent_encode_unreserved(std::string_view bytes);

// One value placed as exactly one path segment; the same as
// percent_encode_unreserved.
inline std::string encode_path_segment(std::string_view value) { return percent_encode_unreserved(value); }

// The application/x-www-form-urlencoded byte serializer of the URL Standard:
// ASCII letters, digits and "*", "-", ".", "_" stay, a space becomes "+",
// every other byte is percent-encoded ("&" is "%26", "~" is "%7E").
std::string form_urlencode(std::string_view bytes);

using QueryPair = std::pair<std::string, std::string>;

// Appends "name=value", both form-urlencoded, to `query`, after a "&" when
// `query` is not empty.
void append_form_pair(std::string& query, std::string_view name, std::string_view value);

// The pairs form-urlencoded and joined with "&", in the order given; empty
// for no pairs. No leading "?".
std::string form_urlencoded(const std::vector<QueryPair>& pairs);

// The value of a hexadecimal digit (either case), or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One round of percent-decoding: each "%" and two hexadecimal digits is the
// byte they name; a "%" not followed by two of them stays as it is.
std::string percent_decode_once(std::string_view text);

// Whether a URL may carry the till's requests: "https://<host>…", or
// "http://" to a loopback host (127.0.0.1, localhost, [::1]); the host is
// not empty and holds no "@", "?", "#" or blank. Gives the text after the
// scheme ("<host>/<path>") for the caller's own checks of the rest.
enum class OriginFault { Scheme, Host, NotLoopback };
std::expected<std::string_view, OriginFault> check_secure_origin(std::string_view url);

}  // namespace belmo::util
