/*
 * Sends each notice through one helper that asks for the app handle on every call, so a notice
 * without a handle fails at once instead of waiting. Both failures give the caller Unknown; only
 * the log line tells a missing handle from a refused event.
 */
#include "http/notices.hpp"

#include "shell/globals.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

namespace belmo::http {
namespace {

std::expected<void, CommandError> emit(std::string_view event, const nlohmann::ordered_json& payload,
                                       std::string_view failure_message) {
  auto handle = shell::try_app_handle();
  if (!handle) {
    util::log::error("App handle not set");
    return std::unexpected(CommandError::unknown());
  }
  if (auto sent = handle->emit(event, payload); !sent) {
    util::log::error("{}: {}", failure_message, sent.error());
    return std::unexpected(CommandError::unknown());
  }
  return {};
}

}  // namespace

// The ordered JSON type keeps the members in the order user_to_json wrote them.
std::expected<void, CommandError> emit_user_changed(const records::User& user) {
  // The written form of User; parsing our own compact text cannot fail.
  nlohmann::ordered_json payload = nlohmann::ordered_json::parse(records::user_to_json(user), nullptr, false);
  return emit("user-changed", payload, "Failed to emit userAuthenticated event");
}

// The nullptr converts to a JSON null, not to an empty object.
std::expected<void, CommandError> emit_auth_error() {
  return emit("auth-error", nullptr, "Failed to emit authError event");
}

std::expected<void, CommandError> emit_clock_wrong() {
  return emit("clock-wrong", nullptr, "Failed to emit clockWrong event");
}

}  // namespace belmo::http
