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
#include "records/sync_enums.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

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

// The three branches of an entity applier: a DELETE removes the entity its
// data names (`remove(id)`), a CREATE stores the data read as `CreateRecord`
// (`create(record)`), an UPDATE hands `update` the data read as
// `UpdateRecord` (or the data itself when that is nlohmann::json); any other
// type prints the line for `source` and needs no write.
template <class CreateRecord, class UpdateRecord, class Create, class Update, class Remove>
std::expected<void, http::CommandError> apply_entity_branches(const nlohmann::json& data, records::SyncEventType type,
                                                              std::string_view source, Create create, Update update,
                                                              Remove remove) {
  using records::SyncEventType;
  switch (type) {
    case SyncEventType::DELETE: {
      auto id = TRY(delete_id(data));
      return remove(id);
    }
    case SyncEventType::CREATE: {
      auto record = TRY(read_record<CreateRecord>(data));
      return create(record);
    }
    case SyncEventType::UPDATE: {
      if constexpr (std::is_same_v<UpdateRecord, nlohmann::json>) {
        return update(data);
      } else {
        auto record = TRY(read_record<UpdateRecord>(data));
        return update(record);
      }
    }
    case SyncEventType::EXTRA:
    case SyncEventType::Unknown: break;
  }
  print_unhandled(source);
  return {};
}

}  // namespace belmo::sync::apply_detail
