// The till a sync benchmark drives in its own process: a temporary
// application folder with the globals set, business "biz-1" open with its
// migrated database.sqlite, signed in with the session a development backend
// printed, and the API base URL pointing at that backend. The console lines
// the till prints go to /dev/null (they are still formatted, as at a till);
// the figures go to the standard output the program started with.
#pragma once

#include "config/store.hpp"
#include "db/business_files.hpp"
#include "db/main_database.hpp"
#include "db/pool.hpp"
#include "db/run_mode.hpp"
#include "http/session.hpp"
#include "http/session_refresh.hpp"
#include "runtime/drain_signal.hpp"
#include "support/temp_app_dir.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace belmo::bench {

inline constexpr const char* kBusiness = "biz-1";

// Seconds of CPU this process has used (user + system).
inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class World {
 public:
  // `base_url`: the backend's first line; `session`: its second.
  World(const std::string& base_url, const std::string& session) {
    figures_ = fdopen(dup(STDOUT_FILENO), "w");
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);

    unsetenv(db::RUN_MODE_VARIABLE);
    app_.emplace(support::TempAppDir::Options{.create_app_dir = true, .init_globals = true});
    http::clear_user();
    http::install_http_hooks();
    db::install_db_path_resolver();
    setenv("BELMO_API_BASE_URL", base_url.c_str(), 1);
    settings([](config::Config& c) { c.business_id = kBusiness; });
    db::close_pools();
    if (auto connection = db::open_database(); !connection) throw std::runtime_error(connection.error().text());
    const nlohmann::json user = nlohmann::json::parse(session);
    http::set_user(http::User{user.at("email").get<std::string>(), user.at("token").get<std::string>(),
                              user.at("refreshToken").get<std::string>(), std::nullopt});
    runtime::mark_outbox_migration_done();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() {
    db::close_pools();
    http::clear_user();
    app_.reset();
    if (figures_ != nullptr) std::fclose(figures_);
  }

  static void settings(const std::function<void(config::Config&)>& change) {
    config::update_config([&](config::Config& c) {
      change(c);
      return true;
    });
  }

  db::Connection connect() {
    auto connection = db::open_database();
    if (!connection) throw std::runtime_error(connection.error().text());
    return std::move(*connection);
  }

  std::int64_t scalar(const std::string& sql) {
    auto c = connect();
    auto value = c.query_one(sql, [](const db::Row& r) { return r.get<std::int64_t>(0); });
    if (!value) throw std::runtime_error(sql + ": " + value.error().text());
    return *value;
  }

  // Where the figures go: "name value" lines.
  std::FILE* figures() { return figures_; }

 private:
  std::FILE* figures_ = nullptr;
  std::optional<support::TempAppDir> app_;
};

}  // namespace belmo::bench
