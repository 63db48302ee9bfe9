// The writer of a sale the backend changed: the one place that carries a
// remote sale UPDATE into both sales tables, and the statement that stores a
// credit-note state in either of them.
//
// database.sqlite first: the header (SaleRepository::update_sale, in its
// own transaction), then the credit-note state when the update carries one;
// then sales.sqlite: the credit-note state, then the electronic invoice id
// when the sale has one, so that a later void of the archived sale knows it
// is invoiced. A credit-note write that fails is only a warning and the
// other file is still written; a failed header or archive invoice write
// fails the update, whose retry runs every statement again (each is safe to
// run twice).
//
// Blocks its caller on pooled connections; any task thread.
#pragma once

#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "modules/sales/credit_note.hpp"
#include "records/sale_record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace belmo::db {
class Connection;
}  // namespace belmo::db

namespace belmo::sales {

class SaleRepository;

// Stores the state on the sale's row of the connection's `sales` table;
// gives the rows changed.
std::expected<std::int64_t, db::DbError> store_credit_note_state(db::Connection& connection,
                                                                 std::string_view sale_id,
                                                                 const CreditNoteState& state);

// Writes the remote update of `sale` to database.sqlite (through
// `repository`) and to sales.sqlite, as described above.
std::expected<void, http::CommandError> write_remote_sale_update(const SaleRepository& repository,
                                                                 const records::Sale& sale,
                                                                 const std::optional<CreditNoteState>& credit_note);

}  // namespace belmo::sales
