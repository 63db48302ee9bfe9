/*
 * Turns a business id and the front end's query text into a request path, then sends it as one
 * GET. get_audit_log stops at the first error, so an id that fails in audit_log_path never causes
 * a request. The query is cleaned byte by byte and joined after the path is built, so it cannot
 * add a segment.
 */
#include "modules/history/audit_log.hpp"

#include "config/api_base_url.hpp"
#include "http/api_path.hpp"
#include "http/json_requests.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace belmo::history {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What RFC 3986 lets a query hold as it is: unreserved characters,
// sub-delimiters, ":", "@", "/" and "?".
bool stands_in_query(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

std::string query_text(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    // A '%' stays only when two hex digits follow; those digits then pass as ordinary characters.
    // Otherwise it becomes "%25", so "a b#%4" gives "a%20b%23%254".
    const bool escape_kept =
        c == '%' && i + 2 < query.size() && is_hex_digit(query[i + 1]) && is_hex_digit(query[i + 2]);
    if (stands_in_query(c) || escape_kept) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, http::CommandError> audit_log_path(std::string_view business_id,
                                                              std::string_view query_suffix) {
  auto built = TRY(http::api_path({"business", http::PathPart::id(business_id), "audit-log"}));
  std::string path = std::move(built);
  // Only one leading '?' is dropped, since one is added back below; a lone "?" leaves the path
  // without a query.
  if (query_suffix.starts_with('?')) query_suffix.remove_prefix(1);
  if (!query_suffix.empty()) {
    path += '?';
    path += query_text(query_suffix);
  }
  return path;
}

std::expected<nlohmann::ordered_json, http::CommandError> get_audit_log(std::string_view business_id,
                                                                        std::string_view query_suffix) {
  auto path = TRY(audit_log_path(business_id, query_suffix));
  const http::JsonApi api{config::api_base_url()};
  return http::request_json<nlohmann::ordered_json>(api, http::RequestKind::get(), path);
}

}  // namespace belmo::history
