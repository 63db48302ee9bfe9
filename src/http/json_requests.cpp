/*
 * Turns a RequestKind into an HttpRequest that owns copies of the borrowed texts, and sends it.
 * For the JSON calls that dispatch and the caller's reader become the two callbacks of the
 * refreshing exchange: the URL is joined once for both sends, while the headers are built anew for
 * each token.
 */
#include "http/json_requests.hpp"

#include "http/exchange.hpp"
#include "http/request_headers.hpp"
#include "http/send.hpp"
#include "http/typed_requests.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

namespace belmo::http {

std::expected<HttpReply, CommandError> send_kind(std::string_view url, const RequestKind& kind, HeaderMap headers) {
  HttpRequest request;
  request.url = std::string(url);
  switch (kind.type) {
    case RequestKind::Type::Get: request.method = Method::Get; break;
    case RequestKind::Type::Post:
      request.method = Method::Post;
      request.body = std::string(kind.json);
      break;
    case RequestKind::Type::Patch:
      request.method = Method::Patch;
      request.body = std::string(kind.json);
      break;
    case RequestKind::Type::Delete: request.method = Method::Delete; break;
    case RequestKind::Type::Pdf:
      request.method = Method::Post;
      request.multipart = MultipartFile{std::string(kind.part_name), std::string(kind.file_name), "application/pdf",
                                        std::string(kind.bytes)};
      // The form sends its own multipart type with its boundary.
      headers.remove("Content-Type");
      break;
  }
  // Moved only after the switch, because the Pdf case still edits them.
  request.headers = std::move(headers);
  auto reply = send_tracked(std::move(request));
  // Whatever error the send gives is replaced by Network; its detail goes no further.
  if (!reply) return std::unexpected(CommandError::network());
  return std::move(*reply);
}

std::expected<HttpReply, CommandError> dispatch_request(const std::optional<std::string>& token, std::string_view url,
                                                        const RequestKind& kind) {
  auto headers = TRY(build_headers(token));
  return send_kind(url, kind, std::move(headers));
}

namespace detail {

// The callbacks capture by reference, which holds because the exchange runs them before it
// returns. Refresh is always allowed here, so `read` may run twice, the second time for the reply
// to the retried request.
std::expected<void, CommandError> json_exchange(const JsonApi& api, const RequestKind& kind, std::string_view path,
                                                const JsonRead& read) {
  const std::string url = request_url(api.base_url, path, nullptr);
  return refreshing_exchange(
      api.base_url, true,
      [&](const std::optional<std::string>& token) { return dispatch_request(token, url, kind); },
      [&](HttpReply reply) { return read(std::move(reply), api.raw_server_errors); });
}

}  // namespace detail
}  // namespace belmo::http
