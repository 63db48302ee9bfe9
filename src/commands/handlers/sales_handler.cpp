// "create_sale" takes exactly one sale (a `SaleCreate`, never a list) and
// answers the stored `Sale`; "get_sales" answers the current business day's
// sales; "delete_sale" answers {"outcome", "warning"} or the user's text.
// Sales are answered in their declared key order.
//
// The ids a new sale brings (its own "id" when given, each item's
// "productId") are stored, queued and sent as path segments (see
// client_ids.hpp); a sale with one that cannot be is refused as a whole
// before anything is stored.
#include "commands/handlers/sales_handler.hpp"

#include "commands/client_ids.hpp"
#include "commands/dispatcher.hpp"
#include "json/write.hpp"
#include "modules/sales/commands.hpp"
#include "records/history_records.hpp"
#include "records/sale_create.hpp"
#include "records/sale_record.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace belmo::commands {

namespace {

std::optional<std::string> sale_ids_problem(const records::SaleCreate& sale) {
  if (sale.id) {
    if (auto problem = client_id_problem("the sale id", *sale.id)) return problem;
  }
  for (std::size_t i = 0; i < sale.items.size(); ++i) {
    if (auto problem = named_id_problem(fmt::format("the product id of item {}", i + 1), sale.items[i].product_id)) {
      return problem;
    }
  }
  return std::nullopt;
}

// The stored sale is written as text straight from its record, the text its
// value would give: a sale of many items is not built as a value, written
// out and freed again. A text that is not UTF-8 is answered as the value.
TextReply create_sale(const Arguments& args) {
  auto sale = args.record<records::SaleCreate>("sale");
  if (!sale) return reply_argument_error(sale.error());
  if (auto problem = sale_ids_problem(*sale)) return reply_argument_error(args.invalid("sale", *problem));
  auto stored = sales::create_sale_command(*sale);
  if (!stored) return reply_error(stored.error());
  if (stored->text) return ReplyText{std::move(*stored->text)};
  return reply_record_text(stored->sale);
}

TextReply get_sales(const Arguments&) {
  auto listed = sales::get_sales_command();
  if (!listed) return reply_error(listed.error());
  return reply_list(*listed);
}

Reply delete_sale(const Arguments& args) {
  auto sale_id = args.text("saleId");
  if (!sale_id) return reply_argument_error(sale_id.error());
  auto restore = args.optional_bool("restoreStock");
  if (!restore) return reply_argument_error(restore.error());
  auto invoiced = args.optional_bool("invoiced");
  if (!invoiced) return reply_argument_error(invoiced.error());
  auto created_at = args.optional_text("createdAt");
  if (!created_at) return reply_argument_error(created_at.error());
  auto done = sales::delete_sale_command({*sale_id, *restore, *invoiced, *created_at});
  if (!done) return reply_message(done.error());
  return reply_record(*done);
}

}  // namespace

void register_sales_commands() {
  // The sale's one event ("sync-queue-changed", after its commit) is
  // followed by nothing but its upload's launch and its answer's text.
  // A sale holds no free value: the protocol reads it from the line's text.
  register_text_command("create_sale", create_sale, AnswerTiming::RightAfterEvents,
                        read_ahead_as<records::SaleCreate>("sale"));
  register_text_command("get_sales", get_sales);
  register_command("delete_sale", delete_sale);
}

}  // namespace belmo::commands
