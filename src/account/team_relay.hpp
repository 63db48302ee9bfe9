// The remote team commands: access codes and anonymous sessions, the user's
// own record, roles and memberships, team members and invitations. None of
// them keeps data of its own; each is one request to the backend, described
// by one row of the relay table: the command's name, its arguments in
// reading order, the verb, the path format (one "{}" per text argument, in
// order), the body and whether the request is signed with the session.
//
// `run_team_relay` fills the path (each text one percent-encoded segment),
// sends the one request and gives the backend's JSON reply unchanged, member
// order included, or the API client's CommandError. It changes nothing
// locally and logs nothing. Signed-in relays go through `request_json`
// (refresh, one resend after a 401); sessionless ones carry no session at
// all. They run outside any business scope: the business they act on is the
// one they name.
//
// The table is constant data; `run_team_relay` blocks and is called from a
// command's task thread, any number at once.
#pragma once

#include "http/command_error.hpp"
#include "http/json_requests.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::account {

struct RelayArgument {
  enum class Kind { Text, Json };
  std::string_view key;
  Kind kind = Kind::Text;
};

struct TeamRelay {
  enum class Body { None, Data, EmptyObject };  // Data: the Json argument as compact JSON; EmptyObject: "{}"
  enum class Session { SignedIn, Sessionless };
  std::string_view command;
  std::vector<RelayArgument> arguments;  // reading order; the Text ones fill the path's "{}" in order
  http::RequestKind::Type verb = http::RequestKind::Type::Get;
  std::string_view path;
  Body body = Body::None;
  Session session = Session::SignedIn;
};

std::span<const TeamRelay> team_relays();
// The row of `command`, or nullptr.
const TeamRelay* find_team_relay(std::string_view command);

// The path of `relay` with `texts` (one per Text argument, in order) in its
// placeholders. A value is one segment, percent-encoded; "." and ".." are
// refused like any path identifier, and an empty value stays an empty
// segment, except as the last segment of a DELETE or PATCH, where it would
// address the whole collection and is refused too.
std::expected<std::string, http::CommandError> team_relay_path(const TeamRelay& relay,
                                                               std::span<const std::string> texts);

// Sends the relay's request; `data` is the Json argument (ignored when the
// row has none).
std::expected<nlohmann::ordered_json, http::CommandError> run_team_relay(const TeamRelay& relay,
                                                                         std::span<const std::string> texts,
                                                                         const nlohmann::ordered_json* data);

}  // namespace belmo::account
