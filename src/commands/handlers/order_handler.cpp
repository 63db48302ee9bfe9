// The order commands answer their failures in two forms: "create_orders",
// "delete_orders" and "update_orders_finish" with a plain text (the error's
// display text, or the charge's own message), "update_orders" and the two
// reads with the CommandError's JSON form. Orders are answered with all ten
// keys in their declared order, absent values as null.
#include "commands/handlers/order_handler.hpp"

#include "commands/client_ids.hpp"
#include "commands/dispatcher.hpp"
#include "modules/orders/charge.hpp"
#include "modules/orders/commands.hpp"
#include "records/order_create.hpp"
#include "records/order_record.hpp"

namespace belmo::commands {

namespace {

Reply reply_error_text(const http::CommandError& error) {
  return reply_message(http::command_error_display_fmt(error));
}

Reply create_orders(const Arguments& args) {
  auto data = args.record<records::OrderCreate>("data");
  if (!data) return reply_argument_error(data.error());
  if (auto bad = client_id_error(args, "data", data->id)) return reply_argument_error(*bad);
  auto stored = orders::create_order_command(*data);
  if (!stored) return reply_error_text(stored.error());
  return reply_record(*stored);
}

Reply update_orders(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto data = args.record<records::OrderCreate>("data");
  if (!data) return reply_argument_error(data.error());
  auto done = orders::update_order_command(*id, *data);
  if (!done) return reply_error(done.error());
  return reply_null();
}

Reply update_orders_finish(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto finish = args.record<records::OrderFinish>("data");
  if (!finish) return reply_argument_error(finish.error());
  auto charged = orders::charge_order(*id, *finish);
  if (!charged) return reply_message(charged.error());
  return reply_null();
}

Reply get_orders(const Arguments&) {
  auto listed = orders::get_orders_command();
  if (!listed) return reply_error(listed.error());
  return reply_record(*listed);
}

Reply get_orders_by_id(const Arguments& args) {
  auto id = args.text("data");
  if (!id) return reply_argument_error(id.error());
  auto order = orders::get_order_command(*id);
  if (!order) return reply_error(order.error());
  return reply_record(*order);
}

Reply delete_orders(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto done = orders::delete_order_command(*id);
  if (!done) return reply_error_text(done.error());
  return reply_null();
}

}  // namespace

void register_order_commands() {
  register_command("create_orders", create_orders);
  register_command("update_orders", update_orders);
  register_command("update_orders_finish", update_orders_finish);
  register_command("get_orders", get_orders);
  register_command("get_orders_by_id", get_orders_by_id);
  register_command("delete_orders", delete_orders);
}

}  // namespace belmo::commands
