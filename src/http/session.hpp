// USER: the in-memory session (the signed-in user with both tokens). It is
// empty at process start and changes only through the setters below, each of
// which tests its rule and changes the session in one holding of the session
// lock. Readers always get a copy.
//
// Any thread. The lock is held only for a copy, a comparison and a swap, and
// never across a wait; no operation here calls out while holding it except
// to write its log line.
#pragma once

#include "records/account_user.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace belmo::http {

using records::User;

// What `set_user_from_refresh` did.
struct RefreshOutcome {
  enum class Kind { Applied, NoSession, OtherSession };
  Kind kind = Kind::NoSession;
  std::string current_token;  // OtherSession: the token of the session that is current

  friend bool operator==(const RefreshOutcome&, const RefreshOutcome&) = default;
};

// A copy of the session, or nothing.
std::optional<User> current_user();

// A session is held and its token is not empty.
bool has_session_token();

// Replaces the session, whatever it held ("Setting user: …").
void set_user(const User& user);

// Empties the session, whatever it held ("Sesión en memoria borrada").
void clear_user();

// Stores `refreshed` only while the session still holds `started_from` as
// its refresh token.
RefreshOutcome set_user_from_refresh(std::string_view started_from, const User& refreshed);

// Empties the session only when its refresh token is `rejected`; true when
// it did.
bool clear_user_if_refresh_rejected(std::string_view rejected);

// Stores `next` only while the session (with a non-empty token) belongs to
// `expected_email`, compared with ASCII letters case-insensitively.
bool set_user_on_switch(const std::optional<std::string>& expected_email, const User& next);

}  // namespace belmo::http
