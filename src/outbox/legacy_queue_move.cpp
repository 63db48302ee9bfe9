/*
 * Moves the rows of pending_sync, in one database file, to the outbox in another, batch by batch.
 * migrate_pending_sync_to_outbox maps each legacy row, gathers the mappable ones and hands full
 * batches, then the remainder, to move_batch_to_outbox. For a batch the deletes are made first but
 * committed last, after the outbox has committed its inserts. The two commits are separate, so a
 * failure between them is answered by undoing the inserts, or else by the copy check of the next
 * run. The next free seq is passed through by reference, and the test hooks share one mutex.
 */
#include "outbox/legacy_queue_move.hpp"

#include "db/business_files.hpp"
#include "db/main_database.hpp"
#include "db/sync_database.hpp"
#include "db/transaction.hpp"
#include "outbox/legacy_rows.hpp"
#include "outbox/queue.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace belmo::outbox {
namespace {

// A copy is known by these five values together. This works because created_at is carried over as
// its original text instead of being stamped anew.
constexpr std::string_view kFindCopy =
    "SELECT 1 FROM outbox WHERE entity = ? AND entity_id = ? AND op = ? AND payload = ? AND created_at = ? LIMIT 1";
constexpr std::string_view kDeletePending = "DELETE FROM pending_sync WHERE id = ?";
constexpr std::string_view kDeleteOutboxRow = "DELETE FROM outbox WHERE id = ?";

// Guards both hooks below. Their accessors return bare references, so they may be used only while
// this is held.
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

// Gives the error a test wants at the named point, or success when no hook is set. The hook is
// copied under the lock and called after it is released, so a hook may itself replace the hooks
// without deadlocking.
std::expected<void, db::DbError> fault_at(std::string_view point) {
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
  // The hook runs before the id is read, so a test can switch the business at the last moment and
  // have this very check see it.
  before_business_check(examined);
  return db::current_business_id() == start;
}

// Inserts the batch (skipping rows whose copy is already there) and commits;
// gives the row ids inserted.
std::expected<std::vector<std::int64_t>, db::DbError> insert_batch(db::Connection& main,
                                                               std::span<const OutboxMigrationRow> batch,
                                                               std::int64_t& next_seq, util::Instant now) {
  // Immediate takes the write lock at once, so the copy checks and the inserts see the same outbox
  // with no other writer in between.
  auto tx = TRY(db::Transaction::begin(main, db::TransactionKind::Immediate));
  auto find = TRY(main.prepare(kFindCopy));
  std::vector<std::int64_t> inserted;
  for (const OutboxMigrationRow& row : batch) {
    auto copy = TRY(find.query_optional([](const db::Row& r) { return r.int64(0); }, row.entity, row.entity_id, row.op,
                                     row.payload, row.created_at));
    if (copy.has_value()) continue;  // written by an earlier run that could not delete it
    EnqueueFailure failure;
    // The row is due at once, but keeps its legacy creation time and takes its seq from the
    // caller.
    auto id = enqueue(main, {row.entity, row.entity_id, row.op, row.payload},
                      {.next_attempt_at = now, .failure = &failure, .seq = next_seq, .created_at_text = row.created_at});
    if (!id) return std::unexpected(std::move(failure.error));
    inserted.push_back(**id);
    // Only inserted rows use up a number. With next_seq 10 and three rows of which the second is
    // already copied, the others get 10 and 11, and next_seq ends at 12.
    ++next_seq;
  }
  TRY(fault_at("before_main_commit"));
  TRY(tx.commit());
  return inserted;
}

// Takes back rows inserted by a batch whose delete could not be committed.
std::expected<void, db::DbError> undo_insert(db::Connection& main, const std::vector<std::int64_t>& inserted) {
  // Deletes by the ids this batch inserted, so copies left by an earlier run are not touched. One
  // transaction covers them all: either every insert is taken back or none.
  if (auto fault = fault_at("before_undo"); !fault) return fault;
  auto tx = TRY(db::Transaction::begin(main, db::TransactionKind::Immediate));
  auto del = TRY(main.prepare(kDeleteOutboxRow));
  for (const std::int64_t id : inserted) {
    TRY(del.execute(id));
  }
  return tx.commit();
}

void print_unmapped(const db::PendingSyncItem& item) {
  util::log::warn("pending_sync #{} no se pudo mapear a outbox ({}), se deja donde está", item.pending_sync_id,
                  item.reason.value_or(""));
}

}  // namespace

