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
// S" (this process's CPU during the drain) and "passes N"; then
// "wal_start_bytes N" (database.sqlite-wal as the queue's writing left it,
// when the drain starts) and the peaks of the business's logs during the
// drain (bench/wal_peak.hpp: "wal_peak_bytes N", "wal_page_size P", the same
// with "sales_" and "sync_"), looked at every millisecond by a sampler
// thread, whose own CPU is left out of drain_cpu_seconds: the drain runs
// inside one call, so no commit of it can be waited for from here.
#include "../wal_peak.hpp"
#include "queued_sales.hpp"
#include "world.hpp"

#include "db/business_folder.hpp"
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

    const std::string folder = db::business_dir(bench::kBusiness).string();
    const long long wal_start = belmo_bench::file_bytes(folder + "/database.sqlite-wal");
    belmo_bench::WalPeaks wal(folder);
    double drain_seconds = 0;
    double drain_cpu = 0;
    int passes = 0;
    std::int64_t left = sales;
    {
      belmo_bench::WalSampler sampler(wal, std::chrono::milliseconds(1));
      auto cpu_now = [&sampler] { return bench::process_cpu_seconds() - sampler.cpu_seconds(); };
      const double cpu_before = cpu_now();
      start = std::chrono::steady_clock::now();
      while (left > 0 && passes < 10) {
        if (auto drained = outbox::drain(); !drained) {
          throw std::runtime_error(http::command_error_debug_fmt(drained.error()));
        }
        ++passes;
        left = world.scalar("SELECT COUNT(*) FROM outbox");
      }
      drain_seconds = bench::seconds_since(start);
      drain_cpu = cpu_now() - cpu_before;
    }
    if (left != 0) throw std::runtime_error(fmt::format("{} row(s) still queued after {} passes", left, passes));
    if (world.scalar("SELECT COUNT(*) FROM sales WHERE synced_at IS NULL") != 0) {
      throw std::runtime_error("uploaded sales not marked synced");
    }
    if (world.scalar("SELECT COUNT(*) FROM sale_stock_effects WHERE first_sent_at IS NULL") != 0) {
      throw std::runtime_error("uploaded sales without their first-send stamp");
    }
    std::fprintf(world.figures(),
                 "sales %d\nqueue_seconds %.6f\ndrain_seconds %.6f\ndrain_cpu_seconds %.6f\npasses %d\n"
                 "wal_start_bytes %lld\n%s\n",
                 sales, queue_seconds, drain_seconds, drain_cpu, passes, wal_start, wal.fields(" ", "\n").c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sync_drain: %s\n", e.what());
    return 1;
  }
}
