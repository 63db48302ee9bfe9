// The sale batch: the drain pass hands its pending sale creates to
// `drain_sale_batch`, which sends them to "sales/batch" in requests of at
// most 200 sales, settles every row from the per-sale outcome of the reply,
// and gives back the rows that must still go up one by one. Sales keep the
// ids they were queued with; nothing is adopted.
//
// Also the small pieces the pass shares with the batch: the check that the
// pass's business is still the open one, the HTTP status an error stands for
// in the error log, the removal of a settled row from the queue index and
// the synced mark of an uploaded sale.
//
// Runs only inside the drain pass (one at a time in the process), on the
// pass's thread and connection; requests are sent one after the other.
#pragma once

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "outbox/direct.hpp"
#include "outbox/queue.hpp"
#include "records/sync_batch.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::outbox {

inline constexpr std::size_t SALE_BATCH_LIMIT = 200;
// The batch writes a chunk's stamps and settlement this many sales at a
// time: a writer that waits (a sale being recorded) goes in at the next
// boundary, so it waits behind at most this many sales' writes and a commit.
inline constexpr std::size_t SETTLE_SLICE = 25;

// The session's business for the open business is still `business` and no
// business switch is waiting for the lock.
bool pass_business_current(std::string_view business);

// The HTTP status written with an upload failure in the error log: 404, 401,
// 403, 409 for NotFound, Unauthorized, Forbidden(Because), Conflict; the
// status of HttpStatus; none otherwise.
std::optional<std::int64_t> error_http_status(const CommandError& error);

// Network, Timeout, or HttpStatus 429, 502, 504: the backend could not be
// reached or asked us to wait.
bool is_connectivity_error(const CommandError& error);

// Removes the row's (seq, id) from its entity's entry; nothing when absent.
void forget_queued_row(QueueIndex& index, const OutboxRow& row);

// mark_sale_synced on the database.sqlite pool; a failure is printed and
// not passed on.
void mark_uploaded_sale_synced(std::string_view sale_id);

// The outcome of a reply for the rows that were sent.
struct BatchReplyMatch {
  std::vector<std::int64_t> rows_to_delete;
  std::vector<std::string> synced_sales;
  std::vector<std::pair<OutboxRow, std::string>> rejected;  // row and message
  std::vector<std::string> missing_sales;
  std::vector<std::int64_t> missing_rows;
  std::vector<std::pair<std::string, std::optional<std::string>>> dropped_copies;  // sale id, order id
  std::vector<std::string> accepted_sales;  // received now: the chunk's send time is their receipt time
};

// Rejected first, then accepted, then duplicated: a row is settled by the
// first listing that names it; ids naming no row are ignored. A duplicate is
// a dropped copy only when "duplicatedDetails" names the order another till
// charged (an "orderId"): a duplicate without one is our own earlier upload.
BatchReplyMatch match_batch_reply(const std::vector<OutboxRow>& sent, const records::BatchIngestResponse& reply);

// "stockSkippedByCount" by sale id when it is an object; empty otherwise.
std::map<std::string, nlohmann::json> stock_skipped_by_sale(const records::BatchIngestResponse& reply);

struct SaleBatchContext {
  db::Connection& connection;
  std::string base_url;
  QueueIndex& index;
  std::string business;
  // The lease of `connection`, when the batch may trade it: the file's writer
  // is taken for each chunk's stamp and settlement (and given back between
  // their slices to a writer that waits), and given back for the time of the
  // request, while its reply is matched and, after the first chunk, while
  // the next chunk's payloads are read.
  db::PooledConnection* lease = nullptr;
  // Called for each sale a direct attempt is sending when its chunk is
  // claimed: the row waits for that attempt.
  std::function<void(const OutboxRow&)> wait_for_direct_attempt;
};

struct SaleBatchOutcome {
  enum class Kind { OneByOne, Stop, Failed };
  Kind kind = Kind::OneByOne;
  std::vector<OutboxRow> one_by_one;    // OneByOne: rows still to send, unsent
  std::optional<CommandError> failure;  // Failed: the transport failure
};

// Sends `candidates` (sale creates in queue order) chunk by chunk, each
// chunk's sales claimed (claim_batch_rows) only as it is made and released
// once it is settled.
SaleBatchOutcome drain_sale_batch(SaleBatchContext& context, std::vector<OutboxRow> candidates);

// The batch's claims on the sales it is about to send, taken on rows read a
// moment ago: a row whose sale a direct attempt is sending waits; a row that
// is no longer queued live under its id and sale (settled meanwhile by its
// direct attempt, its id perhaps taken by a newer row) is gone and must not
// be sent, nor settled under that id.
struct BatchClaims {
  std::vector<DirectAttempt> claims;
  std::vector<OutboxRow> rows;     // claimed and still queued: the batch
  std::vector<OutboxRow> waiting;  // a direct attempt holds the sale
  std::vector<OutboxRow> gone;     // no longer queued live
};
BatchClaims claim_batch_rows(db::Connection& connection, std::vector<OutboxRow> candidates);

}  // namespace belmo::outbox