// Returns the whole batch size or 0, never a part. Rows skipped because their copy was already
// there count as moved, since their legacy row goes too. next_seq moves on only if the inserted
// rows remain in the outbox.
std::size_t move_batch_to_outbox(db::Connection& main, db::Connection& sync, std::span<const OutboxMigrationRow> batch,
                                 std::int64_t& next_seq) {
  const std::size_t n = batch.size();
  if (n == 0) return 0;
  const util::Instant now = util::now();
  const std::int64_t seq_before = next_seq;

  // The rows are taken out of pending_sync first, in a transaction that stays
  // open (holding the file's write lock) until the outbox has committed them;
  // so a failure anywhere before the last commit leaves every row where it
  // was, and never in both files.
  std::expected<void, db::DbError> removed;
  // The sync file is locked before the main one. Other code that writes to both within one step
  // needs the same order, or the two can block each other.
  auto sync_tx = db::Transaction::begin(sync, db::TransactionKind::Immediate);
  if (!sync_tx) {
    removed = std::unexpected(std::move(sync_tx.error()));
  } else if (auto del = sync.prepare(kDeletePending); !del) {
    removed = std::unexpected(std::move(del.error()));
  } else {
    // The first failed delete ends the loop; the batch is then given up as a whole, before
    // anything is written to the outbox.
    for (const OutboxMigrationRow& row : batch) {
      if (auto ok = del->execute(row.pending_sync_id); !ok) {
        removed = std::unexpected(std::move(ok.error()));
        break;
      }
    }
  }
  // If the transaction did begin, its guard rolls back the deletes made so far on return.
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

  // A fault injected here takes the same path as a commit that failed, which lets a test reach the
  // undo below.
  std::expected<void, db::DbError> committed = fault_at("before_sync_commit");
  if (committed) {
    committed = sync_tx->commit();
  } else {
    (void)sync_tx->rollback();
  }
  if (committed) return n;

  // The outbox has the rows and pending_sync still has them too: take the
  // outbox copies back so the next run moves them once.
  if (auto undone = undo_insert(main, *inserted); undone) {
    // The numbers are free again only because the undo committed. If it fails, next_seq stays
    // advanced, as the outbox rows still hold them.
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
  // Counted as moved, because the outbox now holds the rows and will upload them.
  return n;
}

// Fails only while opening, reading or numbering. A batch that cannot be moved is logged and left
// for the next run, and the result is still a success.
std::expected<db::PendingSyncMapping, std::string> migrate_pending_sync_to_outbox() {
  // Taken before the databases are opened, so a switch during the opening is noticed at the first
  // check.
  const std::optional<std::string> start = db::current_business_id();

  auto fail = [](std::string text) -> std::expected<db::PendingSyncMapping, std::string> {
    util::log::error(std::string_view(text));
    return std::unexpected(std::move(text));
  };

  auto sync = db::open_sync_db();
  if (!sync) return fail("No se pudo abrir sync.sqlite para migrar a outbox: " + sync.error().text());
  auto main = db::open_database();
  if (!main) return fail("No se pudo abrir database.sqlite para migrar a outbox: " + main.error().text());
  auto rows = db::read_pending_sync_rows(*sync);
  if (!rows) return fail("No se pudo leer pending_sync para migrar: " + rows.error().text());
  // An empty outbox starts at 1; with a highest seq of 41 the first moved row gets 42. It is read
  // once, and each batch goes on from where the last one ended.
  auto seq = main->query_one("SELECT COALESCE(MAX(seq), 0) + 1 FROM outbox",
                             [](const db::Row& r) { return r.get<std::int64_t>(0); });
  if (!seq) return fail("No se pudo calcular seq de outbox durante la migración: " + seq.error().text());
  std::int64_t next_seq = *seq;

  db::PendingSyncMapping result;
  std::vector<OutboxMigrationRow> batch;
  batch.reserve(MIGRATION_BATCH_SIZE);
  std::size_t moved = 0;
  std::size_t unmapped = 0;
  bool stopped = false;

  for (const db::LegacySyncRow& row : *rows) {
    db::PendingSyncItem item = map_legacy_row(row);
    if (item.mappable) {
      const bool finish = *item.op == "finish";
      // A "finish" is queued with an empty object instead of its legacy data. The copy check
      // compares this same "{}", so a rerun still recognises it.
      batch.push_back(OutboxMigrationRow{
          .entity = *item.entity,
          .entity_id = *item.entity_id,
          .op = *item.op,
          .payload = finish ? std::string("{}") : row.data,
          .created_at = row.created_at,
          .pending_sync_id = row.id,
      });
      if (batch.size() == MIGRATION_BATCH_SIZE) {
        // The current item joins the result only at the end of the loop body, hence the + 1 to
        // count it as examined.
        if (!still_business(start, result.items.size() + 1)) {
          util::log::warn(
              "Migración pending_sync -> outbox: el negocio activo cambió, se detiene. Lo que falte se migra al "
              "volver a este negocio.");
          // The full batch is dropped unmoved; its rows were not deleted, so they are still in
          // pending_sync.
          stopped = true;
        } else {
          moved += move_batch_to_outbox(*main, *sync, batch, next_seq);
          // Cleared whatever the move returned: a failed batch keeps its rows in pending_sync and
          // does not hold up the ones after it.
          batch.clear();
        }
      }
    } else {
      print_unmapped(item);
      ++unmapped;
    }
    // Comes before the break so that the row at which the run stopped is counted in the total.
    result.items.push_back(std::move(item));
    if (stopped) break;
  }

  // Moves the last, partly filled batch; an empty one returns 0 without opening a transaction. The
  // business is checked again, as it may have changed since the last full batch.
  if (!stopped && still_business(start, result.items.size())) {
    moved += move_batch_to_outbox(*main, *sync, batch, next_seq);
  }

  const std::size_t total = result.items.size();
  if (total == 0) {
    util::log::success("Migración pending_sync -> outbox: nada que migrar");
  } else {
    // The sizes are unsigned, so each subtraction is guarded against wrapping. With 10 examined, 6
    // moved and 1 unmapped, 3 are left to retry. After a stop the total covers only the rows
    // examined, not those never reached.
    std::size_t retry = total > moved ? total - moved : 0;
    retry = retry > unmapped ? retry - unmapped : 0;
    util::log::success("Migración pending_sync -> outbox: {} migradas, {} sin mapear (quedan en pending_sync), {} a "
                       "reintentar",
                       moved, unmapped, retry);
  }
  result.total = total;
  // Carries the rows moved, not the rows that could be mapped: in a run of 10 with 6 moved, 1
  // unmapped and 3 left over, it is 6.
  result.mappable = moved;
  result.unmappable = unmapped;
  return result;
}

namespace testing {

// An empty hook switches the faults off again. A call already past its copy of the old hook still
// runs that one.
void set_batch_fault_hook(BatchFaultHook hook) {
  std::lock_guard lock(hooks_mutex());
  fault_hook() = std::move(hook);
}

void set_business_check_hook(std::function<void(std::size_t examined)> hook) {
  std::lock_guard lock(hooks_mutex());
  check_hook() = std::move(hook);
}

}  // namespace testing

}  // namespace belmo::outbox
