// The typed requests: one call sends one request to a path under the backend
// API base URL and returns the reply read into the record the caller names
// (a free nlohmann::json included), or a CommandError.
//
// All share the one refreshing exchange of the layer (exchange.hpp): an
// expiring token refreshed first when refresh is allowed, the headers built
// for each send (BusinessChanged ends the call unsent), no reply Network,
// and after Unauthorized one refresh and one more send with the new token of
// the same business. There is never a third send.
//
// `base` is `config::api_base_url()` in the system; `path` has no leading
// "/" and may carry a query of its own; identifiers inside it must come from
// `path_segment` (api_path.hpp). Bodies are JSON texts sent byte for byte.
//
// Blocking; call from a task thread (the business guard judges the calling
// task's scope). Any number may run at once.
#pragma once

#include "http/api_client.hpp"
#include "http/command_error.hpp"
#include "http/exchange.hpp"
#include "http/reply_reader.hpp"
#include "util/url.hpp"
#include "util/try.hpp"

#include <cassert>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::http {

using util::QueryPair;

namespace detail {

struct PreparedRequest {
  Method method = Method::Get;
  std::string url;
  std::optional<std::string> body;
  // Every send of the exchange ends by then (Timeout once it has passed).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The reply's size limit; none: the method's (reply_limits.hpp).
  std::optional<ReplySize> size;
};

// `base` + `path` as a URL (characters a URL may not hold percent-encoded),
// then the query pairs (a later pair replaces an earlier one of the same
// name) form-urlencoded after any query the path carries.
std::string request_url(std::string_view base, std::string_view path, const std::vector<QueryPair>* query);

// The request through the one refreshing exchange (exchange.hpp), its
// headers built for each send.
std::expected<void, CommandError> exchange_with_refresh(std::string_view base, const PreparedRequest& request,
                                                        bool allow_refresh, const ReplyRead& read);

template <class T>
std::expected<T, CommandError> typed_exchange(std::string_view base, const PreparedRequest& request, bool allow_refresh) {
  std::optional<T> out;
  TRY(exchange_with_refresh(base, request, allow_refresh, [&out](HttpReply reply) -> std::expected<void, CommandError> {
    auto value = TRY(read_response<T>(std::move(reply)));
    out = std::move(value);
    return {};
  }));
  // The exchange succeeds only through the reader, which fills `out`.
  assert(out.has_value());
  return std::move(*out);
}

}  // namespace detail

// `size`: what the reply may hold (a list or a page of the feed asks for
// more than the record limit of a GET).
template <class T>
std::expected<T, CommandError> api_get(std::string_view base, std::string_view path,
                                       const std::optional<std::vector<QueryPair>>& query, bool allow_refresh,
                                       ReplySize size = ReplySize::Record) {
  return detail::typed_exchange<T>(
      base,
      {Method::Get, detail::request_url(base, path, query ? &*query : nullptr), std::nullopt, std::nullopt, size},
      allow_refresh);
}

// The same GET, every send of it (the one after a refresh too) ended by
// `limit` from now: Timeout when it runs out. The early refresh of an
// expiring token keeps the client's own limits.
template <class T>
std::expected<T, CommandError> api_get_within(std::string_view base, std::string_view path,
                                              std::chrono::milliseconds limit) {
  return detail::typed_exchange<T>(base,
                                   {Method::Get, detail::request_url(base, path, nullptr), std::nullopt,
                                    std::chrono::steady_clock::now() + limit},
                                   true);
}

template <class T>
std::expected<T, CommandError> api_post(std::string_view base, std::string_view path, std::string_view body,
                                        bool allow_refresh) {
  return detail::typed_exchange<T>(base, {Method::Post, detail::request_url(base, path, nullptr), std::string(body)},
                                   allow_refresh);
}

template <class T>
std::expected<T, CommandError> api_put(std::string_view base, std::string_view path, std::string_view body) {
  return detail::typed_exchange<T>(base, {Method::Put, detail::request_url(base, path, nullptr), std::string(body)}, true);
}

template <class T>
std::expected<T, CommandError> api_delete(std::string_view base, std::string_view path) {
  return detail::typed_exchange<T>(base, {Method::Delete, detail::request_url(base, path, nullptr), std::nullopt}, true);
}

// DELETE with a JSON body (also known as api_delete_json).
template <class T>
std::expected<T, CommandError> api_delete_with_body(std::string_view base, std::string_view path, std::string_view body) {
  return detail::typed_exchange<T>(base, {Method::Delete, detail::request_url(base, path, nullptr), std::string(body)},
                                   true);
}

// A GET whose reply is a file: the same exchange, read with
// read_value_response (no sequence headers, the body kept as bytes).
std::expected<BlobResponse, CommandError> api_get_blob(std::string_view base, std::string_view path,
                                                       const std::optional<std::vector<QueryPair>>& query);

}  // namespace belmo::http
