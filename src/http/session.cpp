/*
 * Keeps the process's signed-in user in one optional behind one mutex. Readers get a copy, and
 * writers replace or reset the user whole. The refresh and switch functions compare the stored
 * user with what their caller expects under the same lock as the write, so a late result cannot
 * overwrite a session that changed meanwhile.
 */
#include "http/session.hpp"

#include "util/log.hpp"

#include <mutex>

namespace belmo::http {
namespace {

std::mutex& user_mutex() {
  static std::mutex m;
  return m;
}

std::optional<User>& user_cell() {
  static std::optional<User> user;
  return user;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// A std::mutex is never poisoned: a thread that fails while holding it ends
// the process, so the "Failed to acquire lock on USER" case cannot arise.

std::optional<User> current_user() {
  std::lock_guard lock(user_mutex());
  return user_cell();
}

// A stored user whose token is empty counts as no session here.
bool has_session_token() {
  const auto user = current_user();
  return user && !user->token.empty();
}

void set_user(const User& user) {
  std::lock_guard lock(user_mutex());
  user_cell() = user;
  util::log::plain("Setting user: {}", user);
}

void clear_user() {
  std::lock_guard lock(user_mutex());
  user_cell().reset();
  util::log::plain("Sesión en memoria borrada");
}

// The refresh token a refresh started from identifies its session. Started from R1 with R1 still
// stored, the new user is applied. With R2 stored and a token present, the result is dropped and
// the caller gets the current token. With no user or an empty token, it is dropped without one.
RefreshOutcome set_user_from_refresh(std::string_view started_from, const User& refreshed) {
  std::lock_guard lock(user_mutex());
  auto& cell = user_cell();
  RefreshOutcome outcome;
  if (cell && cell->refresh_token == started_from) {
    cell = refreshed;
    util::log::plain("Setting user (refresh): {}", refreshed);
    outcome.kind = RefreshOutcome::Kind::Applied;
    return outcome;
  }
  if (cell && !cell->token.empty()) {
    outcome.kind = RefreshOutcome::Kind::OtherSession;
    outcome.current_token = cell->token;
  }
  util::log::plain("Se descarta un refresh que terminó con otra sesión vigente: {}",
                   outcome.kind == RefreshOutcome::Kind::OtherSession ? "hay otra sesión" : "sin sesión");
  return outcome;
}

bool clear_user_if_refresh_rejected(std::string_view rejected) {
  std::lock_guard lock(user_mutex());
  auto& cell = user_cell();
  // A user signed in since then holds another refresh token and stays; false tells the caller that
  // nothing was cleared.
  if (!cell || cell->refresh_token != rejected) return false;
  cell.reset();
  util::log::plain("Sesión en memoria borrada: el backend rechazó el refresh token");
  return true;
}

bool set_user_on_switch(const std::optional<std::string>& expected_email, const User& next) {
  std::lock_guard lock(user_mutex());
  auto& cell = user_cell();
  if (!expected_email || !cell || cell->token.empty()) return false;
  // Only A to Z are folded, so "ANA" matches "ana", while accented letters must agree byte for
  // byte.
  if (!equal_ignoring_ascii_case(cell->email, *expected_email)) return false;
  cell = next;
  util::log::plain("Setting user (switch): {}", next);
  return true;
}

}  // namespace belmo::http
