// The header sets of backend requests, all written by `headers_of`, in this
// order: Content-Type, x-api-version "2", then for a session request
// x-sync-client "2" and x-last-sync from the settings, then x-device-id from
// the settings, then for a session request Authorization "Bearer <token>".
// A setting that is absent leaves its header out.
//
// - Session: every request of a signed-in session; Content-Type
//   "application/json; charset=utf-8".
// - Sessionless: requests made without a session; Content-Type
//   "application/json; charset=utf-8".
// - Refresh: the session refresh; Content-Type "application/json".
//
// `build_headers` is the Session set with the business guard: inside a
// business scope, a token whose "bid" is not the scope's business is
// refused with BusinessChanged (and a yellow warning), so the request is
// never sent. `base_headers` is the Sessionless set.
//
// A value that cannot stand in a header (a control character other than a
// tab) is never sent: such a setting, or such a token, leaves its header out.
// The User-Agent is the API client's own (api_client.hpp).
//
// Any thread; each call reads the settings and the session afresh.
#pragma once

#include "http/command_error.hpp"
#include "http/header_map.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::http {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kBusinessGuardWarning =
    "[negocio] petición cancelada: el token es de otro negocio que la pasada en curso";

enum class HeaderSet { Session, Sessionless, Refresh };

// The headers of `set`; `token` only counts for Session.
HeaderMap headers_of(HeaderSet set, std::string_view token = {});

// The token is the given one; none given: the session's; no session: "".
std::expected<HeaderMap, CommandError> build_headers(const std::optional<std::string>& token = std::nullopt);

HeaderMap base_headers();

}  // namespace belmo::http
