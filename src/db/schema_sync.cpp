#include "db/schema_sync.hpp"

namespace belmo::db::schema {

// One row per local change: entity kind and id, the operation, the JSON
// payload, the upload order (seq), failed attempts, the last error, the time
// before which the row is not tried again, and dead_at once it is given up.
const std::string_view CREATE_OUTBOX = R"(CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  op TEXT NOT NULL,
  payload TEXT NOT NULL,
  seq INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT DEFAULT NULL,
  next_attempt_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  dead_at TEXT DEFAULT NULL
);)";

// The rows due for an attempt, in upload order.
const std::string_view CREATE_IDX_OUTBOX_READY =
    "CREATE INDEX IF NOT EXISTS idx_outbox_ready ON outbox(next_attempt_at, seq);";
// The queued rows of one entity.
const std::string_view CREATE_IDX_OUTBOX_ENTITY =
    "CREATE INDEX IF NOT EXISTS idx_outbox_entity ON outbox(entity, entity_id);";
// The whole queue in the order "seq ASC, id ASC".
const std::string_view CREATE_IDX_OUTBOX_SEQ = "CREATE INDEX IF NOT EXISTS idx_outbox_seq ON outbox(seq, id);";

// Written with INSERT OR IGNORE: a sale is noted once.
const std::string_view CREATE_DROPPED_SALE_COPIES = R"(CREATE TABLE IF NOT EXISTS dropped_sale_copies (
  sale_id TEXT PRIMARY KEY NOT NULL,
  order_id TEXT DEFAULT NULL,
  dropped_at TEXT NOT NULL
);)";

const std::string_view CREATE_APPLIED_EVENTS = R"(CREATE TABLE IF NOT EXISTS applied_events (
  event_id TEXT PRIMARY KEY NOT NULL,
  seq INTEGER DEFAULT NULL,
  applied_at TEXT NOT NULL
);)";

// Old entries are removed by age.
const std::string_view CREATE_IDX_APPLIED_EVENTS_APPLIED_AT =
    "CREATE INDEX IF NOT EXISTS idx_applied_events_applied_at ON applied_events(applied_at);";

// One row per entity that a remote change touched after this till's own
// change of it may already have been made: the highest seq applied.
const std::string_view CREATE_REMOTE_CHANGE_NOTES = R"(CREATE TABLE IF NOT EXISTS remote_change_notes (
  entity TEXT PRIMARY KEY NOT NULL,
  seq INTEGER NOT NULL
);)";

const std::string_view CREATE_PARKED_EVENTS = R"(CREATE TABLE IF NOT EXISTS parked_events (
  event_id TEXT PRIMARY KEY NOT NULL,
  seq INTEGER DEFAULT NULL,
  module TEXT NOT NULL,
  type TEXT NOT NULL,
  payload TEXT NOT NULL,
  error TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 1,
  parked_at TEXT NOT NULL
);)";

// At most one row per entity; event_id "needs-reconcile" with a NULL payload
// marks the entity for reconciliation.
const std::string_view CREATE_REMOTE_DEFERRED = R"(CREATE TABLE IF NOT EXISTS remote_deferred (
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  event_id TEXT DEFAULT NULL,
  payload TEXT DEFAULT NULL,
  deferred_at TEXT NOT NULL,
  PRIMARY KEY (entity, entity_id)
);)";

// A reference that a remote record named and that was stored empty, for the
// record it names was not here yet: the holder (entity and id), the kind it
// names (`target`, an outbox entity name) and the id named. At most one row
// per holder and named kind: the holder's newest state replaces or removes
// it, and the named record's arrival gives the reference back and removes it.
const std::string_view CREATE_DROPPED_REFERENCES = R"(CREATE TABLE IF NOT EXISTS dropped_references (
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  target TEXT NOT NULL,
  target_id TEXT NOT NULL,
  dropped_at TEXT NOT NULL,
  PRIMARY KEY (entity, entity_id, target)
);)";

// The references waiting for one record.
const std::string_view CREATE_IDX_DROPPED_REFERENCES_TARGET =
    "CREATE INDEX IF NOT EXISTS idx_dropped_references_target ON dropped_references(target, target_id);";

const std::string_view CREATE_INGREDIENT_SNAPSHOT_READS = R"(CREATE TABLE IF NOT EXISTS ingredient_snapshot_reads (
  ingredient_id TEXT PRIMARY KEY NOT NULL,
  read_at TEXT NOT NULL
);)";

// Written with INSERT OR REPLACE.
const std::string_view CREATE_COUNT_PENDING_REDEDUCTS = R"(CREATE TABLE IF NOT EXISTS count_pending_rededucts (
  sale_id TEXT NOT NULL,
  ingredient_id TEXT NOT NULL,
  quantity REAL NOT NULL,
  count_received_at TEXT NOT NULL,
  PRIMARY KEY (sale_id, ingredient_id)
);)";

const std::string_view CREATE_OUTBOX_WITHOUT_DEAD_AT = R"(CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  op TEXT NOT NULL,
  payload TEXT NOT NULL,
  seq INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT DEFAULT NULL,
  next_attempt_at TEXT NOT NULL,
  created_at TEXT NOT NULL
);)";

}  // namespace belmo::db::schema
