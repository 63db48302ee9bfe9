// Fills one business folder with the data sets of the start-up and list
// benchmarks: archived sales (with two lines each and one row of totals per
// business day) in sales.sqlite, queued sale uploads in the outbox of
// database.sqlite, and a large catalogue and customer book there.
// The schemas are laid by the application's own passes (the migration ladder
// of the main database, the schema pass of the history), so the files are the
// ones the till would have written; the rows go in through one prepared
// statement per table, in one transaction per file. Run it while no till has
// the folder open.
//
//   bench_footprint_seed FOLDER [--sales N] [--outbox N] [--product ID]
//                               [--products N] [--customers N]
//
// --product adds a catalogue product (for benchmarks that then record sales).
// --products adds N live products (names, prices, numeric codes in no
// particular order, about a third in one of a few categories, some sent to
// the kitchen station) and --customers N customers (name, identification,
// phone, address, some with an e-mail or a note), so that the product and
// customer lists hold exactly those rows.
// Progress and the time taken go to standard error.
#include "../seed_support.hpp"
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
#include <iterator>
#include <optional>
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

// Identifiers of this program's own sequence.
struct Ids : belmo::bench::Ids {
  Ids() : belmo::bench::Ids{0x9e3779b97f4a7c15ULL} {}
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
  // The seeded times are canonical, so each is its own compared copy.
  auto sale = must(c.prepare("INSERT INTO sales (id, created_at, status, payment_method, total, order_number, note, "
                             "destination, created_at_utc) VALUES (?, ?, 1, ?, ?, '1', NULL, ?, ?)"),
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
    must(sale.execute(sale_id, created, method, total, kDestinations[n % 3], created), "insert sales");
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

// The catalogue and the customer book of the list benchmarks, in one
// transaction: `products` live products and `customers` customers.
void seed_catalogue(Connection& c, std::int64_t products, std::int64_t customers, Ids& ids) {
  constexpr std::string_view kCategories[] = {"Bebidas", "Desayunos", "Almuerzos", "Postres", "Panadería", "Licores"};
  constexpr std::string_view kDishes[] = {"Arepa de queso", "Empanada de pollo", "Jugo de mango", "Tinto",
                                          "Café con leche", "Bandeja paisa", "Ajiaco", "Pandebono",
                                          "Buñuelo", "Limonada de coco", "Sancocho", "Cerveza"};
  constexpr std::string_view kSizes[] = {"pequeño", "mediano", "grande", "familiar"};
  std::string category_ids[std::size(kCategories)];
  for (std::size_t i = 0; i < std::size(kCategories); ++i) {
    category_ids[i] = ids.uuid();
    must(c.execute_with("INSERT INTO categories (id, name, orden_index) VALUES (?, ?, ?)", category_ids[i],
                        kCategories[i], static_cast<std::int64_t>(i)),
         "insert categories");
  }
  auto product = must(c.prepare("INSERT INTO products (id, name, price, code, delivery_price, category, "
                                "orden_index, station_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                      "prepare products");
  for (std::int64_t n = 0; n < products; ++n) {
    const auto dish = static_cast<std::size_t>(n % std::ssize(kDishes));
    const auto size = static_cast<std::size_t>((n / std::ssize(kDishes)) % std::ssize(kSizes));
    const std::string name = fmt::format("{} {} {}", kDishes[dish], kSizes[size], n / 48 + 1);
    const std::int64_t price = 800 + (n * 37 % 400) * 100;
    // Codes as shops number them, the rows in no order of theirs.
    const std::string code = std::to_string(1 + (n * 7919) % (products * 2));
    const std::optional<std::string> category =
        n % 3 == 0 ? std::optional<std::string>(category_ids[static_cast<std::size_t>(n / 3) % std::size(kCategories)])
                   : std::nullopt;
    const std::optional<std::string> station = n % 4 == 0 ? std::optional<std::string>("1") : std::nullopt;
    must(product.execute(ids.uuid(), name, price, code, price + (n % 2) * 500, category, n % 50, station),
         "insert products");
  }
  product = {};
  constexpr std::string_view kGiven[] = {"María", "José", "Luisa", "Carlos", "Ana", "Andrés", "Camila", "Jorge",
                                         "Valentina", "Felipe", "Daniela", "Santiago"};
  constexpr std::string_view kFamily[] = {"García", "Rodríguez", "Martínez", "López", "Gómez", "Hernández",
                                          "Díaz", "Moreno", "Álvarez", "Rojas", "Vargas"};
  constexpr std::string_view kStreets[] = {"Calle", "Carrera", "Avenida", "Transversal", "Diagonal"};
  auto customer = must(c.prepare("INSERT INTO customers (id, name, identification_number, dv, email, "
                                 "document_type_id, organization_type_id, type_liability_id, municipality_id, "
                                 "municipality_code, regime_type_id, missing_fields, invoice_available, phone, "
                                 "address, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                       "prepare customers");
  for (std::int64_t n = 0; n < customers; ++n) {
    const auto given = kGiven[static_cast<std::size_t>(n % std::ssize(kGiven))];
    const auto family = kFamily[static_cast<std::size_t>((n / 7) % std::ssize(kFamily))];
    const std::string name = fmt::format("{} {} {}", given, family, kFamily[static_cast<std::size_t>(n % 11)]);
    const bool invoicing = n % 5 == 0;
    const std::string identification = std::to_string(10000000 + n * 7331 % 89999999);
    const std::optional<std::string> email =
        n % 2 == 0 ? std::optional<std::string>(fmt::format("cliente{}@correo.example", n)) : std::nullopt;
    const std::string phone = fmt::format("3{:02} {:03} {:04}", 10 + n % 40, n * 17 % 1000, n * 31 % 10000);
    const std::string address = fmt::format("{} {} # {}-{}", kStreets[static_cast<std::size_t>(n % 5)],
                                            1 + n % 120, 1 + n * 3 % 90, 1 + n % 99);
    const std::optional<std::string> note =
        n % 6 == 0 ? std::optional<std::string>("Cliente frecuente, prefiere domicilio") : std::nullopt;
    const auto if_invoicing = [&](std::string_view v) {
      return invoicing ? std::optional<std::string>(v) : std::nullopt;
    };
    // Electronic invoices go to the customer's e-mail.
    const std::optional<std::string> missing = email ? std::nullopt : std::optional<std::string>("email");
    must(customer.execute(ids.uuid(), name, identification, if_invoicing(std::to_string(n % 10)), email,
                          if_invoicing("13"), if_invoicing("2"), if_invoicing("117"), if_invoicing("149"),
                          if_invoicing("11001"), if_invoicing("2"), missing, invoicing, phone, address, note),
         "insert customers");
  }
}

void seed_main(const std::filesystem::path& file, std::int64_t outbox, const std::string& product,
               std::int64_t products, std::int64_t customers, Ids& ids) {
  auto c = must(Connection::open(file.string()), "open database.sqlite");
  must(belmo::db::run_migrations(c), "migrations");
  bulk_settings(c);
  must(c.execute("BEGIN IMMEDIATE;"), "begin");
  if (!product.empty()) {
    must(c.execute_with("INSERT OR IGNORE INTO products (id, name, price) VALUES (?, 'Café', 1500)", product),
         "insert product");
  }
  seed_catalogue(c, products, customers, ids);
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

using belmo::bench::count_arg;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [--sales N] [--outbox N] [--product ID] [--products N] [--customers N]\n",
                 argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::int64_t sales = 0, outbox = 0, products = 0, customers = 0;
  std::string product;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--sales") {
      sales = count_arg(argv[i + 1]);
    } else if (flag == "--outbox") {
      outbox = count_arg(argv[i + 1]);
    } else if (flag == "--products") {
      products = count_arg(argv[i + 1]);
    } else if (flag == "--customers") {
      customers = count_arg(argv[i + 1]);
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
  seed_main(folder / "database.sqlite", outbox, product, products, customers, ids);
  seed_history(folder / belmo::db::SALES_DB_FILE, sales, ids);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "seed: %lld archived sales, %lld outbox rows, %lld products, %lld customers in %.1f s\n",
               static_cast<long long>(sales), static_cast<long long>(outbox), static_cast<long long>(products),
               static_cast<long long>(customers), seconds);
  return 0;
}
