// The controller factories of the catalogue commands: each takes the shared
// pool of the open business's database.sqlite (created on first use) and
// wraps a new repository around it. A command builds one per invocation and
// keeps it, with its pool, until it ends, so a business switch meanwhile does
// not move it. A pool that cannot be had is logged and gives Unknown. Any
// thread.
#pragma once

#include "http/command_error.hpp"
#include "modules/categories/services.hpp"
#include "modules/products/services.hpp"

#include <expected>

namespace belmo::modules {

std::expected<categories::CategoryController, http::CommandError> build_category_controller();
std::expected<products::ProductController, http::CommandError> build_product_controller();

}  // namespace belmo::modules
