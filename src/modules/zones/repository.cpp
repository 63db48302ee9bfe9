#include "modules/zones/repository.hpp"

#include "db/row_decoders.hpp"
#include "db/transaction.hpp"
#include "json/write.hpp"
#include "outbox/adoption.hpp"
#include "outbox/base.hpp"
#include "outbox/queue.hpp"
#include "runtime/drain_signal.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace belmo::zones {

using http::CommandError;

namespace {

constexpr std::string_view kEntity = "zone";

// The red line of a failed step, and the error the caller gets.
std::unexpected<CommandError> failed(std::string_view what, const std::string& error) {
  util::log::error("{}{}", what, error);
  return std::unexpected(CommandError::unknown());
}

}  // namespace

Result<records::Zone> select_zone_by_id(db::Connection& connection, std::string_view id) {
  auto row = connection.query_one("SELECT id, name FROM zones WHERE id = ?;", db::zone_from_row, id);
  if (!row) return std::unexpected(CommandError::unknown());
  return std::move(*row);
}

std::expected<std::string, std::string> zone_to_json(const records::Zone& zone) {
  try {
    std::string out;
    out.reserve(128);
    out += json::to_json_text(zone);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Result<std::vector<records::Zone>> ZoneRepository::get_all() const {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(CommandError::unknown());
  auto zones = lease->connection().query_all("SELECT id, name FROM zones ORDER BY name;", db::zone_from_row);
  if (!zones) return std::unexpected(CommandError::unknown());
  return std::move(*zones);
}

Result<records::Zone> ZoneRepository::get_by_id(std::string_view id) const {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(CommandError::unknown());
  return select_zone_by_id(lease->connection(), id);
}

Result<records::Zone> ZoneRepository::create(const records::ZoneCreate& zone) const {
  const std::string id = zone.id ? *zone.id : util::new_uuid_v4();
  bool inserted = false;
  {
    auto lease = pool_->acquire();
    if (!lease) return failed("Transaction begin error: ", lease.error().pool_text());
    db::Connection& c = lease->connection();
    auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
    if (!tx) return failed("Transaction begin error: ", tx.error().pool_text());
    auto changed = c.execute_with("INSERT INTO zones (id, name) VALUES (?, ?) ON CONFLICT(id) DO NOTHING", id,
                                  zone.name);
    if (!changed) return failed("Insert zone error: ", changed.error().pool_text());
    inserted = *changed > 0;
    if (inserted) {
      auto stored = select_zone_by_id(c, id);
      if (!stored) return std::unexpected(stored.error());
      auto payload = zone_to_json(*stored);
      if (!payload) return failed("No se pudo serializar la zona para outbox: ", payload.error());
      if (auto queued = outbox::enqueue_unless_applying(c, kEntity, id, "create", *payload); !queued) {
        return std::unexpected(queued.error());
      }
    }
    if (auto done = tx->commit(); !done) return failed("Transaction commit error: ", done.error().pool_text());
  }
  if (inserted) runtime::signal_drain();
  return get_by_id(id);
}

Result<records::Zone> ZoneRepository::update(std::string_view id, const records::Zone& zone) const {
  auto lease = pool_->acquire();
  if (!lease) return failed("Transaction begin error: ", lease.error().pool_text());
  db::Connection& c = lease->connection();
  auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
  if (!tx) return failed("Transaction begin error: ", tx.error().pool_text());
  std::string before;
  if (auto current = select_zone_by_id(c, id)) {
    if (auto text = zone_to_json(*current)) before = std::move(*text);
  }
  if (auto changed = c.execute_with("UPDATE zones SET name = ? WHERE id = ?;", zone.name, id); !changed) {
    return failed("Update zone error: ", changed.error().pool_text());
  }
  auto after = select_zone_by_id(c, id);
  if (!after) return std::unexpected(after.error());
  auto payload = zone_to_json(*after);
  if (!payload) return failed("No se pudo serializar la zona para outbox: ", payload.error());
  if (auto queued = outbox::enqueue_update_with_base(c, kEntity, id, *payload, before); !queued) {
    return std::unexpected(queued.error());
  }
  if (auto done = tx->commit(); !done) return failed("Transaction commit error: ", done.error().pool_text());
  return std::move(*after);
}

Result<void> ZoneRepository::remove(std::string_view id) const {
  auto lease = pool_->acquire();
  if (!lease) return failed("Transaction begin error: ", lease.error().pool_text());
  db::Connection& c = lease->connection();
  auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
  if (!tx) return failed("Transaction begin error: ", tx.error().pool_text());
  if (auto deleted = c.execute_with("DELETE FROM zones WHERE id = ?;", id); !deleted) {
    return failed("Delete zone error: ", deleted.error().pool_text());
  }
  if (auto queued = outbox::enqueue_and_notify(c, kEntity, id, "delete", id); !queued) {
    return std::unexpected(queued.error());
  }
  if (auto done = tx->commit(); !done) return failed("Transaction commit error: ", done.error().pool_text());
  return {};
}

std::expected<void, db::DbError> adopt_server_zone_id(db::Connection& connection, std::string_view local_id,
                                                      std::string_view server_id) {
  return outbox::adopt_server_zone_id(connection, local_id, server_id);
}

}  // namespace belmo::zones
