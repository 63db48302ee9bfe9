// The API client against the fake backend: a temporary application folder
// with the globals set (a headless shell records the events), a fresh
// settings store, an empty session, the client's process memories reset,
// the console captured, and a fake backend with the session routes.
#pragma once

#include "config/store.hpp"
#include "http/command_error.hpp"
#include "http/session.hpp"
#include "http/session_refresh.hpp"
#include "http/trusted_time.hpp"
#include "runtime/connectivity.hpp"
#include "runtime/hooks.hpp"
#include "shell/globals.hpp"
#include "support/captured_output.hpp"
#include "support/command_error_print.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/jwt.hpp"
#include "support/temp_app_dir.hpp"
#include "util/server_clock_offset.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace belmo::http::test {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::testing::reset_globals();
    config::testing::reset_config();
    runtime::testing::reset_connectivity();
    runtime::hooks::testing::reset_hooks();
    testing::reset_refresh_state();
    testing::reset_trusted_time();
    util::set_server_clock_offset_ms(std::nullopt);
    app_.emplace(support::TempAppDir::Options{.create_app_dir = false, .init_globals = true});
    output_.emplace();
    clear_user();
    install_http_hooks();
    api_.emplace(backend_);
    output_->clear();
  }

  void TearDown() override {
    backend_.stop();
    api_.reset();
    clear_user();
    output_.reset();
    runtime::hooks::testing::reset_hooks();
    config::testing::reset_config();
    app_.reset();
  }

  std::string base() const { return backend_.base_url(); }
  shell::HeadlessShell& shell() { return *app_->shell(); }
  support::FakeSessionApi& session_api() { return *api_; }
  support::CapturedOutput& output() { return *output_; }

  void change_settings(const std::function<void(config::Config&)>& change) {
    config::update_config([&](config::Config& c) {
      change(c);
      return false;
    });
  }

  // A session whose token the guarded routes accept (when `accepted`).
  User sign_in(const std::string& token, bool accepted = true, std::string refresh_token = "refresh-0") {
    User user{"ana@example.com", token, std::move(refresh_token), std::nullopt};
    set_user(user);
    if (accepted) api_->accept_token(token);
    output_->clear();
    return user;
  }

  std::vector<support::Request> guarded_requests() const {
    return backend_.requests("*", support::PathPattern::regex("guarded(/.*)?"));
  }

  support::FakeBackend backend_;
  std::optional<support::TempAppDir> app_;
  std::optional<support::CapturedOutput> output_;
  std::optional<support::FakeSessionApi> api_;
};

}  // namespace belmo::http::test
