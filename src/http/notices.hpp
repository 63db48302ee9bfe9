// The three session notices to the front end: "user-changed" (the session
// in memory is now this user; payload the User with both tokens),
// "auth-error" and "clock-wrong" (payload null). Synchronous: each returns
// once the shell accepted or refused the event; nothing is queued or sent
// again. A failure writes one line to the error stream and gives Unknown.
//
// Any thread.
#pragma once

#include "http/command_error.hpp"
#include "records/account_user.hpp"

#include <expected>

namespace belmo::http {

std::expected<void, CommandError> emit_user_changed(const records::User& user);
std::expected<void, CommandError> emit_auth_error();
std::expected<void, CommandError> emit_clock_wrong();

}  // namespace belmo::http
