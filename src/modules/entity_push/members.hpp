// The direct pushes of categories, zones, tables and products, launched by
// their create, update and delete commands right after the change and its
// outbox row are stored (see frames.hpp for what each frame does).
//
// - create: a copy of the record as stored;
// - update: the id of the last outbox row the command queued (none when it
//   queued none: the push queues the change itself) and the record as stored
//   after the update;
// - remove (the delete push): that row id or none, and the record's id.
//
// Blocking; call them on a background task inside the origin business's
// scope (scope/background_task.hpp). They never fail.
#pragma once

#include "records/catalog.hpp"
#include "records/floor.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace belmo::entity_push {

namespace categories {
void create(records::Category category);
void update(std::optional<std::int64_t> row_id, records::Category category);
void remove(std::optional<std::int64_t> row_id, std::string id);
}  // namespace categories

namespace zones {
void create(records::Zone zone);
void update(std::optional<std::int64_t> row_id, records::Zone zone);
void remove(std::optional<std::int64_t> row_id, std::string id);
}  // namespace zones

namespace tables {
void create(records::Table table);
void update(std::optional<std::int64_t> row_id, records::Table table);
void remove(std::optional<std::int64_t> row_id, std::string id);
}  // namespace tables

namespace products {
void create(records::Product product);
void update(std::optional<std::int64_t> row_id, records::Product product);
void remove(std::optional<std::int64_t> row_id, std::string id);
}  // namespace products

}  // namespace belmo::entity_push
