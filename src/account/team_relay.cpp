/*
 * Maps team commands to backend requests through one constant table, so a new command of this
 * shape needs a row and no code of its own. A caller finds the row by command name, then hands it
 * to `run_team_relay` with the text arguments and, for some rows, a JSON value. The run fills the
 * path first, then prepares the body, then sends, so a failure in either of the first two steps
 * returns before any request goes out. The table is the only state shared between calls, and
 * nothing here changes it once built.
 */
#include "account/team_relay.hpp"

#include "config/api_base_url.hpp"
#include "http/api_path.hpp"
#include "http/sessionless.hpp"
#include "json/dump.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace belmo::account {
namespace {

using Kind = RelayArgument::Kind;
using Verb = http::RequestKind::Type;
using Body = TeamRelay::Body;
using Session = TeamRelay::Session;

constexpr RelayArgument text(std::string_view key) { return {key, Kind::Text}; }
constexpr RelayArgument json_value(std::string_view key) { return {key, Kind::Json}; }

// Built on the first call and kept until the program ends, so pointers and spans into it stay good
// between calls. In each row the text arguments stand in the order of the "{}" marks they fill.
const std::vector<TeamRelay>& table() {
  static const std::vector<TeamRelay> rows = {
      // Access codes and anonymous sessions.
      {"create_access_code",
       {text("businessId"), json_value("data")},
       Verb::Post,
       "business/{}/access-codes",
       Body::Data},
      {"list_access_codes", {text("businessId")}, Verb::Get, "business/{}/access-codes"},
      {"revoke_access_code", {text("businessId"), text("code")}, Verb::Delete, "business/{}/access-codes/{}"},
      {"kick_anonymous_session",
       {text("businessId"), text("sessionId")},
       Verb::Delete,
       "business/{}/anonymous-sessions/{}"},
      {"get_access_preview", {text("token")}, Verb::Get, "access/preview/{}", Body::None, Session::Sessionless},
      {"redeem_access_code", {json_value("data")}, Verb::Post, "access/redeem", Body::Data, Session::Sessionless},
      // The user, roles and memberships.
      {"get_me_by_id", {text("data")}, Verb::Get, "me/{}"},
      {"get_roles", {}, Verb::Get, "roles"},
      {"get_my_invitations", {}, Verb::Get, "me/invitations"},
      {"leave_business", {text("businessId")}, Verb::Delete, "me/memberships/{}"},
      // Team members.
      {"get_team_members", {text("businessId")}, Verb::Get, "business/{}/members"},
      {"update_team_member",
       {text("businessId"), text("userId"), json_value("data")},
       Verb::Patch,
       "business/{}/members/{}",
       Body::Data},
      {"remove_team_member", {text("businessId"), text("userId")}, Verb::Delete, "business/{}/members/{}"},
      // Invitations.
      {"create_invitation",
       {text("businessId"), json_value("data")},
       Verb::Post,
       "business/{}/members/invitations",
       Body::Data},
      {"cancel_invitation",
       {text("businessId"), text("invitationId")},
       Verb::Delete,
       "business/{}/members/invitations/{}"},
      {"resend_invitation",
       {text("businessId"), text("invitationId")},
       Verb::Post,
       "business/{}/members/invitations/{}/resend",
       Body::EmptyObject},
      {"get_invitation_preview", {text("token")}, Verb::Get, "invitations/{}"},
      {"accept_invitation", {text("token")}, Verb::Post, "invitations/{}/accept", Body::EmptyObject},
      {"reject_invitation", {text("token")}, Verb::Post, "invitations/{}/reject", Body::EmptyObject},
  };
  return rows;
}

constexpr std::string_view kPlaceholder = "{}";

}  // namespace

std::span<const TeamRelay> team_relays() { return table(); }

// The match is exact, case included. An unknown command gives null; otherwise the pointer leads
// into the table and must not be freed.
const TeamRelay* find_team_relay(std::string_view command) {
  const auto& rows = table();
  const auto it = std::ranges::find(rows, command, &TeamRelay::command);
  return it == rows.end() ? nullptr : &*it;
}

// Fills the marks from left to right, one text each. Too few texts is an error, while surplus ones
// are ignored.
std::expected<std::string, http::CommandError> team_relay_path(const TeamRelay& relay,
                                                               std::span<const std::string> texts) {
  // An empty id at the end of a DELETE or PATCH would address the whole
  // collection ("business/b1/members/"): refused unsent.
  const bool guards_last = relay.verb == Verb::Delete || relay.verb == Verb::Patch;
  std::string path;
  // Only the template is searched for marks, never the text already put in `path`, so a value that
  // itself contains "{}" cannot take up the next argument.
  std::string_view rest = relay.path;
  std::size_t next = 0;
  while (true) {
    const auto at = rest.find(kPlaceholder);
    if (at == std::string_view::npos) break;
    path += rest.substr(0, at);
    rest.remove_prefix(at + kPlaceholder.size());
    if (next >= texts.size()) return std::unexpected(http::CommandError::unknown());  // a table row out of step
    const std::string& value = texts[next++];
    // By now `rest` holds what follows the mark, so it is empty only when the mark ends the path.
    // With "b1" and "", `remove_team_member` passes the empty id on to `path_segment`, whereas
    // `get_me_by_id` with "" skips it and gives "me/".
    if (value.empty() && !(guards_last && rest.empty())) continue;  // an empty segment, as asked
    auto segment = TRY(http::path_segment(value));
    path += segment;
  }
  // The tail after the last mark, such as "/resend", or the whole path for a row without marks,
  // such as "roles".
  path += rest;
  return path;
}

// `data` is read only for rows with `Body::Data`, where null is sent as the JSON text "null";
// other rows ignore it.
std::expected<nlohmann::ordered_json, http::CommandError> run_team_relay(const TeamRelay& relay,
                                                                         std::span<const std::string> texts,
                                                                         const nlohmann::ordered_json* data) {
  auto path = TRY(team_relay_path(relay, texts));

  std::string body;
  switch (relay.body) {
    case Body::None: break;
    case Body::EmptyObject: body = "{}"; break;
    case Body::Data:
      if (data) {
        auto written = json::dump_compact_strict(*data);
        if (!written) return std::unexpected(http::CommandError::parse_error());  // a text that is not UTF-8
        body = std::move(*written);
      } else {
        body = "null";
      }
      break;
  }

  http::RequestKind kind;
  kind.type = relay.verb;
  // GET and DELETE leave `kind.json` untouched. Every POST and PATCH row in the table names a
  // body, so `body` is not empty here; a new one with `Body::None` would assign an empty string.
  if (relay.verb == Verb::Post || relay.verb == Verb::Patch) kind.json = body;

  const http::JsonApi api{config::api_base_url()};
  if (relay.session == Session::Sessionless) {
    return http::request_json_sessionless<nlohmann::ordered_json>(api, kind, path);
  }
  return http::request_json<nlohmann::ordered_json>(api, kind, path);
}

}  // namespace belmo::account
