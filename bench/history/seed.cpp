// Fills the sales history of one business folder (its sales.sqlite) with
// archived sales the way the archiving pass stores them: the schema by the
// history's own schema pass, the sales and their lines through the history
// repository's `archive_sales` (a batch per transaction), and one row of
// totals per business day through `upsert_daily_total`, with the figures of
// the day's counting sales. Run it while no till has the folder open.
//
//   bench_history_seed FOLDER [--sales N] [--per-day D]
//
// The sales (D a business day, 400 unless given, counting back from the
// business day 2026-11-30) are sold from 07:00 to 01:00 local time of
// America/Bogota (UTC-05:00), evenly spread to the second (so past 64,800 a
// day several share a second), and the last ones of each business day fall
// on the next calendar date; one in 37 is voided here and one in 101 by the server,
// each has one to three lines, and one in ten has a note. The lines' ids
// follow from the order they were stored in, so that two runs seed the same
// history. Progress and the time taken go to standard error.
#include "../seed_support.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "modules/history/day_totals.hpp"
#include "modules/history/repository.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(std::string_view what, const std::string& error) {
  std::fprintf(stderr, "seed: %.*s: %s\n", static_cast<int>(what.size()), what.data(), error.c_str());
  std::exit(1);
}

// Identifiers of this program's own sequence.
struct Ids : belmo::bench::Ids {
  Ids() : belmo::bench::Ids{0x2545f4914f6cdd1dULL} {}
};

std::string day_key(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The UTC text of a local (UTC-05:00) time `local_seconds` after midnight of `day`.
std::string utc_text(std::chrono::sys_days day, std::int64_t local_seconds) {
  const auto at = std::chrono::sys_seconds{day} + std::chrono::seconds{local_seconds + 5 * 3600};
  const auto midnight = std::chrono::floor<std::chrono::days>(at);
  const std::int64_t s = (at - midnight).count();
  return fmt::format("{}T{:02}:{:02}:{:02}+00:00", day_key(midnight), s / 3600, (s / 60) % 60, s % 60);
}

constexpr std::string_view kProducts[] = {"Café", "Arepa de queso", "Jugo de mango", "Empanada", "Tinto",
                                          "Pandebono", "Chocolate"};
constexpr std::uint32_t kPrices[] = {1500, 4200, 6000, 2500, 1200, 1800, 3500};
constexpr belmo::records::Destination kDestinations[] = {
    belmo::records::Destination::Mesa, belmo::records::Destination::Llevar, belmo::records::Destination::Delivery};

using belmo::bench::count_arg;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [--sales N] [--per-day D]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::int64_t sales = 200000;
  std::int64_t per_day = 400;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--sales") {
      sales = count_arg(argv[i + 1]);
    } else if (std::string_view(argv[i]) == "--per-day") {
      per_day = count_arg(argv[i + 1]);
      if (per_day == 0) {
        std::fprintf(stderr, "seed: --per-day must be at least 1\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "seed: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::filesystem::create_directories(folder);
  const auto start = std::chrono::steady_clock::now();

  auto pool = belmo::db::Pool::create(belmo::db::PoolOptions{.path = (folder / belmo::db::SALES_DB_FILE).string()});
  if (!pool) fail("sales pool", pool.error().text());
  if (auto ok = belmo::db::init_sales_schema(*pool); !ok) fail("sales schema", ok.error().text());
  auto history = belmo::history::make_sale_history_repository(*pool);

  constexpr std::int64_t kOpenSeconds = 18 * 3600;  // 07:00 to 01:00
  const auto last_day = std::chrono::sys_days{std::chrono::year{2026} / 11 / 30};
  Ids ids;
  std::vector<belmo::history::SaleArchiveRecord> batch;
  std::map<std::uint8_t, std::uint32_t> by_payment;
  std::uint32_t day_total = 0, day_count = 0;
  for (std::int64_t n = 0; n < sales; ++n) {
    const auto day = last_day - std::chrono::days{n / per_day};
    const std::int64_t k = n % per_day;
    belmo::history::SaleArchiveRecord sale;
    sale.id = ids.uuid();
    sale.created_at = utc_text(day, 7 * 3600 + k * kOpenSeconds / per_day);
    sale.status = (n % 37 == 5) ? 0 : (n % 101 == 7) ? 2 : 1;
    sale.payment_method = static_cast<std::uint8_t>(n % 4);
    sale.destination = kDestinations[n % 3];
    if (n % 10 == 3) sale.note = "sin cebolla";
    const int lines = 1 + static_cast<int>(n % 3);
    for (int line = 0; line < lines; ++line) {
      const std::size_t p = static_cast<std::size_t>((n + 3 * line) % 7);
      const auto quantity = static_cast<std::uint16_t>(1 + (n + line) % 3);
      sale.items.push_back({fmt::format("product-{}", p), std::string(kProducts[p]), kPrices[p], quantity});
      sale.total += kPrices[p] * quantity;
    }
    if (sale.status == 1) {
      by_payment[*sale.payment_method] += sale.total;
      day_total += sale.total;
      ++day_count;
    }
    batch.push_back(std::move(sale));
    if (k + 1 == per_day || n + 1 == sales) {
      if (auto ok = history->archive_sales(batch); !ok) fail("archive", "the history refused the batch");
      batch.clear();
      belmo::history::DailyTotalUpsert upsert;
      upsert.business_day = day_key(day);
      upsert.by_payment = belmo::history::by_payment_json(by_payment);
      upsert.updated_at = utc_text(day, 26 * 3600);
      upsert.total = day_total;
      upsert.sale_count = day_count;
      if (auto ok = history->upsert_daily_total(upsert); !ok) fail("daily totals", "the history refused the row");
      by_payment.clear();
      day_total = day_count = 0;
    }
    if ((n + 1) % 50000 == 0) std::fprintf(stderr, "seed: %lld archived sales\n", static_cast<long long>(n + 1));
  }
  // The repository draws each line's id at random: they are written again
  // from the line's rowid (the order the lines were stored in), still UUID
  // texts in scattered order, so that every run seeds the same history and
  // the replies of two builds can be compared byte for byte.
  {
    auto connection = (*pool)->acquire();
    if (!connection) fail("line ids", connection.error().text());
    auto done = connection->connection().execute(
        "UPDATE sale_items SET id = printf('%08x-%04x-4%03x-%04x-%012x', (rowid * 2654435761) % 4294967296, "
        "(rowid * 40503) % 65536, (rowid * 2531) % 4096, 32768 + (rowid * 12345) % 16384, rowid)");
    if (!done) fail("line ids", done.error().text());
  }
  history.reset();
  pool->reset();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "seed: %lld archived sales in %.1f s\n", static_cast<long long>(sales), seconds);
  return 0;
}
