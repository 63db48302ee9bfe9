// Undoing the local void of a sale whose void the backend refused for good:
// the sale becomes active again in the local databases, a snapshot whose
// void kept the stock reopens, a return waiting for the server is forgotten,
// the refused void row leaves the outbox, the error log records it and the
// front end hears "sale-void-reverted".
//
// `handle_rejected_void` runs on its caller's task (the drain pass or the
// sale push) and blocks it; it prints and swallows every failure.
// `install_void_hooks` is called once at start-up.
#pragma once

#include "db/pool.hpp"
#include "http/command_error.hpp"

#include <string>
#include <string_view>

namespace belmo::sales {

inline constexpr std::string_view kSaleVoidRevertedEvent = "sale-void-reverted";

// The user text for the refusal.
std::string rejected_void_message(const http::CommandError& refusal);

// Uses the open business's pools.
void handle_rejected_void(std::string_view sale_id, const http::CommandError& refusal);

// The same on the given pools (database.sqlite, sales.sqlite).
void handle_rejected_void_on(const db::SharedPool& main_pool, const db::SharedPool& history_pool,
                             std::string_view sale_id, const http::CommandError& refusal);

// Registers handle_rejected_void as the outbox's rejected-void hook.
void install_void_hooks();

}  // namespace belmo::sales
