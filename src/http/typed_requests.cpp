#include "http/typed_requests.hpp"

#include "http/exchange.hpp"
#include "http/request_headers.hpp"
#include "http/send.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <cassert>
#include <algorithm>
#include <chrono>

namespace belmo::http {
namespace detail {
namespace {

// Bytes a URL cannot hold as they are, encoded as a URL reader would.
std::string url_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
      out += fmt::format("%{:02X}", b);
    } else {
      out += c;
    }
  }
  return out;
}

// One send; with a deadline, bounded by the time left until it (Timeout
// when none is left, or when the transfer ran out of it).
std::expected<HttpReply, CommandError> send_once(const PreparedRequest& prepared, HeaderMap headers) {
  using Clock = std::chrono::steady_clock;
  HttpRequest request;
  request.method = prepared.method;
  request.url = prepared.url;
  request.headers = std::move(headers);
  request.body = prepared.body;
  if (prepared.size) request.reply_limit = reply_limit(*prepared.size);
  if (prepared.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*prepared.deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::unexpected(CommandError::timeout());
    request.total_limit = left;
    request.connect_limit = std::min(left, kConnectLimit);
  }
  auto reply = send_tracked(std::move(request));
  if (!prepared.deadline) {
    if (!reply) return std::unexpected(CommandError::network());
    return std::move(*reply);
  }
  // Under a deadline, a transfer the limit cut is a Timeout (curl's own
  // verdict; the clock may read a hair before the deadline).
  const bool expired = Clock::now() >= *prepared.deadline;
  if (!reply) {
    return std::unexpected(reply.error().timed_out || expired ? CommandError::timeout() : CommandError::network());
  }
  if (reply->body_failed && (reply->timed_out || expired)) return std::unexpected(CommandError::timeout());
  return std::move(*reply);
}

}  // namespace

std::string request_url(std::string_view base, std::string_view path, const std::vector<QueryPair>* query) {
  std::string url = url_text(std::string(base) + std::string(path));
  if (!query || query->empty()) return url;
  // In the order given; a name given twice keeps its first place and its
  // last value.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : *query) {
    auto same = std::find_if(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == name; });
    if (same == pairs.end()) {
      pairs.emplace_back(name, value);
    } else {
      same->second = value;
    }
  }
  std::string text;
  for (const auto& [name, value] : pairs) util::append_form_pair(text, name, value);
  if (text.empty()) return url;
  const auto mark = url.find('?');
  if (mark == std::string::npos) {
    url += '?';
  } else if (mark + 1 < url.size() && url.back() != '&') {
    url += '&';
  }
  return url + text;
}

std::expected<void, CommandError> exchange_with_refresh(std::string_view base, const PreparedRequest& request,
                                                        bool allow_refresh, const ReplyRead& read) {
  return refreshing_exchange(
      base, allow_refresh,
      [&request](const std::optional<std::string>& token) -> std::expected<HttpReply, CommandError> {
        auto headers = TRY(build_headers(token));
        return send_once(request, std::move(headers));
      },
      read);
}

}  // namespace detail

std::expected<BlobResponse, CommandError> api_get_blob(std::string_view base, std::string_view path,
                                                       const std::optional<std::vector<QueryPair>>& query) {
  std::optional<BlobResponse> out;
  TRY(detail::exchange_with_refresh(
      base, {Method::Get, detail::request_url(base, path, query ? &*query : nullptr), std::nullopt}, true,
      [&out](HttpReply reply) -> std::expected<void, CommandError> {
        auto blob = TRY(read_value_response(std::move(reply)));
        out = std::move(blob);
        return {};
      }));
  // The exchange succeeds only through the reader, which fills `out`.
  assert(out.has_value());
  return std::move(*out);
}

}  // namespace belmo::http
