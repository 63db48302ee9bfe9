// The drain of a queue of sales, in the till's own process: queues N sale
// creates with no backend asked (the sale rows, their stock effects not yet
// stamped as sent, and their outbox rows, written through the queue's own
// insert, due now), then runs the drain passes until the outbox is empty,
// uploading to "sales/batch" of the development backend in batches of 200.
//
//   bench_sync_drain BASE_URL SESSION_JSON SALES
//   bench_sync_drain --make-db PATH SALES   writes the same queue into PATH,
//                                           a database.sqlite made by the db
//                                           layer, for the floor to drain
//
// Prints "sales N", "queue_seconds S", "drain_seconds S", "drain_cpu_seconds
// S" (this process's CPU during the drain) and "passes N".
#include "queued_sales.hpp"
#include "world.hpp"

#include "db/connection.hpp"
#include "db/main_database.hpp"
#include "db/transaction.hpp"
#include "outbox/drain.hpp"
#include "outbox/queue.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>

namespace {

using namespace belmo;

int make_db(const std::string& path, int sales) {
  auto c = db::Connection::open(path);
  if (!c) throw std::runtime_error("open " + path + ": " + c.error().text());
  if (auto ok = db::run_migrations(*c); !ok) throw std::runtime_error("migrations: " + ok.error().text());
  queue_bench_sales(*c, sales);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--make-db") {
    try {
      return make_db(argv[2], std::stoi(argv[3]));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_sync_drain: %s\n", e.what());
      return 1;
    }
  }
  if (argc != 4) {
    std::fprintf(stderr, "uso: bench_sync_drain BASE_URL SESSION_JSON SALES\n");
    return 2;
  }
  try {
    bench::World world(argv[1], argv[2]);
    const int sales = std::stoi(argv[3]);

    auto start = std::chrono::steady_clock::now();
    {
      auto c = world.connect();
      queue_bench_sales(c, sales);
    }
    const double queue_seconds = bench::seconds_since(start);
    if (world.scalar("SELECT COUNT(*) FROM outbox") != sales) throw std::runtime_error("the queue is not full");

    const double cpu_before = bench::process_cpu_seconds();
    start = std::chrono::steady_clock::now();
    int passes = 0;
    std::int64_t left = sales;
    while (left > 0 && passes < 10) {
      if (auto drained = outbox::drain(); !drained) {
        throw std::runtime_error(http::command_error_debug_fmt(drained.error()));
      }
      ++passes;
      left = world.scalar("SELECT COUNT(*) FROM outbox");
    }
    const double drain_seconds = bench::seconds_since(start);
    const double drain_cpu = bench::process_cpu_seconds() - cpu_before;
    if (left != 0) throw std::runtime_error(fmt::format("{} row(s) still queued after {} passes", left, passes));
    if (world.scalar("SELECT COUNT(*) FROM sales WHERE synced_at IS NULL") != 0) {
      throw std::runtime_error("uploaded sales not marked synced");
    }
    if (world.scalar("SELECT COUNT(*) FROM sale_stock_effects WHERE first_sent_at IS NULL") != 0) {
      throw std::runtime_error("uploaded sales without their first-send stamp");
    }
    std::fprintf(world.figures(), "sales %d\nqueue_seconds %.6f\ndrain_seconds %.6f\ndrain_cpu_seconds %.6f\npasses %d\n",
                 sales, queue_seconds, drain_seconds, drain_cpu, passes);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sync_drain: %s\n", e.what());
    return 1;
  }
}
