// A settings store bound to a temporary application folder (not created
// yet): the process globals point at it with a headless shell, and the store
// is dropped before and after each test. Log lines are captured. One test at
// a time per process.
#pragma once

#include "config/config.hpp"
#include "config/store.hpp"
#include "shell/globals.hpp"
#include "shell/headless_shell.hpp"
#include "support/temp_app_dir.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace belmo::config::test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::testing::reset_globals();
    testing::reset_config();
    app_.emplace(support::TempAppDir::Options{.create_app_dir = false, .init_globals = true});
    util::log::set_sink([this](util::log::Stream stream, std::string_view rendered) {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back({stream, std::string(rendered)});
    });
  }

  void TearDown() override {
    util::log::set_sink({});
    testing::set_before_rename_hook({});
    testing::reset_config();
    app_.reset();
  }

  std::filesystem::path dir() const { return app_->app_dir(); }
  std::filesystem::path file() const { return dir() / "config.toml"; }
  std::filesystem::path tmp_file() const { return dir() / "config.toml.tmp"; }

  void write_file(const std::string& text) {
    std::filesystem::create_directories(dir());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }

  std::string read_file(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string read_file() const { return read_file(file()); }

  // Loads `text` as config.toml, as start-up does.
  void load(const std::string& text) {
    write_file(text);
    load_config();
  }

  // Puts `config` in the store without writing it.
  void set_state(const Config& config) {
    update_config([&](Config& c) {
      c = config;
      return false;
    });
  }

  // Whether `op` wrote config.toml.
  bool saves(const std::function<void()>& op) {
    std::filesystem::remove(file());
    op();
    return std::filesystem::exists(file());
  }

  std::vector<std::string> error_lines() const {
    std::lock_guard lock(lines_mutex_);
    std::vector<std::string> out;
    for (const auto& [stream, text] : lines_) {
      if (stream == util::log::Stream::Err) out.push_back(text);
    }
    return out;
  }

  std::optional<support::TempAppDir> app_;
  mutable std::mutex lines_mutex_;
  std::vector<std::pair<util::log::Stream, std::string>> lines_;
};

// The eight required keys, for documents built in tests.
inline const char* const kRequired =
    "enterprise_name = \"\"\nenterprise_address = \"\"\nenterprise_phone = \"\"\nenterprise_nit = \"\"\n"
    "printer_name = \"\"\nkitchen_printer_name = \"\"\npin = \"\"\norder_product = \"\"\n";

}  // namespace belmo::config::test
