/*
 * Records one call's hand-entered movements locally and uploads them as a batch. One loop builds
 * two parallel lists, the kardex rows that change the stock and the records to send, and each pair
 * shares one id. The first list is applied and the second queued in a single transaction. The
 * direct upload then takes the returned batch id and movements, serializes them again and posts
 * them, so it belongs after a recording that returned a queued batch.
 */
#include "modules/stock_movements/manual_movements.hpp"

#include "config/api_base_url.hpp"
#include "db/transaction.hpp"
#include "http/db_failure.hpp"
#include "http/reply_reader.hpp"
#include "http/trusted_time.hpp"
#include "http/typed_requests.hpp"
#include "json/write.hpp"
#include "modules/stock_movements/kardex.hpp"
#include "modules/store/entity_store.hpp"
#include "outbox/direct.hpp"
#include "outbox/direct_outcome.hpp"
#include "outbox/queue.hpp"
#include "outbox/stock_places.hpp"
#include "records/entity_kind.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"
#include "util/try.hpp"
#include "records/sync_enums.hpp"

#include <nlohmann/json.hpp>

namespace belmo::stock_movements {
namespace {


constexpr std::string_view kEntity = records::kinds::stock_movement;

// The switch has no default, so compiler warnings can point out an enumerator added later. The
// return after it catches a value outside the enumerators and files it as In.
KardexType kardex_type(records::MovementType type) {
  switch (type) {
    case records::MovementType::In: return KardexType::In;
    case records::MovementType::Out: return KardexType::Out;
    case records::MovementType::Waste: return KardexType::Waste;
    case records::MovementType::Adjust: return KardexType::Adjust;
  }
  return KardexType::In;
}

// The signed change of one input: a count measures it from the stock as it
// was before the call.
std::expected<double, CommandError> change_of(db::Connection& connection, const records::ManualMovementInput& input) {
  // A count becomes a difference: stock 12 and setTo 9 give -3. The stock is read before the check
  // for a stray quantity, so an unknown ingredient answers NotFound even when the input carries
  // both values.
  if (input.set_to) {
    auto stock = connection.query_one("SELECT stock FROM ingredients WHERE id = ?",
                                      [](const db::Row& row) { return row.real(0); }, input.ingredient_id);
    if (!stock) return std::unexpected(CommandError::not_found());
    if (input.quantity) return std::unexpected(CommandError::unknown());
    return *input.set_to - *stock;
  }
  if (!input.quantity) return std::unexpected(CommandError::unknown());
  // The quantity passes through with the sign it came with; the movement's type is not consulted
  // here.
  return *input.quantity;
}

std::string body_text(const std::vector<records::ManualMovement>& movements) {
  return json::to_json_text(records::ManualMovementsBody{movements});
}

}  // namespace

std::expected<std::optional<ManualBatch>, CommandError> record_manual_movements(
    db::Connection& connection, const std::vector<records::ManualMovementInput>& inputs) {
  if (inputs.empty()) return std::nullopt;
  const util::Instant now = util::now();
  // One instant serves the whole call. When the clock is not trustworthy the time is left out
  // rather than sent wrong, and the counts then carry none.
  const std::optional<std::string> counted_at =
      http::clock_trustworthy() ? std::optional<std::string>(util::to_rfc3339_millis_z(now)) : std::nullopt;

  ManualBatch batch;
  std::vector<KardexMovement> kardex;
  for (const records::ManualMovementInput& input : inputs) {
    auto change = TRY(change_of(connection, input));
    std::string id = util::new_uuid_v4();
    // The kardex row copies the id before the line below moves it into the upload record; swapping
    // the two would store an empty or unspecified id. Only counts get counted_at here, while the
    // upload record is offered it for every type.
    kardex.push_back({input.set_to, input.unit_cost, input.ingredient_id, movement_quantity_text(change), "manual",
                      id, input.note, kardex_type(input.type), input.set_to ? counted_at : std::nullopt});
    batch.movements.push_back(records::make_manual_movement(input, std::move(id), counted_at));
  }

  std::string payload;
  // Serializing before the transaction opens means a failure here leaves nothing to undo, and the
  // write lock is not held meanwhile.
  try {
    payload = body_text(batch.movements);
  } catch (const std::exception& e) {
    return http::db_failure("No se pudo serializar los movimientos para outbox: ", std::string_view(e.what()));
  }
  batch.batch_id = util::new_uuid_v4();

  auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
  if (!tx) return http::db_failure("Transaction begin error: ", tx.error());
  TRY(apply_movements_in_transaction(connection, OtherOrigin{}, kardex, std::nullopt, std::nullopt,
                                                std::chrono::milliseconds(0), util::to_rfc3339(now)));
  // Under suppression the stock change still commits; only the outbox row is left out, and
  // `queued` stays false to tell the caller so.
  if (!outbox::outbox_suppressed()) {
    TRY(outbox::enqueue(connection, {kEntity, batch.batch_id, "create", payload},
                               {.next_attempt_at = now, .failure_label = "insertar en outbox"}));
    batch.queued = true;
  }
  if (auto done = tx->commit(); !done) return http::db_failure("Transaction commit error: ", done.error());
  return batch;
}

void push_stock_movement(std::string batch_id, std::vector<records::ManualMovement> movements) {
  // Without a ticket nothing is sent from here.
  std::optional<outbox::DirectAttempt> ticket = outbox::begin_direct_create(kEntity, batch_id, "create");
  if (!ticket) return;
  std::string body;
  try {
    body = body_text(movements);
  } catch (const std::exception&) {
    return;  // the row stays for the drain
  }
  // What the server made of a count is read back from the feed.
  std::optional<std::int64_t> placed_at;
  // placed_at goes in by reference and is looked at only after a successful reply; while it stays
  // empty, no rows are placed.
  auto reply = http::request_placed(
      placed_at,
      [&] { return http::api_post<nlohmann::json>(config::api_base_url(), records::path_of(records::SyncModule::StockMovement), body, true); },
      outbox::must_read_back(kEntity, "create"));
  // The ticket is moved into exactly one of the two outcomes, so this branch must return before
  // the finishing call below.
  if (!reply) {
    outbox::resolve_direct_create(std::move(*ticket), reply.error());
    return;
  }
  outbox::finish_direct_create(std::move(*ticket));
  if (placed_at) outbox::place_uploaded_rows(kEntity, batch_id, "create", body, *placed_at);
}

}  // namespace belmo::stock_movements
