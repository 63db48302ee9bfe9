// The server's current state of one entity: GET "<path>/<id>" under the
// backend API base URL, with the entity's absence and an unusable reply told
// apart from a failure. Shared by the healing of a missing entity, the
// rewound window's confirmation, the resolution of deferred changes and the
// sale of an order finished at another till.
//
// Blocking; call from the task of the caller (the API client judges that
// task's business scope). Keeps no state.
#pragma once

#include "http/command_error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

namespace belmo::sync {

struct RemoteEntity {
  enum class Kind : std::uint8_t {
    Found,  // `record`: a non-empty object
    Gone,   // 404, NotFound, or the record is marked "deleted": true
    Empty,  // the reply holds no usable record (an empty body among them)
  };
  Kind kind = Kind::Empty;
  nlohmann::json record;  // Found only
};

using RemoteEntityResult = std::expected<RemoteEntity, http::CommandError>;

// `path` is a fixed resource name of the caller ("products", "orders",
// "suppliers", "expenses"); `id` goes through http::path_segment, so an id
// that cannot be one segment is an error and nothing is sent. Every error
// but a 404 / NotFound is answered unchanged.
RemoteEntityResult fetch_remote_entity(std::string_view path, std::string_view id);

// The same read bounded by `limit` for the whole exchange (a refreshed
// token's second send included): a read that runs out of time is Timeout.
RemoteEntityResult fetch_remote_entity(std::string_view path, std::string_view id, std::chrono::milliseconds limit);

}  // namespace belmo::sync
