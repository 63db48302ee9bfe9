// The tables' services and controller: plain forwarding to the repository,
// results unchanged. The command bodies, the resync and the remote event
// application call these; `modules::build_table_controller` makes the
// controller of one call.
#pragma once

#include "modules/factories.hpp"
#include "modules/tables/repository.hpp"

#include <memory>

namespace belmo::tables {

using TableController = std::shared_ptr<const TableRepository>;

namespace services {
inline Result<records::Table> create(const TableController& c, const records::TableCreate& form) {
  return c->create(form);
}
inline Result<records::Table> update(const TableController& c, std::string_view id, const records::Table& table) {
  return c->update(id, table);
}
inline Result<void> delete_(const TableController& c, std::string_view id) { return c->remove(id); }
}  // namespace services

}  // namespace belmo::tables

namespace belmo::modules {
// The controller of one call, around the pool of database.sqlite.
inline Built<tables::TableController> build_table_controller() { return build_on_main_pool<const tables::TableRepository>(); }
}  // namespace belmo::modules
