// The kill-point harness: a fake backend in the test process, the till as a
// `belmo --headless` child with one kill point armed (BELMO_KILL_POINT), and
// the checks that follow its restart: the queue empty, no row dead, every
// database file intact, and no secret in anything the children printed or
// logged. One thread drives it; each test gets its own application folder.
#pragma once

#include "app/headless_child.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace belmo::proof {

using app::test::HeadlessChild;

class KillHarness : public ::testing::Test {
 protected:
  static constexpr const char* kBusiness = "biz-1";
  static constexpr const char* kOtherBusiness = "biz-2";

  void SetUp() override;
  void TearDown() override;

  // A child with `point` armed (none: a plain run).
  std::unique_ptr<HeadlessChild> start(const std::optional<std::string>& point = std::nullopt);
  // Collects the child's console for the secret scan and ends it (it should
  // have ended by itself already).
  void retire(std::unique_ptr<HeadlessChild>& child);

  // Sends a command and waits for its answer; none when the child died first.
  std::optional<nlohmann::json> ask(HeadlessChild& child, const std::string& cmd,
                                    nlohmann::json args = nlohmann::json::object(),
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // "switch_local_business"; false when the child died first.
  bool open_business(HeadlessChild& child, const std::string& business);
  // The user of `business` signs in with a session token and refresh token of
  // this test (both handed to the secret scan); false when the child died.
  bool sign_in(HeadlessChild& child, const std::string& business);
  // Makes every queued row of the business due now (their head start over).
  void make_rows_due(const std::string& business);
  // Records a take-away sale of one coffee; its id once acknowledged.
  std::optional<std::string> record_sale(HeadlessChild& child);

  // The armed child must end by SIGKILL within `within`; a child still
  // running (the point never reached) or ending otherwise fails the test.
  void expect_killed(std::unique_ptr<HeadlessChild>& child, const std::string& point,
                     std::chrono::milliseconds within = std::chrono::seconds(15));

  // Waits until the business's queue is empty (true) or `within` passes.
  bool queue_empties(const std::string& business, std::chrono::milliseconds within = std::chrono::seconds(25));
  // Closes the child's input and expects a clean exit.
  void close(std::unique_ptr<HeadlessChild>& child);

  // The checks every case ends with: nothing left queued or dead in any
  // business, `PRAGMA integrity_check` "ok" on every database file of the
  // data folder, and no secret in what the children printed or logged.
  void expect_sound_end();

  std::filesystem::path folder(const std::string& business) const;
  std::filesystem::path database(const std::string& business) const { return folder(business) / "database.sqlite"; }
  double number(const std::string& business, const std::string& sql) const;
  double number_in(const std::filesystem::path& file, const std::string& sql) const;
  // The first column of every row `sql` reads from the business's database.sqlite.
  std::vector<std::string> texts(const std::string& business, const std::string& sql) const;

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::FakeSyncApi feed_{backend_};
  std::optional<support::TempAppDir> app_;
  int requests_ = 0;
};

}  // namespace belmo::proof
