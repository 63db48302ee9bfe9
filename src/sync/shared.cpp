/*
 * Helpers that interpret what the server sends. A missing member, a wrong type or an unreadable
 * time gives a neutral answer (none, false, NoRecord or an early return), so callers can pass
 * replies and records unchecked. Both name maps ask the records table and apply the same
 * queue_matched test, so a kind left out in one direction is left out in the other. The emitters
 * look up the application handle on each call and skip the event when there is none.
 */
#include "sync/shared.hpp"

#include "json/dump.hpp"
#include "records/entity_kind.hpp"
#include "shell/globals.hpp"
#include "util/business_day.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace belmo::sync {

namespace {

using records::SyncModule;

std::optional<util::Instant> read_time(std::string_view text) {
  auto parsed = util::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

std::optional<std::string_view> module_entity_name(SyncModule module) {
  const records::EntityKind* kind = records::entity_kind(module);
  if (!kind || !kind->queue_matched) return std::nullopt;
  return kind->entity;
}

std::optional<SyncModule> outbox_entity_to_module(std::string_view entity) {
  const records::EntityKind* kind = records::entity_kind_by_entity(entity);
  if (!kind || !kind->queue_matched) return std::nullopt;
  return kind->module;
}

void report_conflicts(std::string_view entity, std::string_view entity_id, const nlohmann::json& reply) {
  if (!reply.is_object()) return;
  const auto member = reply.find("conflicts");
  if (member == reply.end() || !member->is_array()) return;
  std::vector<std::string> fields;
  for (const auto& element : *member) {
    // Elements that are not text are skipped one by one; they do not discard the rest of the
    // array.
    if (element.is_string()) fields.push_back(element.get<std::string>());
  }
  if (fields.empty()) return;

  std::string listed;
  for (const auto& field : fields) {
    if (!listed.empty()) listed += ", ";
    // Each name is dumped as a JSON string, so quotes are escaped and a comma inside a name cannot
    // pass for the separator: price and name are listed as "price", "name".
    listed += json::dump_compact(nlohmann::json(field));
  }
  util::log::warn("[sync] conflicto en {} {}: [{}] quedaron como en el servidor", entity, entity_id, listed);

  // The log line is already written here, so a conflict leaves a trace even without a front end.
  const shell::AppHandle handle = shell::try_app_handle();
  if (!handle) return;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["entity"] = std::string(entity);
  payload["entityId"] = std::string(entity_id);
  payload["fields"] = fields;
  if (auto emitted = handle->emit("sync:conflicts", payload); !emitted) {
    util::log::error("No se pudo avisar a la UI del conflicto: {}", emitted.error());
  }
}

ResultMember take_result_member(nlohmann::json reply) {
  nlohmann::json taken;
  // A "result" that is present but null is still taken, and ends as NoRecord; the outer reply is
  // not used in its place.
  if (reply.is_object() && reply.contains("result")) {
    taken = std::move(reply["result"]);
  } else {
    taken = std::move(reply);
  }
  if (!taken.is_object() || taken.empty()) return {ResultMember::Kind::NoRecord, nullptr};
  const auto deleted = taken.find("deleted");
  // Only the boolean counts: a "deleted" holding 1 or the text "true" leaves the reply a
  // RecordObject.
  if (deleted != taken.end() && deleted->is_boolean() && deleted->get<bool>()) {
    return {ResultMember::Kind::DeletedOnServer, nullptr};
  }
  return {ResultMember::Kind::RecordObject, std::move(taken)};
}

bool remote_order_is_closed(SyncModule module, const nlohmann::json& record) {
  if (!record.is_object()) return false;
  if (module == SyncModule::Order) {
    const auto status = record.find("status");
    if (status == record.end() || !status->is_string()) return false;
    const auto& text = status->get_ref<const std::string&>();
    return text == "finished" || text == "canceled" || text == "cancelled";
  }
  if (module == SyncModule::Product) {
    const auto deleted = record.find("deleted");
    return deleted != record.end() && deleted->is_boolean() && deleted->get<bool>();
  }
  return false;
}

bool is_before_current_business_day(std::string_view time) {
  const auto at = read_time(time);
  if (!at) return false;
  // Days are compared, not instants. At 10:00 a time of 02:30 the same morning belongs to the
  // previous business day and gives true; at 02:45 both fall on the same day and it gives false.
  return util::business_day_of(*at) < util::business_day_of(util::now());
}

bool after_snapshot(const std::optional<SnapshotBoundary>& boundary, const RemoteSaleTimes& sale) {
  using Form = SnapshotBoundary::Form;
  if (sale.first && boundary && boundary->form == Form::Exact) {
    // A readable first time decides alone: when it is not later than the boundary the answer is
    // false, and the second time is not consulted.
    if (const auto first = read_time(util::trim_white_space(*sale.first))) return boundary->at < *first;
  }
  if (!sale.second || !boundary) return false;
  const auto second = read_time(*sale.second);
  if (!second) return false;
  if (boundary->form == Form::Exact) return boundary->at < *second;
  // A boundary known as 12:00:05 may stand for any moment within that second, so a sale at
  // 12:00:05.400 does not count as later, while one at 12:00:06 does.
  return *second >= boundary->at + std::chrono::seconds(1);
}

void emit_sync_orders() {
  auto handle = shell::try_app_handle();
  if (!handle) return;
  if (auto sent = handle->emit("sync:orders", nullptr); !sent) {
    util::log::error("No se pudo avisar a la UI de sync:orders: {}", sent.error());
  }
}

}  // namespace belmo::sync
