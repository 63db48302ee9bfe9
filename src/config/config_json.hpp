// The settings record as JSON: the reply of the command "get_config". Keys
// in declaration order, every key present, none written as null; the maps
// are objects keyed by business id. Pure functions; any thread.
#pragma once

#include "config/config.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace belmo::config {

nlohmann::ordered_json to_json(const BusinessSyncCursor& cursor);
nlohmann::ordered_json to_json(const BusinessIdentity& identity);
nlohmann::ordered_json to_json(const TicketConfig& ticket);  // {"printDeliveryDefault":…}
nlohmann::ordered_json to_json(const BootstrapBackoff& backoff);
nlohmann::ordered_json to_json(const Config& config);

// Compact text of `to_json(config)`, no whitespace between tokens.
std::string config_to_json(const Config& config);

// The body of "get_config": the JSON object of a snapshot of the settings.
// Runs as a task; never fails.
nlohmann::ordered_json get_config();

}  // namespace belmo::config
