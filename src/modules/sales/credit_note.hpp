// The credit-note state of voided invoiced sales: the refresh of a list of
// sales about to be shown from the backend's "sales/credit-note-status"
// (bounded to 2 seconds in all, each sale asked at most once a minute, no
// question for ten minutes after the backend did not know the resource, none
// while offline), and the readers of credit-note and invoice marks in
// backend replies.
//
// Any thread; the refresh blocks its caller for at most about 2 seconds. The
// two process-wide memories (RECENTLY_ASKED_CREDIT_NOTES and
// CREDIT_NOTE_STATUS_MISSING_SINCE) each sit behind a mutex held only for
// their own short update, never across a request or a statement.
#pragma once

#include "db/pool.hpp"
#include "records/sale_record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::sales {

inline constexpr std::chrono::milliseconds kCreditNoteRefreshLimit{2000};
inline constexpr std::size_t kCreditNoteChunk = 100;

struct CreditNoteState {
  std::optional<std::string> status;
  std::optional<std::string> error;
  friend bool operator==(const CreditNoteState&, const CreditNoteState&) = default;
};

using CreditNoteStates = std::map<std::string, CreditNoteState>;

// Refreshes the credit-note members of the list's voided sales from the
// backend and stores them in the sales table of `pool`. Never fails: every
// failure is logged and the list keeps what was read.
void refresh_credit_note_status(const db::SharedPool& pool, std::vector<records::Sale>& sales,
                                std::chrono::milliseconds limit = kCreditNoteRefreshLimit);

// The states the backend reports for the ids, asked in chunks of 100; the
// first failed chunk ends the questions (404 also starts the 10-minute pause).
CreditNoteStates fetch_credit_note_status(const std::vector<std::string>& sale_ids);

// The ids not asked about within the last minute, recorded as asked now.
std::vector<std::string> skip_recently_asked_sales(const std::vector<std::string>& sale_ids,
                                                   std::chrono::steady_clock::time_point now);

// The backend answered "not found" for the resource less than 600 s ago.
bool credit_note_status_recently_missing();

// Replaces the two members of every listed sale that has an entry.
void apply_credit_note_states(std::vector<records::Sale>& sales, const CreditNoteStates& states);

// The state carried by a sale value that has "creditNoteStatus"; none else.
std::optional<CreditNoteState> credit_note_fields(const nlohmann::json& value);

// The "electronicInvoiceId" of the first event in the reply's "sync"."data"
// whose record is the sale.
std::optional<std::string> electronic_invoice_id_in_reply(const nlohmann::json& reply, std::string_view sale_id);

namespace testing {
// Forgets both memories. Tests only.
void reset_credit_note_memory();
// Replaces the monotonic clock of the memories; empty restores it.
void set_credit_note_clock(std::function<std::chrono::steady_clock::time_point()> clock);
// Waits until every fetch thread, abandoned ones included, has ended;
// false when some still run after `within`. Tests only: an abandoned fetch
// still writes the server's time to the settings.
bool wait_for_credit_note_fetches(std::chrono::milliseconds within);
}  // namespace testing

}  // namespace belmo::sales
