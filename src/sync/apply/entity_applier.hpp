// The pieces every entity applier shares: reading an event's data into the
// record its branch expects (any failure is ParseError, the reader's own
// error dropped), reading a DELETE's data as the entity id, the line of a
// type the module does not handle, and the front-end notice some modules
// send after each event.
//
// For the appliers in src/sync/apply/ only; they run on the task of a sync
// pass, one event at a time.
#pragma once

#include "http/command_error.hpp"
#include "json/read.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace belmo::sync::apply_detail {

template <class T>
using Read = std::expected<T, http::CommandError>;

// `data` read as T (object by key or array by position).
template <class T>
Read<T> read_record(const nlohmann::json& data) {
  auto record = json::deserialize_from_value<T>(data);
  if (!record) return std::unexpected(http::CommandError::parse_error());
  return std::move(*record);
}

// The id a DELETE event names: its data when it is a JSON text, nothing else
// (an object carrying "id" included).
Read<std::string> delete_id(const nlohmann::json& data);

// "Evento no manejado en {source}" on standard output.
void print_unhandled(std::string_view source);

// Sends `event` with a null payload to the front end. A handle that is not
// set yet or a refused emission is printed red and otherwise ignored: the
// local write it follows is already made.
void notify_front_end(std::string_view event);

// Drops the stored record a service answers, keeping its error.
template <class T>
std::expected<void, http::CommandError> done(const std::expected<T, http::CommandError>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace belmo::sync::apply_detail
