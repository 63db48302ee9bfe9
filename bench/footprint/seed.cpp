// Fills one business folder with the data set of the start-up benchmark:
// archived sales (with two lines each and one row of totals per business day)
// in sales.sqlite, and queued sale uploads in the outbox of database.sqlite.
// The schemas are laid by the application's own passes (the migration ladder
// of the main database, the schema pass of the history), so the files are the
// ones the till would have written; the rows go in through one prepared
// statement per table, in one transaction per file. Run it while no till has
// the folder open.
//
//   bench_footprint_seed FOLDER [--sales N] [--outbox N] [--product ID]
//
// --product adds a catalogue product (for benchmarks that then record sales).
// Progress and the time taken go to standard error.
#include "db/connection.hpp"
#include "db/main_database.hpp"
#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "records/sale_record.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

using belmo::db::Connection;
using belmo::db::DbError;

[[noreturn]] void fail(std::string_view what, const DbError& error) {
  std::fprintf(stderr, "seed: %.*s: %s\n", static_cast<int>(what.size()), what.data(), error.text().c_str());
  std::exit(1);
}

template <class T>
T must(std::expected<T, DbError> value, std::string_view what) {
  if (!value) fail(what, value.error());
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Deterministic identifiers shaped like the till's (UUID v4 text), in random
// order as real ones are, so the primary-key indexes grow as they do in use.
struct Ids {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::string uuid() {
    const std::uint64_t a = next(), b = next();
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                       0x8000 | ((b >> 48) & 0x3fff), b & 0xffffffffffffULL);
  }
};

// A business day of the history, counting back from 2026-12-01, and a time
// within it in the stored form.
std::string day_text(std::int64_t day_back) {
  const auto day = std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} - std::chrono::days{day_back};
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string time_text(const std::string& day, std::int64_t second_of_day) {
  return fmt::format("{}T{:02}:{:02}:{:02}+00:00", day, second_of_day / 3600, (second_of_day / 60) % 60,
                     second_of_day % 60);
}

constexpr std::string_view kProducts[] = {"Café", "Arepa de queso", "Jugo de mango", "Empanada", "Tinto"};
constexpr std::uint32_t kPrices[] = {1500, 4200, 6000, 2500, 1200};

void bulk_settings(Connection& c) {
  // A large page cache for the index builds; the journal stays WAL.
  must(c.execute("PRAGMA cache_size = -262144;"), "cache size");
}

void finish(Connection& c) {
  must(c.execute("PRAGMA wal_checkpoint(TRUNCATE);"), "checkpoint");
  must(c.close(), "close");
}

void seed_history(const std::filesystem::path& file, std::int64_t sales, Ids& ids) {
  {
    auto pool = belmo::db::Pool::create(belmo::db::PoolOptions{.path = file.string()});
    if (!pool) fail("sales pool", pool.error());
    must(belmo::db::init_sales_schema(*pool), "sales schema");
  }
  if (sales == 0) return;
  auto c = must(Connection::open(file.string()), "open sales.sqlite");
  bulk_settings(c);
  must(c.execute("BEGIN IMMEDIATE;"), "begin");
  auto sale = must(c.prepare("INSERT INTO sales (id, created_at, status, payment_method, total, order_number, note, "
                             "destination) VALUES (?, ?, 1, ?, ?, '1', NULL, ?)"),
                   "prepare sales");
  auto item = must(c.prepare("INSERT INTO sale_items (id, product_id, product_name, product_unit_price, "
                             "total_price, quantity, sale_id, status) VALUES (?, ?, ?, ?, ?, ?, ?, 1)"),
                   "prepare sale_items");
  auto day_row = must(c.prepare("INSERT INTO daily_totals (business_day, total, sale_count, by_payment, status, "
                                "verified_at, updated_at) VALUES (?, ?, ?, ?, 'verified', ?, ?)"),
                      "prepare daily_totals");
  constexpr std::int64_t kPerDay = 400;  // a busy till: 1,000,000 sales are about seven years
  constexpr std::string_view kDestinations[] = {"Mesa", "Llevar", "Delivery"};
  std::int64_t day_total = 0, day_count = 0, by_method[4] = {0, 0, 0, 0};
  for (std::int64_t n = 0; n < sales; ++n) {
    const std::int64_t day_back = n / kPerDay;
    const std::string day = day_text(day_back);
    const std::string sale_id = ids.uuid();
    const std::string created = time_text(day, 8 * 3600 + (n % kPerDay) * 120);
    const int method = static_cast<int>(n % 4);
    std::int64_t total = 0;
    for (int line = 0; line < 2; ++line) {
      const std::size_t p = static_cast<std::size_t>((n + line) % 5);
      const int quantity = 1 + static_cast<int>((n + line) % 3);
      const std::int64_t line_total = std::int64_t{kPrices[p]} * quantity;
      total += line_total;
      must(item.execute(ids.uuid(), fmt::format("product-{}", p), kProducts[p], kPrices[p], line_total, quantity,
                        sale_id),
           "insert sale_items");
    }
    must(sale.execute(sale_id, created, method, total, kDestinations[n % 3]), "insert sales");
    day_total += total;
    ++day_count;
    by_method[method] += total;
    if ((n + 1) % kPerDay == 0 || n + 1 == sales) {
      const std::string by_payment = fmt::format(R"({{"0":{},"1":{},"2":{},"3":{}}})", by_method[0], by_method[1],
                                                 by_method[2], by_method[3]);
      const std::string stamp = time_text(day, 23 * 3600);
      must(day_row.execute(day, day_total, day_count, by_payment, stamp, stamp), "insert daily_totals");
      day_total = day_count = 0;
      by_method[0] = by_method[1] = by_method[2] = by_method[3] = 0;
    }
    if ((n + 1) % 200000 == 0) std::fprintf(stderr, "seed: %lld archived sales\n", static_cast<long long>(n + 1));
  }
  sale = {};
  item = {};
  day_row = {};
  must(c.execute("COMMIT;"), "commit");
  finish(c);
}

