#include "sync/shared.hpp"

namespace belmo::sync {

// Replaced by the shared sync functions' own file.
std::optional<std::string_view> module_entity_name(records::SyncModule) { return std::nullopt; }
std::optional<records::SyncModule> outbox_entity_to_module(std::string_view) { return std::nullopt; }

}  // namespace belmo::sync
