// The small synchronous commands that hand the front end what the back end
// already holds: the session token, its business, and the count of a
// business's changes still waiting to be uploaded.
#include "commands/dispatcher.hpp"
#include "commands/registration.hpp"
#include "db/business_folder.hpp"
#include "db/row_queries.hpp"
#include "http/session.hpp"
#include "outbox/rows.hpp"
#include "http/token_claims.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

namespace belmo::commands {

namespace {

Reply get_current_token(const Arguments&) {
  auto user = http::current_user();
  if (!user) return reply_null();
  return nlohmann::json(user->token);
}

Reply get_current_token_business_id(const Arguments&) {
  auto user = http::current_user();
  if (!user) return reply_null();
  auto bid = http::token_business_id(user->token);
  return bid ? nlohmann::json(*bid) : nlohmann::json(nullptr);
}

Reply get_pending_uploads(const Arguments& args) {
  auto business = args.text("businessId");
  if (!business) return reply_argument_error(business.error());
  const std::string id(util::trim_white_space(*business));
  if (id.empty()) return nlohmann::json(0);
  const auto folder = db::business_dir(std::string_view(id));
  const std::int64_t outbox = outbox::count_rows_in_file(folder / "database.sqlite").value_or(0);
  const std::int64_t legacy = db::count_table_rows(folder / "sync.sqlite", "pending_sync").value_or(0);
  return nlohmann::json(outbox + legacy);
}

}  // namespace

void register_session_commands() {
  register_command("get_current_token", get_current_token);
  register_command("get_current_token_business_id", get_current_token_business_id);
  register_command("get_pending_uploads", get_pending_uploads);
}

}  // namespace belmo::commands
