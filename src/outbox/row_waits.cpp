#include "outbox/row_waits.hpp"

#include "db/business_files.hpp"
#include "db/connection.hpp"
#include "db/relaxed_durability.hpp"
#include "http/business_identity.hpp"
#include "outbox/base.hpp"
#include "runtime/drain_signal.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace belmo::outbox {

namespace {

// Noted waits stay at most this many; past it the ones whose postponement
// has run out anyway are dropped.
constexpr std::size_t kPruneAbove = 4096;

struct RowWaits {
  std::mutex mutex;
  // Waited row id -> the rows postponed behind it.
  std::map<std::int64_t, std::vector<PostponedRow>> waiting;
  std::size_t noted = 0;
  // Business -> the entity ids of its creates without a direct upload.
  std::map<std::string, std::set<std::string>, std::less<>> unstarted_creates;
};

RowWaits& row_waits() {
  static RowWaits* waits = new RowWaits();  // never destroyed: tickets may outlive static teardown
  return *waits;
}

// Under the lock: drops the waits whose postponement is over.
void prune_expired(RowWaits& w) {
  const std::string now = util::to_rfc3339(util::now());
  w.noted = 0;
  for (auto it = w.waiting.begin(); it != w.waiting.end();) {
    std::erase_if(it->second, [&](const PostponedRow& row) { return row.until < now; });
    w.noted += it->second.size();
    it = it->second.empty() ? w.waiting.erase(it) : std::next(it);
  }
}

}  // namespace

void release_postponed_rows(const std::vector<PostponedRow>& rows) {
  if (rows.empty()) return;
  auto lease = lease_database_for("liberar filas que esperaban un intento directo");
  if (!lease) return;
  db::Connection* connection = &lease->connection();
  // Nearly always the attempt settled the row itself (it is gone): a read
  // says so without the write lock or the durability switch. When the read
  // fails the update below runs and reports.
  const bool any_left = std::any_of(rows.begin(), rows.end(), [&](const PostponedRow& row) {
    auto left = connection->query_optional("SELECT 1 FROM outbox WHERE id = ? AND next_attempt_at = ?",
                                           [](const db::Row& r) { return r.int64(0); }, row.row_id, row.until);
    return !left || left->has_value();
  });
  if (!any_left) return;
  // Only the time of the next attempt moves: a release lost with the system
  // leaves the row to its postponed time.
  db::RelaxedDurability relaxed(*connection);
  const std::string now = util::to_rfc3339(util::now());
  std::int64_t freed = 0;
  for (const PostponedRow& row : rows) {
    auto done = connection->execute_with("UPDATE outbox SET next_attempt_at = ? WHERE id = ? AND next_attempt_at = ?",
                                         now, row.row_id, row.until);
    if (!done) {
      util::log::error("No se pudo liberar la fila de outbox #{}: {}", row.row_id, done.error().text());
      continue;
    }
    freed += *done;
  }
  if (freed > 0) runtime::signal_drain();
}

void note_waiting_for_row(std::int64_t waited_row_id, PostponedRow row) {
  RowWaits& w = row_waits();
  std::lock_guard lock(w.mutex);
  if (w.noted >= kPruneAbove) prune_expired(w);
  w.waiting[waited_row_id].push_back(std::move(row));
  ++w.noted;
}

void release_rows_waiting_for(std::int64_t row_id) {
  RowWaits& w = row_waits();
  std::vector<PostponedRow> waiting;
  {
    std::lock_guard lock(w.mutex);
    auto it = w.waiting.find(row_id);
    if (it == w.waiting.end()) return;
    waiting = std::move(it->second);
    w.waiting.erase(it);
    w.noted -= std::min(w.noted, waiting.size());
  }
  bool settled = true;
  if (auto lease = lease_database_for("mirar si se resolvió la fila esperada")) {
    auto live = lease->connection().query_optional("SELECT dead_at IS NULL FROM outbox WHERE id = ?",
                                                   [](const db::Row& r) { return r.int64(0) != 0; }, row_id);
    settled = live && (!*live || !**live);
  }
  if (settled) {
    release_postponed_rows(waiting);
    return;
  }
  // Still queued live (the attempt failed): the rows keep waiting for it.
  std::lock_guard lock(w.mutex);
  auto& rows = w.waiting[row_id];
  rows.insert(rows.end(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
  w.noted += waiting.size();
}

void note_create_without_direct_attempt(std::string_view entity_id) {
  const std::optional<std::string> business = http::trimmed_business_id(db::current_business_id().value_or(""));
  if (!business) return;
  RowWaits& w = row_waits();
  std::lock_guard lock(w.mutex);
  w.unstarted_creates[*business].insert(std::string(entity_id));
}

std::expected<std::int64_t, db::DbError> release_creates_without_direct_attempt(db::Connection& connection,
                                                                                std::string_view business,
                                                                                const std::string& now) {
  std::set<std::string> ids;
  {
    RowWaits& w = row_waits();
    std::lock_guard lock(w.mutex);
    auto it = w.unstarted_creates.find(business);
    if (it == w.unstarted_creates.end()) return 0;
    ids = std::move(it->second);
    w.unstarted_creates.erase(it);
  }
  // Only a row still in its head start moves: one the drain has tried, or
  // one another step rescheduled, keeps its time.
  auto stmt = TRY(connection.cached(
      "UPDATE outbox SET next_attempt_at = ? WHERE next_attempt_at > ? AND entity_id = ? AND op = 'create' "
      "AND dead_at IS NULL AND attempts = 0 AND last_error IS NULL"));
  std::int64_t moved = 0;
  for (const std::string& id : ids) {
    auto changed = TRY(stmt->execute(now, now, id));
    moved += changed;
  }
  return moved;
}

namespace testing {

void clear_row_waits() {
  RowWaits& w = row_waits();
  std::lock_guard lock(w.mutex);
  w.waiting.clear();
  w.noted = 0;
  w.unstarted_creates.clear();
}

}  // namespace testing

}  // namespace belmo::outbox
