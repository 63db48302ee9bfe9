// "set_user_authenticated": reads "user" (absent or null: a sign-out) and
// hands it over, then starts the day cut-off check for a signed-in user it
// accepted; the reply is always null once the argument is read.
#include "commands/handlers/account_handler.hpp"

#include "account/session_handover.hpp"
#include "commands/dispatcher.hpp"
#include "modules/history/closing_config.hpp"
#include "records/account_user.hpp"

namespace belmo::commands {

namespace {

Reply set_user_authenticated(const Arguments& args) {
  auto user = args.optional_record<records::User>("user");
  if (!user) return reply_argument_error(user.error());
  // A signed-in user the hand-over accepts (a token, a refresh token not
  // refused before) gets the day cut-off check once the hand-over is done.
  const bool signs_in = *user && !(*user)->token.empty() && !account::refresh_token_was_rejected((*user)->refresh_token);
  account::set_user_authenticated(*user);
  if (signs_in) history::spawn_check_closing_config();
  return reply_null();
}

}  // namespace

void register_account_commands() { register_command("set_user_authenticated", set_user_authenticated); }

}  // namespace belmo::commands
