// The table controller of one command call: a shared handle on a
// TableRepository over the open business's database.sqlite pool, built fresh
// for each call by `build_table_controller` and dropped when the call ends.
// Any thread.
#pragma once

#include "http/command_error.hpp"
#include "modules/tables/repository.hpp"

#include <expected>
#include <memory>

namespace belmo::tables {

using TableController = std::shared_ptr<const TableRepository>;

// Unknown only when the pool of the open business cannot be had.
std::expected<TableController, http::CommandError> build_table_controller();

}  // namespace belmo::tables
