// As the category commands; besides, "update_products" reads a whole
// `Product` (its own "id" is ignored: the argument names the product) and
// "delete_products" answers a failure with the error's display text.
#include "commands/handlers/product_handler.hpp"

#include "commands/dispatcher.hpp"
#include "modules/factories.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/queue.hpp"
#include "records/catalog.hpp"
#include "records/sync_write_reply.hpp"
#include "runtime/drain_signal.hpp"

namespace belmo::commands {
namespace {


Reply get_products(const Arguments&) {
  auto controller = modules::build_product_controller();
  if (!controller) return reply_error(controller.error());
  auto listed = (*controller)->get_all();
  if (!listed) return reply_error(listed.error());
  outbox::request_pull();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const records::Product& p : *listed) {
    out.push_back(json::to_json_value<records::Product, nlohmann::ordered_json>(p));
  }
  return out;
}

Reply create_products(const Arguments& args) {
  auto form = args.record<records::ProductCreate>("data");
  if (!form) return reply_argument_error(form.error());
  auto controller = modules::build_product_controller();
  if (!controller) return reply_error(controller.error());
  auto stored = products::services::create(*controller, *form);
  if (!stored) return reply_error(stored.error());
  products::launch_product_create_push(*stored);
  return reply_record(*stored);
}

Reply update_products(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto data = args.record<records::Product>("data");
  if (!data) return reply_argument_error(data.error());
  auto controller = modules::build_product_controller();
  if (!controller) return reply_error(controller.error());
  auto [stored, row_id] =
      outbox::track_command_changes([&] { return products::services::update(*controller, *id, *data); });
  if (row_id) runtime::signal_drain();
  if (!stored) return reply_error(stored.error());
  products::launch_product_update_push(row_id, *stored);
  return reply_record(*stored);
}

Reply delete_products(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto controller = modules::build_product_controller();
  if (!controller) return reply_message(http::command_error_display_fmt(controller.error()));
  auto [done, row_id] = outbox::track_command_changes([&] { return products::services::delete_(*controller, *id); });
  if (row_id) runtime::signal_drain();
  if (!done) return reply_message(http::command_error_display_fmt(done.error()));
  products::launch_product_delete_push(*id, row_id);
  return reply_record(records::IdResponse{*id});
}

}  // namespace

void register_product_commands() {
  register_command("get_products", get_products);
  register_command("create_products", create_products);
  register_command("update_products", update_products);
  register_command("delete_products", delete_products);
}

}  // namespace belmo::commands