void seed_main(const std::filesystem::path& file, std::int64_t outbox, const std::string& product, Ids& ids) {
  auto c = must(Connection::open(file.string()), "open database.sqlite");
  must(belmo::db::run_migrations(c), "migrations");
  bulk_settings(c);
  must(c.execute("BEGIN IMMEDIATE;"), "begin");
  if (!product.empty()) {
    must(c.execute_with("INSERT OR IGNORE INTO products (id, name, price) VALUES (?, 'Café', 1500)", product),
         "insert product");
  }
  auto row = must(c.prepare("INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, next_attempt_at, "
                            "created_at) VALUES ('sale', ?, 'create', ?, ?, 0, ?, ?)"),
                  "prepare outbox");
  for (std::int64_t n = 0; n < outbox; ++n) {
    belmo::records::Sale sale;
    sale.id = ids.uuid();
    sale.created_at = time_text(day_text(0), 8 * 3600 + (n % 50000));
    sale.status = 1;
    sale.payment_method = static_cast<std::uint8_t>(n % 4);
    sale.destination = belmo::records::Destination::Llevar;
    for (int line = 0; line < 2; ++line) {
      const std::size_t p = static_cast<std::size_t>((n + line) % 5);
      belmo::records::SaleItem item;
      item.id = ids.uuid();
      item.product_id = fmt::format("product-{}", p);
      item.product_name = std::string(kProducts[p]);
      item.product_unit_price = kPrices[p];
      item.quantity = 2;
      item.total_price = kPrices[p] * 2;
      item.sale_id = sale.id;
      item.status = 1;
      sale.items.push_back(std::move(item));
    }
    must(row.execute(sale.id, belmo::records::sale_upload_json(sale), n + 1, sale.created_at, sale.created_at),
         "insert outbox");
  }
  row = {};
  must(c.execute("COMMIT;"), "commit");
  finish(c);
}

std::int64_t count_arg(const char* text) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) {
    std::fprintf(stderr, "seed: not a count: %s\n", text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [--sales N] [--outbox N] [--product ID]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::int64_t sales = 0, outbox = 0;
  std::string product;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--sales") {
      sales = count_arg(argv[i + 1]);
    } else if (flag == "--outbox") {
      outbox = count_arg(argv[i + 1]);
    } else if (flag == "--product") {
      product = argv[i + 1];
    } else {
      std::fprintf(stderr, "seed: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::filesystem::create_directories(folder);
  const auto start = std::chrono::steady_clock::now();
  Ids ids;
  seed_main(folder / "database.sqlite", outbox, product, ids);
  seed_history(folder / belmo::db::SALES_DB_FILE, sales, ids);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "seed: %lld archived sales, %lld outbox rows in %.1f s\n", static_cast<long long>(sales),
               static_cast<long long>(outbox), seconds);
  return 0;
}
