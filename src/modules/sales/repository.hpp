// SaleRepository: the store of the till's recent sales, the "hot" tables
// sales and sale_items of the open business's database.sqlite, for the sale
// commands, the order charge, the remote event application, the archiving
// pass and the reconciliation. Its statements, like every statement on those
// tables in either file, are those of the rows' owner (db/sale_rows.hpp);
// this layer adds the pools, the transactions and the failure reports.
//
// The object holds only a shared handle to the pool it was built on; a new
// one is made wherever one is needed (`modules::build_sale_controller`
// takes the pool of the business open at that moment). Every operation is blocking and
// takes its own pooled connection, so one repository may be used from any
// number of task threads at once.
//
// Every database failure inside an operation is logged (error log, category
// "database") and printed in red, and comes back as CommandError::Unknown.
// Voiding a row lives beside the void (modules/sales/void_*).
#pragma once

#include "db/connection.hpp"
#include "db/error_log.hpp"
#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "records/sale_create.hpp"
#include "records/sale_record.hpp"
#include "util/time.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace belmo::sales {

using http::CommandError;
template <class T>
using Result = std::expected<T, CommandError>;

// Ingredients the server left out of a sale's deduction because of a stock
// count: ingredient id -> quantity as received; only the keys are used.
using SkippedByCount = std::map<std::string, nlohmann::json, std::less<>>;

// Sale status values of sales.status.
inline constexpr std::uint8_t SALE_STATUS_ACTIVE = 1;
inline constexpr std::uint8_t SALE_STATUS_VOIDED_LOCALLY = 0;
inline constexpr std::uint8_t SALE_STATUS_VOIDED_BY_BACKEND = 2;

// The sales the archive removes from the hot table in one transaction.
inline constexpr std::size_t FINISH_SALES_BATCH = 200;

// Who wakes the drain for a local sale's upload row once it is committed:
// the recording itself, or the sale's own push that the caller launches right
// after it (which holds the row while it sends it, and wakes the drain
// whenever it leaves the row to it). The front end is told of the new row
// either way. A sale recorded for its own push carries that push's
// first-send stamp in its transaction (record_sale.cpp).
enum class DrainWake : unsigned char { AtCommit, ByOwnPush };

class SaleRepository {
 public:
  explicit SaleRepository(db::SharedPool pool) : pool_(std::move(pool)) {}

  const db::SharedPool& pool() const { return pool_; }

  // Sales created since the start (03:00 local) of the business day that
  // holds `from`, newest first, every status.
  Result<std::vector<records::Sale>> get_all(util::Instant from) const;
  // At most 1000 sales created before the business day that holds `before`,
  // newest first (the archiving input).
  Result<std::vector<records::Sale>> get_old(util::Instant before) const;
  // One day-total record per day of the local month of `month`, newest
  // first; voided sales are left out.
  Result<std::vector<records::Sale>> get_by_month(util::Instant month) const;
  // insert_sale without the ingredient check and without skipped ingredients.
  Result<records::Sale> create(const records::SaleCreate& sale, bool is_local, DrainWake wake = DrainWake::AtCommit,
                               std::optional<std::string>* text = nullptr, bool* first_send_stamped = nullptr) const;
  // Records a sale with its items, stock deduction, stock effect, own-order
  // mark and outbox row in one transaction (see record_sale.cpp); a sale
  // whose id exists comes back as stored, untouched. With `text`, a new
  // local sale's compact JSON text (`json::to_json_text_checked` of the sale
  // returned) is put there when its upload payload is that very text; it is
  // left alone otherwise. With `first_send_stamped`, whether the sale's
  // transaction also wrote its own push's first-send stamp (only with
  // DrainWake::ByOwnPush; false for a sale not recorded now).
  Result<records::Sale> insert_sale(const records::SaleCreate& sale, bool is_local, bool check_ingredients,
                                    const SkippedByCount& skipped_by_count, DrainWake wake = DrainWake::AtCommit,
                                    std::optional<std::string>* text = nullptr,
                                    bool* first_send_stamped = nullptr) const;
  // Removes the sales from the hot table (their items go with them),
  // FINISH_SALES_BATCH sales a transaction with the waiting writers let in
  // between: for sales that have their history copy already.
  Result<void> finish_sales(const std::vector<std::string>& sale_ids) const;
  // Applies the backend's copy of a sale; a voided sale stays voided.
  Result<void> update_sale(std::string_view sale_id, const records::Sale& sale) const;
  // One sale with its items; no row is a failure.
  Result<records::Sale> get_by_id(std::string_view sale_id) const;
  // The same on the caller's connection (the sale's own, after its commit).
  Result<records::Sale> get_by_id_on(db::Connection& connection, std::string_view sale_id) const;
  // Stamps synced_at with the current time.
  Result<void> mark_synced(std::string_view sale_id) const;
  // Those of the ids whose sale has synced_at set.
  Result<std::vector<std::string>> get_synced_ids(const std::vector<std::string>& sale_ids) const;
  // Sales created in [from, to), oldest first, the stored times compared as
  // instants (whatever offset they were written with).
  Result<std::vector<records::Sale>> get_by_range(util::Instant from, util::Instant to) const;

 private:
  db::SharedPool pool_;
};

// The sale and its items as get_by_id_on reads them, on the caller's
// connection (inside its transaction, if one is open); none on any failure,
// which nothing reports: the caller reads again the reported way.
std::optional<records::Sale> read_sale_unreported(db::Connection& connection, std::string_view sale_id);

// The items of many sales by sale id, read in batches of at most 500 ids;
// failures are reported under `operation`.
Result<std::unordered_map<std::string, std::vector<records::SaleItem>>> load_sale_items(
    db::Connection& connection, std::string_view operation, const std::vector<std::string>& sale_ids);

// One error-log entry for a database failure (category "database", severity
// "error"); details and data are joined as "details · datos: data".
void log_db_error(db::ErrorOperation kind, std::string_view message, std::string_view operation,
                  std::optional<std::string_view> entity, std::optional<std::string_view> data,
                  std::optional<std::string_view> details);

// The whole failure report of the repository: a log_db_error entry whose
// message is "<lead><error>" and whose details are the error (its pooled
// form), then the shared database step's red line and Unknown, ready to
// return.
std::unexpected<CommandError> report_db_failure(db::ErrorOperation kind, std::string_view lead,
                                                std::string_view operation, std::optional<std::string_view> entity,
                                                std::optional<std::string_view> data, const db::DbError& error);

// The start of the business day that holds `t` (03:00 local) in the stored
// form.
std::string business_day_start_text(util::Instant t);

// The services of the sync side: forward to insert_sale / mark_synced.
Result<records::Sale> store_sale(const SaleRepository& repository, const records::SaleCreate& sale, bool is_local,
                                 bool check_ingredients, const SkippedByCount& skipped_by_count);
Result<void> mark_sale_synced(const SaleRepository& repository, std::string_view sale_id);

}  // namespace belmo::sales
