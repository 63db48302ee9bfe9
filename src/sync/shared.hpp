// The functions every part of the event application and of the sync runner
// shares: the map between sync modules and outbox entity names, the
// reduction of a server reply to its record, the conflict report to the
// front end ("sync:conflicts"), and the small judgements on remote records
// (a closed order, a time before the current business day, a sale after a
// snapshot).
//
// Pure functions, except `report_conflicts` (prints and emits an event);
// any thread, no lock taken.
#pragma once

#include "records/sync_enums.hpp"
#include "util/time.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::sync {

// The outbox entity name of a module ("product", "order", ...); none for
// COMPANY, STOCK_MOVEMENT, INGREDIENT_YIELD and UNKNOWN.
std::optional<std::string_view> module_entity_name(records::SyncModule module);
// The module of an outbox entity name, byte for byte ("Product" has none,
// nor have "company", "station" and "stock_movement").
std::optional<records::SyncModule> outbox_entity_to_module(std::string_view entity);

// The fields that a write left as the server had them: the text elements of
// the reply's "conflicts" array, printed in yellow and emitted to the front
// end as "sync:conflicts" {"entity", "entityId", "fields"}. Nothing happens
// when the reply has no such array or it holds no text.
void report_conflicts(std::string_view entity, std::string_view entity_id, const nlohmann::json& reply);

// Tells the front end that the orders changed ("sync:orders", no payload);
// nothing without an application handle, a failed emit is logged in red.
void emit_sync_orders();

// A server reply reduced to the record it carries: its "result" member when
// it is an object holding one, else the whole reply.
struct ResultMember {
  enum class Kind : std::uint8_t {
    RecordObject,     // a non-empty object: `record`
    DeletedOnServer,  // the record's "deleted" is the boolean true
    NoRecord,         // null, an empty object, an array, a scalar
  };
  Kind kind = Kind::NoRecord;
  nlohmann::json record;  // RecordObject only
};
ResultMember take_result_member(nlohmann::json reply);

// An order whose "status" is "finished", "canceled" or "cancelled" (exact
// texts); a product whose "deleted" is the boolean true. Never for another
// module.
bool remote_order_is_closed(records::SyncModule module, const nlohmann::json& record);

// Whether the RFC 3339 time falls on a business day before today's (the
// business day starts at 03:00 local time). Unreadable: false.
bool is_before_current_business_day(std::string_view time);

// The ingredient snapshot time that the stock re-deduction compares remote
// sales with: exact, or known only to the second.
struct SnapshotBoundary {
  enum class Form : std::uint8_t { Exact = 0, ToTheSecond = 1 };
  Form form = Form::Exact;
  util::Instant at;
};

// The two optional times of a remote sale summary that the comparison reads.
struct RemoteSaleTimes {
  std::optional<std::string> first;   // read only against an exact boundary (trimmed)
  std::optional<std::string> second;  // the fallback (not trimmed)
};

// Whether the sale reached the server after the snapshot: the first time
// against an exact boundary when it reads; otherwise the second time, later
// than an exact boundary, or at least one second past a to-the-second one.
// No boundary, or no readable time: false.
bool after_snapshot(const std::optional<SnapshotBoundary>& boundary, const RemoteSaleTimes& sale);

}  // namespace belmo::sync
