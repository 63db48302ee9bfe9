#include "sync/fetch_remote.hpp"

#include "config/api_base_url.hpp"
#include "http/api_path.hpp"
#include "http/request_headers.hpp"
#include "http/send.hpp"
#include "http/session.hpp"
#include "http/session_refresh.hpp"
#include "http/token_claims.hpp"
#include "http/typed_requests.hpp"
#include "sync/shared.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace belmo::sync {

namespace {

using http::CommandError;
using Clock = std::chrono::steady_clock;

RemoteEntityResult reduce(std::expected<nlohmann::json, CommandError> reply) {
  if (!reply) {
    const CommandError& error = reply.error();
    if (error.is(CommandError::Kind::NotFound) || (error.is(CommandError::Kind::HttpStatus) && error.status() == 404)) {
      return RemoteEntity{RemoteEntity::Kind::Gone, nullptr};
    }
    return std::unexpected(error);
  }
  ResultMember member = take_result_member(std::move(*reply));
  switch (member.kind) {
    case ResultMember::Kind::RecordObject: return RemoteEntity{RemoteEntity::Kind::Found, std::move(member.record)};
    case ResultMember::Kind::DeletedOnServer: return RemoteEntity{RemoteEntity::Kind::Gone, nullptr};
    case ResultMember::Kind::NoRecord: break;
  }
  return RemoteEntity{RemoteEntity::Kind::Empty, nullptr};
}

std::expected<std::string, CommandError> entity_path(std::string_view path, std::string_view id) {
  auto segment = http::path_segment(id);
  if (!segment) return std::unexpected(std::move(segment.error()));
  return fmt::format("{}/{}", path, *segment);
}

// One GET with the time left until `deadline`; Timeout when none is left or
// the transfer ran out of it.
std::expected<http::HttpReply, CommandError> send_before(const std::string& url, http::HeaderMap headers,
                                                         Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds(0)) return std::unexpected(CommandError::timeout());
  http::HttpRequest request;
  request.method = http::Method::Get;
  request.url = url;
  request.headers = std::move(headers);
  request.total_limit = left;
  request.connect_limit = std::min(left, http::kConnectLimit);
  auto reply = http::send_tracked(std::move(request));
  if (!reply) {
    if (Clock::now() >= deadline) return std::unexpected(CommandError::timeout());
    return std::unexpected(CommandError::network());
  }
  if (reply->body_failed && Clock::now() >= deadline) return std::unexpected(CommandError::timeout());
  return std::move(*reply);
}

// The typed GET's exchange (early refresh, business guard, one retry after a
// refused token with a token of the same business), every send bounded by
// the one deadline. The typed requests take no limit of their own.
std::expected<nlohmann::json, CommandError> get_before(std::string_view base, const std::string& url,
                                                       Clock::time_point deadline) {
  http::refresh_if_expiring(base);
  std::string first_token;
  if (auto user = http::current_user()) first_token = std::move(user->token);

  auto headers = http::build_headers();
  if (!headers) return std::unexpected(std::move(headers.error()));
  auto reply = send_before(url, std::move(*headers), deadline);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto read = http::read_response<nlohmann::json>(std::move(*reply));
  if (read || !read.error().is(CommandError::Kind::Unauthorized)) return read;

  if (Clock::now() >= deadline) return std::unexpected(CommandError::timeout());
  auto new_token = http::refresh_session(first_token, base, false);
  if (!new_token) return std::unexpected(std::move(new_token.error()));
  if (!http::same_token_business(first_token, *new_token)) return std::unexpected(CommandError::business_changed());
  auto second_headers = http::build_headers(*new_token);
  if (!second_headers) return std::unexpected(std::move(second_headers.error()));
  auto second = send_before(url, std::move(*second_headers), deadline);
  if (!second) return std::unexpected(std::move(second.error()));
  return http::read_response<nlohmann::json>(std::move(*second));
}

}  // namespace

RemoteEntityResult fetch_remote_entity(std::string_view path, std::string_view id) {
  auto relative = entity_path(path, id);
  if (!relative) return std::unexpected(std::move(relative.error()));
  return reduce(http::api_get<nlohmann::json>(config::api_base_url(), *relative, std::nullopt, true));
}

RemoteEntityResult fetch_remote_entity(std::string_view path, std::string_view id, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto relative = entity_path(path, id);
  if (!relative) return std::unexpected(std::move(relative.error()));
  const std::string base = config::api_base_url();
  return reduce(get_before(base, http::detail::request_url(base, *relative, nullptr), deadline));
}

}  // namespace belmo::sync
