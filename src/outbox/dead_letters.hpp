// Dead letters: rows the server refused stay in the outbox with their dead
// time and reason, out of the upload's way, until they are revived. A row
// dies through `mark_dead`; rows come back when a session is handed over
// (those that died for session or network reasons), are brought forward
// when the network returns (live rows that waited for it), and all come back
// on the user's request ("retry_dead_letters").
//
// `mark_dead` runs on the upload path's connection and thread. The revival
// operations open their own connection and run as blocking work on any pool
// thread; each statement commits by itself, so a drain pass sees a row either
// dead or revived, never half of it.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "http/command_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace belmo::outbox {

// A last_error that names a session or network failure: "Network",
// "Timeout", "Unknown", "ParseError", "Unauthorized", "BusinessChanged", a
// text naming a missing business, or HttpStatus(408|429|5xx, ...).
bool is_session_or_network_error(std::string_view last_error);

// Marks the row dead with the reason; 0 when it no longer exists. A sale
// create refused as "ORDER_ALREADY_CHARGED" records its dropped copy, and
// the cashier is told the first time the row dies for that reason. The
// kardex rows a dead batch of stock movements or a dead expense carries are
// refused in the same write and leave the stock (db/stock_ledger.hpp); the
// revivals below put them back in it with their rows.
std::expected<std::int64_t, db::DbError> mark_dead(db::Connection& connection, std::int64_t row_id,
                                                   std::string_view reason);

// Revives the rows that died for session or network reasons (those whose
// reason says "ParseError"/"Unknown", and updates and deletes, only within
// 7 days of their creation). The count, or Unknown after logging.
std::expected<std::int64_t, http::CommandError> revive_session_network_dead();

// The last errors of a row that waits for the network, as an SQL list.
inline constexpr std::string_view NETWORK_WAIT_ERRORS_SQL = "('Network', 'Timeout', 'BusinessChanged')";

// Live rows waiting for the network ("Network", "Timeout",
// "BusinessChanged") become ready now. The count, or Unknown after logging.
std::expected<std::int64_t, http::CommandError> bring_forward_network_waits();

// For a failure to reach the backend (`error` of kind Network or Timeout),
// once it is written as rows' waits on `connection`: when the backend has
// answered since that failure (the state is Online again), the recovery the
// answer launched may have looked at the rows before this write and found
// nothing to bring forward, and while the backend keeps answering no other
// comes; so the network waits are brought forward here, on `connection`,
// and the drain woken. A failure of the database is logged.
void catch_up_network_waits_written_late(db::Connection& connection, const http::CommandError& error);

// Live rows whose last failure was the session ("Unauthorized", a text
// naming a missing business) become ready now. The count, or Unknown after
// logging.
std::expected<std::int64_t, http::CommandError> bring_forward_session_waits();

// Every dead row comes back with attempts 0 (a reason naming an already
// charged order is kept), and every live row becomes ready now. The number
// of dead rows revived, or Unknown after logging.
std::expected<std::int64_t, http::CommandError> revive_dead_queue();

// ---- the callers' side ----

// At sign-in, once a session exists for the open business: revives, brings
// the session waits forward, logs a failure in yellow, and wakes the drain
// when rows came back or moved.
void revive_dead_letters_after_sign_in();

// When connectivity comes back: brings the network waits forward, prints the
// outcome with `label` (how the backend was found reachable) and wakes the
// drain.
void network_recovery_job(const std::string& label);

// Registers `network_recovery_job` with the runtime (start-up calls it once).
void install_network_recovery_job();

}  // namespace belmo::outbox
