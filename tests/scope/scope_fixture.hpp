// Shared pieces of the business scope tests: polling with a generous limit,
// a gate a test opens to let a held unit of work finish, and the fixture of
// tests that need the settings, the session, the console and a fake backend
// with the session routes (a temporary application folder with the globals
// set, so a switch of the data folder really happens).
#pragma once

#include "config/store.hpp"
#include "db/business_files.hpp"
#include "db/business_switch.hpp"
#include "db/pool.hpp"
#include "db/run_mode.hpp"
#include "http/command_error.hpp"
#include "http/session.hpp"
#include "http/session_refresh.hpp"
#include "runtime/drain_signal.hpp"
#include "runtime/hooks.hpp"
#include "scope/remote_switch.hpp"
#include "scope/scoped_passes.hpp"
#include "scope/switch_lock.hpp"
#include "shell/globals.hpp"
#include "support/eventually.hpp"
#include "support/background_tasks.hpp"
#include "support/captured_output.hpp"
#include "support/command_error_print.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/jwt.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace belmo::scope::test {

using support::eventually;

// A copy of the calling task's value, or nothing.
template <class T>
std::optional<T> local_value(const runtime::TaskLocal<T>& local) {
  if (const T* value = local.get()) return *value;
  return std::nullopt;
}

// Long enough to show that a wait that should not end did not.
inline constexpr std::chrono::milliseconds kQuiet{40};

class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Settings, session, console and a fake backend with the session routes.
class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(db::RUN_MODE_VARIABLE);
    shell::testing::reset_globals();
    config::testing::reset_config();
    runtime::hooks::testing::reset_hooks();
    runtime::testing::reset_signals();
    scope::hooks::testing::reset_hooks();
    scope::hooks::testing::reset_switch_hooks();
    http::testing::reset_refresh_state();
    app_.emplace(support::TempAppDir::Options{.init_globals = true});
    output_.emplace();
    http::clear_user();
    http::install_http_hooks();
    db::install_db_path_resolver();
    db::set_reopen_databases_hook([this] { ++reopened_; });
    api_.emplace(backend_);
    output_->clear();
  }

  void TearDown() override {
    backend_.stop();
    // A switch's business fetch runs on as a task of its own and reads the
    // session and the settings torn down below.
    support::wait_for_background_tasks();
    api_.reset();
    http::clear_user();
    db::set_reopen_databases_hook({});
    db::close_pools();
    db::set_db_path_resolver({});
    output_.reset();
    runtime::hooks::testing::reset_hooks();
    scope::hooks::testing::reset_hooks();
    scope::hooks::testing::reset_switch_hooks();
    config::testing::reset_config();
    app_.reset();
  }

  static void open_business(std::optional<std::string> id) {
    config::update_config([&](config::Config& c) {
      c.business_id = std::move(id);
      return false;
    });
  }
  static std::optional<std::string> open_business() { return config::config_snapshot().business_id; }

  // A session of ana@example.com whose token names `business` (none: no
  // claim), accepted by the fake.
  http::User sign_in(std::optional<std::string> business) {
    support::TokenClaims claims;
    claims.bid = std::move(business);
    claims.exp = support::unix_seconds_from_now(std::chrono::hours(1));
    http::User user{"ana@example.com", support::mint_token(claims), "refresh-0", std::nullopt};
    http::set_user(user);
    api_->accept_token(user.token);
    output_->clear();
    return user;
  }

  std::vector<std::string> out_lines() const { return output_->plain_lines(support::CapturedOutput::Stream::Out); }
  std::vector<std::string> err_lines() const { return output_->plain_lines(support::CapturedOutput::Stream::Err); }

  std::string base() const { return backend_.base_url(); }

  support::FakeBackend backend_;
  std::optional<support::TempAppDir> app_;
  std::optional<support::CapturedOutput> output_;
  std::optional<support::FakeSessionApi> api_;
  int reopened_ = 0;
};

}  // namespace belmo::scope::test
