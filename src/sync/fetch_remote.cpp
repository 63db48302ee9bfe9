/*
 * Requests one entity from the backend and sorts the reply into found, gone, empty or an error.
 * Both overloads build the relative path first, so a refused id returns before a request is made,
 * and both pass the reply to reduce. They differ only in the request, which the second one bounds
 * by a time limit.
 */
#include "sync/fetch_remote.hpp"

#include "config/api_base_url.hpp"
#include "http/api_path.hpp"
#include "http/typed_requests.hpp"
#include "sync/shared.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace belmo::sync {

namespace {

using http::CommandError;

RemoteEntityResult reduce(std::expected<nlohmann::json, CommandError> reply) {
  if (!reply) {
    const CommandError& error = reply.error();
    // Absence can come as its own error kind or as an HTTP status of 404, and both become an
    // answer. The status is read only once the kind is known to be HttpStatus.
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
  // A reply without a record is kept apart from Gone, so a caller does not take it for a deletion.
  return RemoteEntity{RemoteEntity::Kind::Empty, nullptr};
}

std::expected<std::string, CommandError> entity_path(std::string_view path, std::string_view id) {
  return http::api_path({path, http::PathPart::id(id)});
}

}  // namespace

RemoteEntityResult fetch_remote_entity(std::string_view path, std::string_view id) {
  auto relative = TRY(entity_path(path, id));
  return reduce(http::api_get<nlohmann::json>(config::api_base_url(), relative, std::nullopt, true));
}

RemoteEntityResult fetch_remote_entity(std::string_view path, std::string_view id, std::chrono::milliseconds limit) {
  auto relative = TRY(entity_path(path, id));
  return reduce(http::api_get_within<nlohmann::json>(config::api_base_url(), relative, limit));
}

}  // namespace belmo::sync
