// Each body builds its own controller, so it stays on the business it began
// with. A successful list asks for one background pull; a change starts its
// upload once the transaction is committed; updates and deletes wake the
// drain whenever they queued a row.
#include "commands/handlers/category_handler.hpp"

#include "commands/dispatcher.hpp"
#include "modules/factories.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/queue.hpp"
#include "records/catalog.hpp"
#include "records/sync_write_reply.hpp"
#include "runtime/drain_signal.hpp"

namespace belmo::commands {
namespace {


Reply get_categories(const Arguments&) {
  auto controller = modules::build_category_controller();
  if (!controller) return reply_error(controller.error());
  auto listed = (*controller)->get_all();
  if (!listed) return reply_error(listed.error());
  outbox::request_pull();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const records::Category& c : *listed) {
    out.push_back(json::to_json_value<records::Category, nlohmann::ordered_json>(c));
  }
  return out;
}

Reply create_categories(const Arguments& args) {
  auto form = args.record<records::CategoryCreate>("data");
  if (!form) return reply_argument_error(form.error());
  auto controller = modules::build_category_controller();
  if (!controller) return reply_error(controller.error());
  auto stored = categories::services::create(*controller, *form);
  if (!stored) return reply_error(stored.error());
  categories::launch_category_create_push(*stored);
  return reply_record(*stored);
}

Reply update_categories(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto form = args.record<records::CategoryCreate>("data");
  if (!form) return reply_argument_error(form.error());
  auto controller = modules::build_category_controller();
  if (!controller) return reply_error(controller.error());
  auto [stored, row_id] =
      outbox::track_command_changes([&] { return categories::services::update(*controller, *id, *form); });
  if (row_id) runtime::signal_drain();
  if (!stored) return reply_error(stored.error());
  categories::launch_category_update_push(row_id, *stored);
  return reply_record(*stored);
}

Reply delete_categories(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto controller = modules::build_category_controller();
  if (!controller) return reply_error(controller.error());
  auto [done, row_id] = outbox::track_command_changes([&] { return categories::services::delete_(*controller, *id); });
  if (row_id) runtime::signal_drain();
  if (!done) return reply_error(done.error());
  categories::launch_category_delete_push(*id, row_id);
  return reply_record(records::IdResponse{*id});
}

}  // namespace

void register_category_commands() {
  register_command("get_categories", get_categories);
  register_command("create_categories", create_categories);
  register_command("update_categories", update_categories);
  register_command("delete_categories", delete_categories);
}

}  // namespace belmo::commands
