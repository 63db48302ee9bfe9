// The pull of a backlog of remote events, in the till's own process: a
// bootstrapped till whose cursor stands at 0 pulls from a development backend
// that holds N product updates written by another till, page after page
// (fetched, applied through the real appliers and acknowledged), pass after
// pass until the cursor reaches the last event. The one-second pause the
// runner keeps between passes is left out of the figures: each pass starts
// as if the previous GET were long ago.
//
//   bench_sync_pull BASE_URL SESSION_JSON EVENTS
//
// Prints "events N", "pull_seconds S", "pull_cpu_seconds S", "passes N",
// "first_pass_us_per_event U" and "last_pass_us_per_event U" (the first and
// the last pass of the run, to show whether the cost grows as the ledger and
// the products table fill), "first_pass_cpu_us_per_event U" and
// "last_pass_cpu_us_per_event U" (the process's CPU over the same passes);
// then the peaks of the business's logs during the pull (bench/wal_peak.hpp:
// "wal_peak_bytes N", "wal_page_size P", the same with "sales_" and
// "sync_"), looked at every millisecond by a sampler thread, whose own CPU
// is left out of the CPU figures: the pages are fetched and applied inside
// one call, so no commit of them can be waited for from here.
#include "../wal_peak.hpp"
#include "world.hpp"

#include "db/business_folder.hpp"
#include "sync/pull.hpp"
#include "sync/runner_state.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  using namespace belmo;
  if (argc != 4) {
    std::fprintf(stderr, "uso: bench_sync_pull BASE_URL SESSION_JSON EVENTS\n");
    return 2;
  }
  try {
    bench::World world(argv[1], argv[2]);
    const std::int64_t events = std::stoll(argv[3]);
    bench::World::settings([](config::Config& c) {
      c.sync_seq = 0;
      c.bootstrapped = true;
      c.seq_rewind_done = true;
      c.device_id = "till-1";
    });
    int resyncs = 0;
    sync::hooks::set_full_resync_gate([&resyncs](const sync::FullResyncRequest&) { ++resyncs; });
    sync::hooks::set_delayed_pull([](std::chrono::milliseconds) {});

    auto cursor = [] { return config::config_snapshot().sync_seq.value_or(0); };
    belmo_bench::WalPeaks wal(db::business_dir(bench::kBusiness).string());
    std::optional<belmo_bench::WalSampler> sampler(std::in_place, wal, std::chrono::milliseconds(1));
    auto cpu_now = [&sampler] { return bench::process_cpu_seconds() - sampler->cpu_seconds(); };
    const double cpu_before = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    int passes = 0;
    double first_pass = 0;
    double last_pass = 0;
    double first_cpu = 0;
    double last_cpu = 0;
    std::int64_t first_events = 0;
    std::int64_t last_events = 0;
    while (cursor() < events) {
      {
        std::lock_guard lock(sync::sync_runner().lock);
        sync::sync_runner().state.last_get.reset();
      }
      const std::int64_t before = cursor();
      const double pass_cpu = cpu_now();
      const auto pass_start = std::chrono::steady_clock::now();
      if (auto pulled = sync::pull_in_scope(bench::kBusiness); !pulled) {
        throw std::runtime_error(http::command_error_debug_fmt(pulled.error()));
      }
      const double seconds = bench::seconds_since(pass_start);
      const double cpu = cpu_now() - pass_cpu;
      const std::int64_t moved = cursor() - before;
      if (moved <= 0) throw std::runtime_error(fmt::format("the cursor stopped at {}", before));
      if (passes == 0) {
        first_pass = seconds;
        first_events = moved;
        first_cpu = cpu;
      }
      last_cpu = cpu;
      last_pass = seconds;
      last_events = moved;
      ++passes;
    }
    const double pull_seconds = bench::seconds_since(start);
    const double pull_cpu = cpu_now() - cpu_before;
    sampler.reset();
    const std::int64_t products = world.scalar("SELECT COUNT(*) FROM products");
    if (products != events) throw std::runtime_error(fmt::format("{} products stored of {} events", products, events));
    std::fprintf(world.figures(),
                 "events %lld\npull_seconds %.6f\npull_cpu_seconds %.6f\npasses %d\nfirst_pass_us_per_event %.3f\n"
                 "last_pass_us_per_event %.3f\nfirst_pass_cpu_us_per_event %.3f\nlast_pass_cpu_us_per_event %.3f\n"
                 "resync_requests %d\n%s\n",
                 static_cast<long long>(events), pull_seconds, pull_cpu, passes,
                 first_pass * 1e6 / static_cast<double>(first_events), last_pass * 1e6 / static_cast<double>(last_events),
                 first_cpu * 1e6 / static_cast<double>(first_events), last_cpu * 1e6 / static_cast<double>(last_events),
                 resyncs, wal.fields(" ", "\n").c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sync_pull: %s\n", e.what());
    return 1;
  }
}
