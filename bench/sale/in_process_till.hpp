// The till set up in process for a benchmark: the application as
// `belmo --headless` sets itself up (the same jobs, the headless shell
// writing its events to /dev/null), then the benchmark's business opened
// and seeded with its catalogue. Once per process, before any sale.
#pragma once

#include "dispatch_call.hpp"
#include "sale_data.hpp"

#include "app/headless_protocol.hpp"
#include "app/setup.hpp"
#include "db/main_database.hpp"

#include <fstream>
#include <memory>
#include <optional>
#include <string>

// None when the till is ready; otherwise the text of the step that failed.
inline std::optional<std::string> open_bench_till() {
  belmo::app::route_console_to_stderr();
  static std::ofstream sink("/dev/null");
  auto writer = std::make_shared<belmo::app::ProtocolWriter>(sink);
  belmo::app::setup_app(std::make_shared<belmo::app::ProtocolShell>(writer));

  if (auto opened = call("switch_local_business", {{"businessId", BELMO_BENCH_SALE_BUSINESS}}); !opened) {
    return "switch_local_business: " + opened.error().dump();
  }
  auto c = belmo::db::open_database();
  if (!c) return "database.sqlite: " + c.error().text();
  if (auto ok = c->execute(BELMO_BENCH_SALE_SEED_SQL); !ok) return "seed: " + ok.error().text();
  return std::nullopt;
}
