/*
 * Turns an event into a local create of the entity it names and reports the result as an outcome.
 * The state comes from a GET or from the event's own data, as the module's heal path decides, then
 * passes the closed-order check and goes to the element applier as a CREATE. A step that cannot go
 * on returns at once, so the applier runs only once a state is in hand.
 */
#include "sync/missing_entity.hpp"

#include "outbox/queue.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/element.hpp"
#include "sync/fetch_remote.hpp"
#include "sync/shared.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace belmo::sync {

namespace {

using records::SyncEventType;
using records::SyncModule;
using Kind = MissingEntityOutcome::Kind;

// The resource the module's state is read from; none for the modules healed
// from the event's data or not at all.
std::optional<std::string_view> fetched_path(SyncModule module) {
  const records::EntityKind* kind = records::entity_kind(module);
  if (!kind || kind->heal != records::HealPath::Fetch) return std::nullopt;
  return kind->path;
}

bool healed_from_event(SyncModule module) {
  const records::EntityKind* kind = records::entity_kind(module);
  return kind && kind->heal == records::HealPath::FromUpdate;
}

MissingEntityOutcome heal(const records::Event& event) {
  const auto id = records::json_entity_id(event);
  if (!id) return {Kind::Failed, "el evento no trae el id de la entidad"};

  nlohmann::json state;
  // The fetch path ignores the event's type; the branch below needs an UPDATE, so a DELETE for a
  // FromUpdate module ends as Failed.
  if (const auto path = fetched_path(event.module)) {
    auto fetched = fetch_remote_entity(*path, *id);
    if (!fetched) {
      const auto& error = fetched.error();
      // Only these two kinds become NoNetwork; every other fetch error is Failed.
      const bool unreachable = error.is(http::CommandError::Kind::Network) || error.is(http::CommandError::Kind::Timeout);
      return {unreachable ? Kind::NoNetwork : Kind::Failed, fmt::format("GET {}/{}: {:?}", *path, *id, error)};
    }
    switch (fetched->kind) {
      case RemoteEntity::Kind::Gone: return {Kind::Gone, {}};
      case RemoteEntity::Kind::Empty:
        return {Kind::Failed, fmt::format("GET {}/{}: respuesta vacía (no se toma como borrado)", *path, *id)};
      case RemoteEntity::Kind::Found: state = std::move(fetched->record); break;
    }
  } else if (event.type == SyncEventType::UPDATE && healed_from_event(event.module)) {
    state = event.data;
  } else {
    return {Kind::Failed, fmt::format("{} {} no tiene camino de auto-sanación", records::debug_name(event.module),
                                      records::debug_name(event.type))};
  }

  // Runs on state from either source, before anything is written locally.
  if (remote_order_is_closed(event.module, state)) return {Kind::Gone, {}};

  // The copy keeps the event's other fields; the caller's event stays unchanged, so it can still
  // be applied after the create.
  records::Event create = event;
  create.type = SyncEventType::CREATE;
  create.data = std::move(state);
  if (auto created = apply_element_event(create); !created) {
    return {Kind::Failed, fmt::format("no se pudo crear local: {:?}", created.error())};
  }
  return {Kind::Created, {}};
}

}  // namespace

MissingEntityOutcome fetch_and_apply_missing_entity(const records::Event& event) {
  // The pipeline calls with the flag set already; set here too, so that no
  // caller can queue the healing's create for upload.
  return outbox::with_outbox_suppressed([&] { return heal(event); });
}

}  // namespace belmo::sync
