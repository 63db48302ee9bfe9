// The controller factories: which database file of the open business and
// which repository serve an entity. A kind whose records live in
// database.sqlite builds its controller in its own services header with
// `build_on_main_pool`; the sales and their history are built here. Each takes
// the shared pool of its file (created on first use: database.sqlite, or
// sales.sqlite for the sales history) and wraps a new repository around it.
// A command builds one per invocation and keeps it, with its pool, until it
// ends, so a business switch meanwhile does not move it. A pool that cannot
// be had is logged and gives Unknown. Any thread.
#pragma once

#include "http/command_error.hpp"

#include <expected>
#include <memory>

namespace belmo::db {
class Pool;
}
namespace belmo::sales {
class SaleRepository;
}
namespace belmo::history {
class SaleHistoryRepository;
}

namespace belmo::modules {

template <class T>
using Built = std::expected<T, http::CommandError>;

// The shared pool of the open business's database.sqlite; a pool that
// cannot be had is logged and gives Unknown.
Built<std::shared_ptr<db::Pool>> main_pool();

// A new repository of type R around the pool of database.sqlite: the
// controller of a kind whose records live there, built in its module's own
// files (`build_on_main_pool<const reservations::ReservationRepository>()`),
// so that a new kind adds nothing here.
template <class R>
Built<std::shared_ptr<R>> build_on_main_pool() {
  auto pool = main_pool();
  if (!pool) return std::unexpected(std::move(pool.error()));
  return std::make_shared<R>(std::move(*pool));
}

// The controllers of the sales and of their history, of database.sqlite and
// sales.sqlite. Each kind's own controller is built in its module's
// services header (`build_category_controller`).
Built<std::shared_ptr<sales::SaleRepository>> build_sale_controller();
Built<std::shared_ptr<history::SaleHistoryRepository>> build_sale_history_controller();

}  // namespace belmo::modules
