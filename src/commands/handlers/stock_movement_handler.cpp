// "get_stock_movements" answers one kardex page; "create_stock_movements"
// answers null once the movements and their batch row are stored.
#include "commands/handlers/stock_movement_handler.hpp"

#include "commands/dispatcher.hpp"
#include "modules/entity_push/launch.hpp"
#include "modules/ingredients/with_db.hpp"
#include "modules/stock_movements/listing.hpp"
#include "modules/stock_movements/manual_movements.hpp"
#include "runtime/drain_signal.hpp"

namespace belmo::commands {

namespace {

Reply get_stock_movements(const Arguments& args) {
  stock_movements::KardexQuery query;
  // No default and no upper bound is applied here; the value goes into the query as it was read.
  auto limit = args.optional_whole("limit");
  if (!limit) return reply_argument_error(limit.error());
  query.limit = *limit;
  // Pairs each argument's name with the address of the query field it fills, so four texts share
  // one check. They are read in this order, and the first wrong one ends the command before the
  // database is used.
  for (auto [key, slot] : {std::pair{"cursor", &query.cursor}, std::pair{"type", &query.type},
                           std::pair{"origin", &query.origin}, std::pair{"from", &query.from}}) {
    auto value = args.optional_text(key);
    if (!value) return reply_argument_error(value.error());
    *slot = std::move(*value);
  }
  auto page = inventory::with_db([&](db::Connection& c) { return stock_movements::stock_movements_page(c, query); });
  if (!page) return reply_error(page.error());
  return reply_record(*page);
}

Reply create_stock_movements(const Arguments& args) {
  auto movements = args.records<records::ManualMovementInput>("movements");
  if (!movements) return reply_argument_error(movements.error());
  auto batch =
      inventory::with_db([&](db::Connection& c) { return stock_movements::record_manual_movements(c, *movements); });
  if (!batch) return reply_error(batch.error());
  // Three outcomes meet here: a failure has already returned, an empty result means there is no
  // batch to follow up, and a batch may exist without being queued. Only a queued one wakes the
  // drain and starts an upload.
  if (*batch && (*batch)->queued) {
    runtime::signal_drain();
    // The batch's id and movements are moved into the launch, so `batch` must not be read after
    // this.
    entity_push::launch(&stock_movements::push_stock_movement, std::move((*batch)->batch_id),
                        std::move((*batch)->movements));
  }
  return reply_null();
}

}  // namespace

void register_stock_movement_commands() {
  register_command("get_stock_movements", get_stock_movements);
  register_command("create_stock_movements", create_stock_movements);
}

}  // namespace belmo::commands
