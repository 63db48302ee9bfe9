// Entity versions and the version guard. For each versioned kind of entity
// the local table keeps, in its `version` column, the highest version of the backend's
// record that this till has applied (NULL: none known). A remote UPDATE whose
// data carries a lower version than the stored one is stale and is ignored;
// an applied CREATE or UPDATE raises the stored version, which never goes
// down.
//
// Blocking; runs in the task of a sync pass, inside its business scope. The
// version reads and writes use short-lived connections of their own, outside
// any transaction of the applier, except the forms given a connection, which
// run inside the caller's transaction.
#pragma once

#include "records/sync_enums.hpp"
#include "sync/apply/element.hpp"

#include <nlohmann/json_fwd.hpp>

namespace belmo::db {
class Connection;
}

#include <cstdint>
#include <optional>
#include <string_view>

namespace belmo::sync {

// The local table that keeps the module's versions (products, categories,
// customers, orders, zones, tables, ingredients, suppliers, expenses); none
// for the other modules. Fixed texts: the only table names the version
// statements are built with.
std::optional<std::string_view> versioned_table(records::SyncModule module);

// The "version" member of an event's data: an integer that fits a signed
// 64-bit value, or a text holding one (surrounding white space and one
// leading sign allowed). Anything else, fractions and exponents included:
// none.
std::optional<std::int64_t> payload_version(const nlohmann::json& data);

// The stored version of the entity; none for a module without versions, a
// NULL version, a missing row or any database failure (silently).
std::optional<std::int64_t> read_entity_version(records::SyncModule module, std::string_view entity_id);

// Raises the stored version to the data's version (never lowers it; a
// missing row changes nothing). A failed write is printed in yellow.
void save_entity_version(records::SyncModule module, std::string_view entity_id, const nlohmann::json& data);

// The same two on the caller's connection, inside its transaction.
std::optional<std::int64_t> read_entity_version_on(db::Connection& connection, records::SyncModule module,
                                                   std::string_view entity_id);
void save_entity_version_on(db::Connection& connection, records::SyncModule module, std::string_view entity_id,
                            const nlohmann::json& data);

// `apply_element_event` with outbox writes suppressed, its result unchanged.
ApplyResult apply_element_event_in_scope(const records::Event& event);

// Ignores a stale UPDATE (grey line, success, nothing written); otherwise
// applies the event with `apply_element_event_in_scope` and, after a
// successful CREATE or UPDATE with an entity id, stores its version. The
// applier's error passes through unchanged.
ApplyResult apply_with_version_guard(const records::Event& event);

// Whether the module has an applier that writes on a connection it is
// handed (`apply_with_version_guard_on`).
bool applies_on_connection(records::SyncModule module);

// The version guard and the module's applier on `connection`, inside the
// caller's transaction (the pull's page), outbox writes suppressed. Only for
// a module that `applies_on_connection`, whose applier writes each change as
// a savepoint of its own and fails only before or instead of a write, so
// that a failed application leaves nothing written.
ApplyResult apply_with_version_guard_on(db::Connection& connection, const records::Event& event);

}  // namespace belmo::sync
