// The header sets of backend requests.
//
// `build_headers`: the full set of every session request, in this order:
// Content-Type "application/json; charset=utf-8", x-api-version "2",
// x-sync-client "2", x-last-sync and x-device-id from the settings (each only
// when present), Authorization "Bearer <token>". It holds the business
// guard: inside a business scope, a token whose "bid" is not the scope's
// business is refused with BusinessChanged (and a yellow warning), so the
// request is never sent.
//
// `base_headers`: the reduced set of requests made without a session:
// Content-Type, x-api-version and x-device-id.
//
// A value that cannot stand in a header (a control character other than a
// tab) is never sent: such a setting, or such a token, leaves its header out.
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

// The token is the given one; none given: the session's; no session: "".
std::expected<HeaderMap, CommandError> build_headers(const std::optional<std::string>& token = std::nullopt);

HeaderMap base_headers();

}  // namespace belmo::http
