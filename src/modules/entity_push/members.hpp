// The direct pushes of categories, zones, tables, products, customers and
// suppliers, launched by their create, update and delete commands right
// after the change and its outbox row are stored (see frames.hpp for what
// each frame does).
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
#include "records/customer.hpp"
#include "records/floor.hpp"
#include "records/supplier.hpp"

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

// Customers and suppliers keep their local ids: the server's copy in the
// create reply is read and dropped.
namespace customers {
void create(records::Customer customer);
void update(std::optional<std::int64_t> row_id, records::Customer customer);
void remove(std::optional<std::int64_t> row_id, std::string id);
}  // namespace customers

namespace suppliers {
void create(records::Supplier supplier);
void update(std::optional<std::int64_t> row_id, records::Supplier supplier);
void remove(std::optional<std::int64_t> row_id, std::string id);
}  // namespace suppliers

}  // namespace belmo::entity_push
