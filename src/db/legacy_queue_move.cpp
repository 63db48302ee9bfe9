#include "db/legacy_queue_move.hpp"

#include "json/bounded.hpp"
#include "json/write.hpp"

#include "db/business_files.hpp"
#include "db/main_database.hpp"
#include "db/sync_database.hpp"
#include "db/transaction.hpp"
#include "records/entity_kind.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <mutex>
#include <utility>

namespace belmo::db {
namespace {

constexpr std::string_view kFinishUrl = "orders/sync/finish";

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kUrlEntities{{
    {"sales", records::kinds::sale},
    {"zones", "zone"},
    {"orders", "order"},
    {"tables", "table"},
    {"company", "company"},
    {"products", "product"},
    {"customers", "customer"},
    {"categories", "category"},
    {kFinishUrl, "order"},
}};

constexpr std::string_view kInsertOutbox =
    "INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, next_attempt_at, created_at)\n"
    "                 VALUES (?, ?, ?, ?, ?, 0, ?, ?)";
constexpr std::string_view kFindCopy =
    "SELECT 1 FROM outbox WHERE entity = ? AND entity_id = ? AND op = ? AND payload = ? AND created_at = ? LIMIT 1";
constexpr std::string_view kDeletePending = "DELETE FROM pending_sync WHERE id = ?";
constexpr std::string_view kDeleteOutboxRow = "DELETE FROM outbox WHERE id = ?";

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
testing::BatchFaultHook& fault_hook() {
  static testing::BatchFaultHook hook;
  return hook;
}
std::function<void(std::size_t)>& check_hook() {
  static std::function<void(std::size_t)> hook;
  return hook;
}

std::expected<void, DbError> fault_at(std::string_view point) {
  testing::BatchFaultHook hook;
  {
    std::lock_guard lock(hooks_mutex());
    hook = fault_hook();
  }
  if (hook) {
    if (auto error = hook(point)) return std::unexpected(std::move(*error));
  }
  return {};
}

void before_business_check(std::size_t examined) {
  std::function<void(std::size_t)> hook;
  {
    std::lock_guard lock(hooks_mutex());
    hook = check_hook();
  }
  if (hook) hook(examined);
}

// The open business is still the one the run started with (both none counts
// as the same).
bool still_business(const std::optional<std::string>& start, std::size_t examined) {
  before_business_check(examined);
  return current_business_id() == start;
}

// The outbox step of the schema ladder drops the queued creates of sales
// made from orders (ids "order-…", matched as SQL's LIKE does: ASCII letters
// in any case); the move must not bring them back.
bool is_order_sale_create(std::string_view entity, std::string_view op, std::string_view entity_id) {
  constexpr std::string_view prefix = "order-";
  if (entity != records::kinds::sale || op != "create" || entity_id.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = entity_id[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Inserts the batch (skipping rows whose copy is already there) and commits;
// gives the row ids inserted.
std::expected<std::vector<std::int64_t>, DbError> insert_batch(Connection& main,
                                                               std::span<const OutboxMigrationRow> batch,
                                                               std::int64_t& next_seq, const std::string& now) {
  auto tx = Transaction::begin(main, TransactionKind::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto find = main.prepare(kFindCopy);
  if (!find) return std::unexpected(std::move(find.error()));
  auto insert = main.prepare(kInsertOutbox);
  if (!insert) return std::unexpected(std::move(insert.error()));
  std::vector<std::int64_t> inserted;
  for (const OutboxMigrationRow& row : batch) {
    auto copy = find->query_optional([](const Row& r) { return r.int64(0); }, row.entity, row.entity_id, row.op,
                                     row.payload, row.created_at);
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (copy->has_value()) continue;  // written by an earlier run that could not delete it
    auto done = insert->execute(row.entity, row.entity_id, row.op, row.payload, next_seq, now, row.created_at);
    if (!done) return std::unexpected(std::move(done.error()));
    inserted.push_back(main.last_insert_rowid());
    ++next_seq;
  }
  if (auto fault = fault_at("before_main_commit"); !fault) return std::unexpected(std::move(fault.error()));
  if (auto ok = tx->commit(); !ok) return std::unexpected(std::move(ok.error()));
  return inserted;
}

// Takes back rows inserted by a batch whose delete could not be committed.
std::expected<void, DbError> undo_insert(Connection& main, const std::vector<std::int64_t>& inserted) {
  if (auto fault = fault_at("before_undo"); !fault) return fault;
  auto tx = Transaction::begin(main, TransactionKind::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto del = main.prepare(kDeleteOutboxRow);
  if (!del) return std::unexpected(std::move(del.error()));
  for (const std::int64_t id : inserted) {
    if (auto ok = del->execute(id); !ok) return std::unexpected(std::move(ok.error()));
  }
  return tx->commit();
}

void print_unmapped(const PendingSyncItem& item) {
  util::log::warn("pending_sync #{} no se pudo mapear a outbox ({}), se deja donde está", item.pending_sync_id,
                  item.reason.value_or(""));
}

}  // namespace

nlohmann::ordered_json to_json(const PendingSyncItem& item) {
  return nlohmann::ordered_json::parse(json::to_json_text(item));
}

nlohmann::ordered_json to_json(const PendingSyncMapping& mapping) {
  return nlohmann::ordered_json::parse(records::pending_sync_mapping_to_json(mapping));
}

std::optional<std::string> entity_for_url(std::string_view url) {
  for (const auto& [path, entity] : kUrlEntities) {
    if (url == path) return std::string(entity);
  }
  return std::nullopt;
}

std::optional<std::string> entity_id_for(std::string_view action, std::string_view url, std::string_view data) {
  if (action == "delete" || url == kFinishUrl) {
    // The body is the id itself, possibly quoted; it is not read as JSON.
    std::string id = util::trim_white_space(data);
    const auto first = id.find_first_not_of('"');
    if (first == std::string::npos) return std::nullopt;
    const auto last = id.find_last_not_of('"');
    id = id.substr(first, last - first + 1);
    if (id.empty()) return std::nullopt;
    return id;
  }
  const auto parsed = json::parse_bounded(data);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  const auto id = parsed.find("id");
  if (id == parsed.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::string op_for(std::string_view action, std::string_view url) {
  if (url == kFinishUrl) return "finish";
  return std::string(action);
}

PendingSyncItem map_legacy_row(const LegacySyncRow& row) {
  PendingSyncItem item;
  item.pending_sync_id = row.id;
  item.action = row.action;
  item.url = row.url;
  item.created_at = row.created_at;
  item.entity = entity_for_url(row.url);
  item.entity_id = entity_id_for(row.action, row.url, row.data);
  if (!item.entity) {
    item.reason = records::unmapped_url_reason(row.url);
    return item;
  }
  item.op = op_for(row.action, row.url);
  if (!item.entity_id) {
    item.reason = std::string(records::kReasonNoEntityId);
    return item;
  }
  if (is_order_sale_create(*item.entity, *item.op, *item.entity_id)) {
    item.reason = "venta creada desde un pedido: la sube el pedido, no se lleva a outbox";
    return item;
  }
  item.mappable = true;
  return item;
}

std::expected<std::vector<LegacySyncRow>, DbError> read_pending_sync_rows(Connection& sync) {
  return sync.query_all("SELECT id, action, url, data, created_at FROM pending_sync ORDER BY id ASC",
                        [](const Row& r) -> std::expected<LegacySyncRow, DbError> {
                          LegacySyncRow row;
                          auto id = r.get<std::int64_t>(0);
                          if (!id) return std::unexpected(std::move(id.error()));
                          row.id = *id;
                          std::string* texts[] = {&row.action, &row.url, &row.data, &row.created_at};
                          for (int i = 0; i < 4; ++i) {
                            auto text = r.get<std::string>(i + 1);
                            if (!text) return std::unexpected(std::move(text.error()));
                            *texts[i] = std::move(*text);
                          }
                          return row;
                        });
}

std::size_t move_batch_to_outbox(Connection& main, Connection& sync, std::span<const OutboxMigrationRow> batch,
                                 std::int64_t& next_seq) {
  const std::size_t n = batch.size();
  if (n == 0) return 0;
  const std::string now = util::to_rfc3339(util::now());
  const std::int64_t seq_before = next_seq;

  // The rows are taken out of pending_sync first, in a transaction that stays
  // open (holding the file's write lock) until the outbox has committed them;
  // so a failure anywhere before the last commit leaves every row where it
  // was, and never in both files.
  std::expected<void, DbError> removed;
  auto sync_tx = Transaction::begin(sync, TransactionKind::Immediate);
  if (!sync_tx) {
    removed = std::unexpected(std::move(sync_tx.error()));
  } else if (auto del = sync.prepare(kDeletePending); !del) {
    removed = std::unexpected(std::move(del.error()));
  } else {
    for (const OutboxMigrationRow& row : batch) {
      if (auto ok = del->execute(row.pending_sync_id); !ok) {
        removed = std::unexpected(std::move(ok.error()));
        break;
      }
    }
  }
  if (!removed) {
    util::log::error("Lote de {} filas no se pudo borrar de pending_sync, se deja en pending_sync: {}", n,
                     removed.error().text());
    return 0;
  }

  auto inserted = insert_batch(main, batch, next_seq, now);
  if (!inserted) {
    // The main transaction was rolled back by its guard; pending_sync's is
    // rolled back below.
    next_seq = seq_before;
    (void)sync_tx->rollback();
    util::log::error("Lote de {} filas no se pudo insertar en outbox, se dejan en pending_sync: {}", n,
                     inserted.error().text());
    return 0;
  }

  std::expected<void, DbError> committed = fault_at("before_sync_commit");
  if (committed) {
    committed = sync_tx->commit();
  } else {
    (void)sync_tx->rollback();
  }
  if (committed) return n;

  // The outbox has the rows and pending_sync still has them too: take the
  // outbox copies back so the next run moves them once.
  if (auto undone = undo_insert(main, *inserted); undone) {
    next_seq = seq_before;
    util::log::error(
        "Lote de {} filas no se pudo borrar de pending_sync; se retiró de outbox y se deja en pending_sync: {}", n,
        committed.error().text());
    return 0;
  }
  // Both copies stay; the next run recognises the outbox copies and only
  // deletes the legacy rows.
  util::log::error("Lote de {} filas se copió a outbox pero no se pudo borrar de pending_sync: {}", n,
                   committed.error().text());
  return n;
}

std::expected<PendingSyncMapping, std::string> migrate_pending_sync_to_outbox() {
  const std::optional<std::string> start = current_business_id();

  auto fail = [](std::string text) -> std::expected<PendingSyncMapping, std::string> {
    util::log::error(std::string_view(text));
    return std::unexpected(std::move(text));
  };

  auto sync = open_sync_db();
  if (!sync) return fail("No se pudo abrir sync.sqlite para migrar a outbox: " + sync.error().text());
  auto main = open_database();
  if (!main) return fail("No se pudo abrir database.sqlite para migrar a outbox: " + main.error().text());
  auto rows = read_pending_sync_rows(*sync);
  if (!rows) return fail("No se pudo leer pending_sync para migrar: " + rows.error().text());
  auto seq = main->query_one("SELECT COALESCE(MAX(seq), 0) + 1 FROM outbox",
                             [](const Row& r) { return r.get<std::int64_t>(0); });
  if (!seq) return fail("No se pudo calcular seq de outbox durante la migración: " + seq.error().text());
  std::int64_t next_seq = *seq;

  PendingSyncMapping result;
  std::vector<OutboxMigrationRow> batch;
  batch.reserve(MIGRATION_BATCH_SIZE);
  std::size_t moved = 0;
  std::size_t unmapped = 0;
  bool stopped = false;

  for (const LegacySyncRow& row : *rows) {
    PendingSyncItem item = map_legacy_row(row);
    if (item.mappable) {
      const bool finish = *item.op == "finish";
      batch.push_back(OutboxMigrationRow{
          .entity = *item.entity,
          .entity_id = *item.entity_id,
          .op = *item.op,
          .payload = finish ? std::string("{}") : row.data,
          .created_at = row.created_at,
          .pending_sync_id = row.id,
      });
      if (batch.size() == MIGRATION_BATCH_SIZE) {
        if (!still_business(start, result.items.size() + 1)) {
          util::log::warn(
              "Migración pending_sync -> outbox: el negocio activo cambió, se detiene. Lo que falte se migra al "
              "volver a este negocio.");
          stopped = true;
        } else {
          moved += move_batch_to_outbox(*main, *sync, batch, next_seq);
          batch.clear();
        }
      }
    } else {
      print_unmapped(item);
      ++unmapped;
    }
    result.items.push_back(std::move(item));
    if (stopped) break;
  }

  if (!stopped && still_business(start, result.items.size())) {
    moved += move_batch_to_outbox(*main, *sync, batch, next_seq);
  }

  const std::size_t total = result.items.size();
  if (total == 0) {
    util::log::success("Migración pending_sync -> outbox: nada que migrar");
  } else {
    std::size_t retry = total > moved ? total - moved : 0;
    retry = retry > unmapped ? retry - unmapped : 0;
    util::log::success("Migración pending_sync -> outbox: {} migradas, {} sin mapear (quedan en pending_sync), {} a "
                       "reintentar",
                       moved, unmapped, retry);
  }
  result.total = total;
  result.mappable = moved;
  result.unmappable = unmapped;
  return result;
}

std::expected<PendingSyncMapping, std::string> dry_run_outbox_migration() {
  auto fail = [](std::string text) -> std::expected<PendingSyncMapping, std::string> {
    util::log::error(std::string_view(text));
    return std::unexpected(std::move(text));
  };
  auto sync = open_sync_db();
  if (!sync) return fail("No se pudo abrir sync.sqlite para el dry-run: " + sync.error().text());
  auto rows = read_pending_sync_rows(*sync);
  if (!rows) return fail("No se pudo leer pending_sync para el dry-run: " + rows.error().text());

  PendingSyncMapping result;
  for (const LegacySyncRow& row : *rows) {
    PendingSyncItem item = map_legacy_row(row);
    if (item.mappable) {
      ++result.mappable;
    } else {
      ++result.unmappable;
    }
    result.items.push_back(std::move(item));
  }
  result.total = result.items.size();
  return result;
}

namespace testing {

void set_batch_fault_hook(BatchFaultHook hook) {
  std::lock_guard lock(hooks_mutex());
  fault_hook() = std::move(hook);
}

void set_business_check_hook(std::function<void(std::size_t examined)> hook) {
  std::lock_guard lock(hooks_mutex());
  check_hook() = std::move(hook);
}

}  // namespace testing
}  // namespace belmo::db
