#include "outbox/parked_events.hpp"

#include <optional>
#include <utility>

namespace belmo::outbox {

namespace {

constexpr std::string_view ORDER_BY = " FROM parked_events ORDER BY seq IS NULL, seq ASC, rowid ASC";

}  // namespace

std::expected<std::vector<ParkedEvent>, db::DbError> load_parked_events(db::Connection& connection) {
  const std::string sql = std::string("SELECT rowid, payload, error, attempts, parked_at").append(ORDER_BY);
  auto rows = connection.query_all(sql, [](const db::Row& r) -> std::expected<std::optional<ParkedEvent>, db::DbError> {
    auto rowid = r.get<std::int64_t>(0);
    if (!rowid) return std::unexpected(rowid.error());
    auto payload = r.get<std::string>(1);
    auto error = r.get<std::string>(2);
    auto attempts = r.get<std::int64_t>(3);
    auto parked_at = r.get<std::string>(4);
    if (!payload || !error || !attempts || !parked_at) return std::optional<ParkedEvent>();
    auto event = records::event_from_json(*payload);
    if (!event) return std::optional<ParkedEvent>();
    return ParkedEvent{*rowid, std::move(*event), std::move(*error), *attempts, std::move(*parked_at)};
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ParkedEvent> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

std::int64_t count_parked_events(db::Connection& connection) {
  auto count = connection.query_one("SELECT COUNT(*) FROM parked_events",
                                    [](const db::Row& r) { return r.get<std::int64_t>(0); });
  return count ? *count : 0;
}

std::expected<std::uint64_t, db::DbError> discard_parked_events(db::Connection& connection) {
  // By the stored key, so that a row whose payload no longer reads can be
  // discarded too.
  const std::string sql = std::string("SELECT event_id").append(ORDER_BY);
  auto ids = connection.query_all(sql, [](const db::Row& r) { return r.get<std::string>(0); });
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto remove = connection.prepare("DELETE FROM parked_events WHERE event_id = ?");
  if (!remove) return std::unexpected(std::move(remove.error()));
  std::uint64_t deleted = 0;
  for (const std::string& id : *ids) {
    auto changed = remove->execute(id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    deleted += static_cast<std::uint64_t>(*changed);
  }
  return deleted;
}

}  // namespace belmo::outbox
