// The ids a create brings from the front end (the new record's own "id",
// and the ids a sale names for its products). The record's own id is stored,
// queued and later sent as one path segment of the backend's URL, so it must
// be one that a segment can carry: not empty, no control character (below
// U+0020, and U+007F), and neither "." nor "..", which URL handling removes
// from a path (the row's update, delete or void could never be sent).
//
// Pure; any thread. Every create command that takes a client id checks it
// here before anything is stored.
#pragma once

#include "commands/arguments.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace belmo::commands {

// What is wrong with the new record's own id, as the reason of an argument
// error ("the sale id must not be empty"), or nothing; `what` names the id.
std::optional<std::string> client_id_problem(std::string_view what, std::string_view id);

// The same without the dot rule, for an id the new record only names (a
// sale item's product, which may have been stored before ids were checked).
std::optional<std::string> named_id_problem(std::string_view what, std::string_view id);

// The argument error for `key` of a create whose optional own id is wrong,
// or nothing (no id given, or a good one).
std::optional<ArgumentError> client_id_error(const Arguments& args, std::string_view key,
                                             const std::optional<std::string>& id);

}  // namespace belmo::commands
