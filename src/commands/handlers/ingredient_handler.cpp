// Failures answer the CommandError ("Unknown"); "delete_ingredients" answers
// the error's display text ("Unknown error") and {"id"} on success.
#include "commands/handlers/ingredient_handler.hpp"

#include "commands/client_ids.hpp"
#include "commands/dispatcher.hpp"
#include "modules/entity_push/launch.hpp"
#include "modules/ingredients/push.hpp"
#include "modules/ingredients/repository.hpp"
#include "modules/ingredients/with_db.hpp"
#include "records/sync_write_reply.hpp"
#include "runtime/drain_signal.hpp"

#include <nlohmann/json.hpp>

namespace belmo::commands {
namespace {

Reply get_ingredients(const Arguments&) {
  auto listed = inventory::with_db([](db::Connection& c) { return ingredients::list_ingredients(c); });
  if (!listed) return reply_error(listed.error());
  // Starting from an explicit array makes an empty list answer [] instead of null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const records::Ingredient& ingredient : *listed) {
    out.push_back(json::to_json_value<records::Ingredient, nlohmann::ordered_json>(ingredient));
  }
  return out;
}

// The record is read and its id checked before the database is touched, so a refused argument
// stores, signals and uploads nothing.
Reply create_ingredients(const Arguments& args) {
  auto data = args.record<records::Ingredient>("data");
  if (!data) return reply_argument_error(data.error());
  if (auto bad = client_id_error(args, "data", data->id)) return reply_argument_error(*bad);
  auto stored =
      inventory::with_db([&](db::Connection& c) { return ingredients::create_ingredient_with_outbox(c, *data); });
  if (!stored) return reply_error(stored.error());
  // Signalled only once the write has succeeded; a failed write has already returned above and
  // wakes nothing.
  runtime::signal_drain();
  // The upload and the reply both take the record that the write returned, not the one the front
  // end sent, so the two agree.
  entity_push::launch_create(&ingredients::try_sync::push_ingredient_create, *stored);
  return reply_record(*stored);
}

// The "id" argument is passed on its own beside the record and is read first, so when both are bad
// the error is about "id".
Reply update_ingredients(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto data = args.record<records::Ingredient>("data");
  if (!data) return reply_argument_error(data.error());
  auto updated = inventory::with_db(
      [&](db::Connection& c) { return ingredients::update_ingredient_with_outbox(c, *id, *data); });
  if (!updated) return reply_error(updated.error());
  runtime::signal_drain();
  // The write hands back two things: the row id, which goes to the direct upload only, and the
  // ingredient, which goes to both the upload and the reply.
  entity_push::launch(&ingredients::try_sync::push_ingredient_update, updated->row_id, updated->ingredient);
  return reply_record(updated->ingredient);
}

// Unlike the other three commands, a database failure is answered here as the error's display
// text, so a caller can't read it as a JSON error object. Argument errors keep the common form.
Reply delete_ingredients(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto row_id =
      inventory::with_db([&](db::Connection& c) { return ingredients::delete_ingredient_with_outbox(c, *id); });
  if (!row_id) return reply_message(http::command_error_display_fmt(row_id.error()));
  runtime::signal_drain();
  // After the delete there is no record to send, so the upload gets the row id and the
  // ingredient's id.
  entity_push::launch(&ingredients::try_sync::push_ingredient_delete, *row_id, *id);
  // The id answered is the argument itself, not a value read from the database.
  return reply_record(records::IdResponse{*id});
}

}  // namespace

void register_ingredient_commands() {
  register_command("get_ingredients", get_ingredients);
  register_command("create_ingredients", create_ingredients);
  register_command("update_ingredients", update_ingredients);
  register_command("delete_ingredients", delete_ingredients);
}

}  // namespace belmo::commands
