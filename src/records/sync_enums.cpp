/*
 * Holds the name tables of the two sync enums and the lookups between a value, its wire text and
 * its debug name. The modules' names are drawn from the entity kinds, the event types' are listed
 * here. Three templates do the lookups for both enums, and the public functions at the end only
 * pick the enum. A lookup that finds no entry falls back to the catch-all, so none of them reports
 * a failure.
 */
#include "records/sync_enums.hpp"

#include "records/entity_kind.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <span>
#include <utility>

namespace belmo::records {

namespace {

// The kinds' names come from the table of entity kinds; the catch-all follows
// them.
template <std::size_t... I>
json::EnumDesc sync_module_desc(std::span<const EntityKind> registered, std::index_sequence<I...>) {
  // Expands to one entry for each index in I, then the catch-all. `registered[I]` is not
  // bounds-checked, so the span must hold at least as many kinds as there are indices.
  return json::EnumDesc{"SyncModule",
                        {json::EnumEntry{registered[I].module, registered[I].debug, registered[I].wire}...,
                         {SyncModule::Unknown, "Unknown", "UNKNOWN"}},
                        SyncModule::Unknown};
}

}  // namespace

const json::EnumDesc& json_enum_of(const SyncModule*) {
  // `Unknown` doubles as the number of real modules: counting from Product = 0 it is 14, which
  // gives indices 0 to 13. It must therefore stay the last enumerator, and a new module placed
  // before it needs its own row in the entity kinds.
  static const json::EnumDesc desc =
      sync_module_desc(entity_kinds(), std::make_index_sequence<static_cast<std::size_t>(SyncModule::Unknown)>{});
  return desc;
}

const json::EnumDesc& json_enum_of(const SyncEventType*) {
  static const json::EnumDesc desc{"SyncEventType",
                                   {
                                       {SyncEventType::CREATE, "CREATE", "CREATE"},
                                       {SyncEventType::UPDATE, "UPDATE", "UPDATE"},
                                       {SyncEventType::DELETE, "DELETE", "DELETE"},
                                       {SyncEventType::EXTRA, "EXTRA", "EXTRA"},
                                       {SyncEventType::Unknown, "Unknown", "UNKNOWN"},
                                   },
                                   SyncEventType::Unknown};
  return desc;
}

// The catch-all stands in the tables so that it writes as "UNKNOWN"; the name
// "UNKNOWN" read back gives the catch-all, as any unknown name does.
namespace {

template <class E>
std::string_view wire_of(E value) {
  // The null pointer is only there to choose the table for E. A value outside the table, such as
  // one cast from the number 200, finds no entry and is given the catch-all's text.
  const json::EnumEntry* entry = json_enum_of(static_cast<const E*>(nullptr)).by_value(static_cast<std::int64_t>(value));
  return entry ? entry->wire : std::string_view{"UNKNOWN"};
}

template <class E>
std::string_view debug_of(E value) {
  const json::EnumEntry* entry = json_enum_of(static_cast<const E*>(nullptr)).by_value(static_cast<std::int64_t>(value));
  return entry ? entry->debug : std::string_view{"Unknown"};
}

template <class E>
E from_wire(std::string_view wire) {
  // E needs an enumerator called `Unknown` for the fallback to compile. "SALE" in another case,
  // say "Sale", ends up there.
  const json::EnumEntry* entry = json_enum_of(static_cast<const E*>(nullptr)).by_wire(wire);
  return entry ? static_cast<E>(entry->value) : E::Unknown;
}

}  // namespace

std::string_view wire_text(SyncModule module) { return wire_of(module); }
std::string_view wire_text(SyncEventType type) { return wire_of(type); }
std::string_view debug_name(SyncModule module) { return debug_of(module); }
std::string_view debug_name(SyncEventType type) { return debug_of(type); }
// The two readers need separate names, since C++ cannot overload on the return type alone.
SyncModule sync_module_from_wire(std::string_view wire) { return from_wire<SyncModule>(wire); }
SyncEventType sync_event_type_from_wire(std::string_view wire) { return from_wire<SyncEventType>(wire); }

}  // namespace belmo::records
