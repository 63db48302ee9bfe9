// The JSON requests of the command handlers (team, invitations, access
// codes, business, company onboarding, audit log) and the request dispatch
// beneath them.
//
// `dispatch_request` builds the headers (BusinessChanged ends it unsent),
// builds one request of the given kind and sends it; the reply comes back
// unread, whatever its status. `request_json` joins the URL as the typed
// requests do (request_url) and goes through the one refreshing exchange
// (exchange.hpp): an expiring token refreshed, the dispatch, the reply read
// with `read_json_response`, and after Unauthorized one refresh and, when
// the business of the token stays the same, one more dispatch with the new
// token.
//
// Blocking; call from a task thread. The kind's texts and bytes are borrowed
// for the whole call.
#pragma once

#include "http/api_client.hpp"
#include "http/command_error.hpp"
#include "http/reply_reader.hpp"
#include "json/dump.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <cassert>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::http {

struct RequestKind {
  enum class Type { Get, Post, Patch, Delete, Pdf };
  Type type = Type::Get;
  std::string_view json;       // Post, Patch: the body, already compact JSON
  std::string_view part_name;  // Pdf: the form field
  std::string_view file_name;  // Pdf
  std::string_view bytes;      // Pdf: the file

  static RequestKind get() { return {}; }
  static RequestKind post(std::string_view json) { return {Type::Post, json, {}, {}, {}}; }
  static RequestKind patch(std::string_view json) { return {Type::Patch, json, {}, {}, {}}; }
  static RequestKind del() { return {Type::Delete, {}, {}, {}, {}}; }
  static RequestKind pdf(std::string_view part_name, std::string_view file_name, std::string_view bytes) {
    return {Type::Pdf, {}, part_name, file_name, bytes};
  }
};

// Sends one request of `kind` to the complete `url` with `headers` (a PDF
// upload drops their JSON Content-Type for the form's own). Network when no
// reply came.
std::expected<HttpReply, CommandError> send_kind(std::string_view url, const RequestKind& kind, HeaderMap headers);

// Sends one request to the complete `url` with the headers of `token` (none:
// the session's). Network when no reply came.
std::expected<HttpReply, CommandError> dispatch_request(const std::optional<std::string>& token, std::string_view url,
                                                        const RequestKind& kind);

struct JsonApi {
  std::string base_url;            // ends in "api/"; the path follows it directly
  bool raw_server_errors = false;  // 5xx replies as HttpStatus(status, body)
};

namespace detail {
using JsonRead = std::function<std::expected<void, CommandError>(HttpReply, bool raw_server_errors)>;
std::expected<void, CommandError> json_exchange(const JsonApi& api, const RequestKind& kind, std::string_view path,
                                                const JsonRead& read);
}  // namespace detail

template <class T>
std::expected<T, CommandError> request_json(const JsonApi& api, const RequestKind& kind, std::string_view path) {
  std::optional<T> out;
  TRY(detail::json_exchange(api, kind, path, [&out](HttpReply reply, bool raw) -> std::expected<void, CommandError> {
    auto value = TRY(read_json_response<T>(std::move(reply), raw));
    out = std::move(value);
    return {};
  }));
  // The exchange succeeds only through the reader, which fills `out`.
  assert(out.has_value());
  return std::move(*out);
}

template <class T>
std::expected<T, CommandError> request_json_get(const JsonApi& api, std::string_view path) {
  return request_json<T>(api, RequestKind::get(), path);
}

// Writes `body` as compact JSON; a body that cannot be written is a
// ParseError and nothing is sent.
template <class T>
std::expected<T, CommandError> request_json_post(const JsonApi& api, std::string_view path, const nlohmann::json& body) {
  const auto text = json::dump_compact_strict(body);
  if (!text) return std::unexpected(CommandError::parse_error());
  return request_json<T>(api, RequestKind::post(*text), path);
}

// The PDF upload of the company onboarding (form field "file").
template <class T>
std::expected<T, CommandError> request_json_pdf(const JsonApi& api, std::string_view path, std::string_view file_name,
                                                std::string_view bytes) {
  return request_json<T>(api, RequestKind::pdf("file", file_name, bytes), path);
}

}  // namespace belmo::http
