// The audit log of a business, which lives on the backend only: one GET of
// "business/{businessId}/audit-log" with the front end's query, its JSON
// answer handed on as it came. Nothing is kept locally.
//
// The business id is placed as exactly one path segment; the query suffix
// ("" or "?…"; a text without the "?" is taken whole as the query) never
// changes the path: the bytes a query cannot hold, "#" among them, are
// percent-encoded, and "%XX" escapes already there are kept.
//
// Blocking; call from a task thread. No state of its own.
#pragma once

#include "http/command_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace belmo::history {

// The request path under the API base URL; the path-segment error for an id
// that cannot be one ("", ".", "..").
std::expected<std::string, http::CommandError> audit_log_path(std::string_view business_id,
                                                              std::string_view query_suffix);

// The backend's answer, or the API client's error.
std::expected<nlohmann::ordered_json, http::CommandError> get_audit_log(std::string_view business_id,
                                                                        std::string_view query_suffix);

}  // namespace belmo::history
