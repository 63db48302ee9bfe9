/*
 * Runs the Google sign-in when the front end asks for it and answers either the token or the
 * error; the handler ignores its arguments.
 */
#include "commands/handlers/google_auth_handler.hpp"

#include "account/google_sign_in.hpp"
#include "commands/dispatcher.hpp"

#include <nlohmann/json.hpp>

namespace belmo::commands {

namespace {

Reply start_google_oauth(const Arguments&) {
  auto token = account::start_google_oauth();
  if (!token) return reply_error(token.error());
  return reply_value(nlohmann::ordered_json(std::move(*token)));
}

}  // namespace

void register_google_auth_commands() { register_command("start_google_oauth", start_google_oauth); }

}  // namespace belmo::commands
