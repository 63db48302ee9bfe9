// The DDL of database.sqlite's sync bookkeeping: the outbox of local changes
// waiting for upload, the sale copies the server refused, the ledger of
// applied remote events with its notes of the entities they touched, the
// events that failed to apply, the remote changes held back behind local
// ones, the two tables of the stock-count reconciliation, and the references
// dropped on arrival until their record comes. Fixed SQL texts, read by the
// migration ladder (main_database); constants, usable from any thread. None
// of these tables declares a foreign key; times are text.
#pragma once

#include <string_view>

namespace belmo::db::schema {

extern const std::string_view CREATE_OUTBOX;
extern const std::string_view CREATE_IDX_OUTBOX_READY;
extern const std::string_view CREATE_IDX_OUTBOX_ENTITY;
extern const std::string_view CREATE_IDX_OUTBOX_SEQ;
extern const std::string_view CREATE_DROPPED_SALE_COPIES;
extern const std::string_view CREATE_APPLIED_EVENTS;
extern const std::string_view CREATE_IDX_APPLIED_EVENTS_APPLIED_AT;
extern const std::string_view CREATE_REMOTE_CHANGE_NOTES;
extern const std::string_view CREATE_PARKED_EVENTS;
extern const std::string_view CREATE_REMOTE_DEFERRED;
extern const std::string_view CREATE_INGREDIENT_SNAPSHOT_READS;
extern const std::string_view CREATE_COUNT_PENDING_REDEDUCTS;
extern const std::string_view CREATE_DROPPED_REFERENCES;
extern const std::string_view CREATE_IDX_DROPPED_REFERENCES_TARGET;

// The outbox before dead_at existed, for files of older versions.
extern const std::string_view CREATE_OUTBOX_WITHOUT_DEAD_AT;

}  // namespace belmo::db::schema
