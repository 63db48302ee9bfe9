/*
 * Drives till processes as children against a backend served from the test process and judges what
 * they leave on disk. A test usually goes through start, open_business and sign_in, sends commands
 * through ask, and ends each child with expect_killed or close, which both hand it to retire.
 * Retire moves the child's output into the secret scan, and sign_in registers the values that scan
 * looks for. expect_sound_end comes last: it reads the database files and runs the scan, so a
 * child not yet retired by then would have its output left out.
 */
#include "proof/kill_harness.hpp"

#include "db/connection.hpp"
#include "proof/secret_scan.hpp"
#include "support/eventually.hpp"
#include "support/jwt.hpp"

#include <signal.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace belmo::proof {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A refresh token of this run, long enough for the scan to find it anywhere.
std::string refresh_token_for(const std::string& business) { return "refresh-" + business + "-7c1e9a4f0b2d"; }

}  // namespace

// The scan's secrets and outputs are kept outside the fixture object, so they are cleared here to
// keep one test's findings out of the next.
void KillHarness::SetUp() {
  proof::clear();
  app_.emplace(support::TempAppDir::Options{});
}

void KillHarness::TearDown() { app_.reset(); }

fs::path KillHarness::folder(const std::string& business) const { return app_->app_dir() / "businesses" / business; }

double KillHarness::number_in(const fs::path& file, const std::string& sql) const {
  return app::test::sql_number(file, sql);
}

double KillHarness::number(const std::string& business, const std::string& sql) const {
  return number_in(database(business), sql);
}

// A database that does not open or a query that fails gives an empty list, the same as no rows.
std::vector<std::string> KillHarness::texts(const std::string& business, const std::string& sql) const {
  auto db = db::Connection::open(database(business).string());
  if (!db) return {};
  auto rows = db->query_all(sql, [](const db::Row& r) { return r.text(0); });
  return rows ? std::move(*rows) : std::vector<std::string>{};
}

// Every child gets the same root folder, so a till started after a kill finds the files the killed
// one left.
std::unique_ptr<HeadlessChild> KillHarness::start(const std::optional<std::string>& point) {
  std::map<std::string, std::string> env = {{"BELMO_API_BASE_URL", backend_.base_url()}};
  if (point) env["BELMO_KILL_POINT"] = *point;
  return std::make_unique<HeadlessChild>(app_->root().string(), env);
}

// The output has to be copied before the reset destroys the child. The caller's pointer is null
// afterwards, and a second call does nothing.
void KillHarness::retire(std::unique_ptr<HeadlessChild>& child) {
  if (!child) return;
  child->kill();
  proof::collect_output("console of the till", child->console());
  for (const json& line : child->lines()) proof::collect_output("protocol of the till", line.dump());
  child.reset();
}

std::optional<json> KillHarness::ask(HeadlessChild& child, const std::string& cmd, json args,
                                     std::chrono::milliseconds timeout) {
  // The counter belongs to the fixture, not the child, so ids stay distinct across restarts: the
  // third request could be "create_sale-3".
  const json id = cmd + "-" + std::to_string(++requests_);
  child.send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
  return child.answer_to(id, timeout);
}

// An error answer is recorded as a test failure but still returns true; false means only that no
// answer came.
bool KillHarness::open_business(HeadlessChild& child, const std::string& business) {
  const auto answer = ask(child, "switch_local_business", {{"businessId", business}});
  if (!answer) return false;
  EXPECT_TRUE(answer->contains("ok")) << answer->dump();
  return true;
}

bool KillHarness::sign_in(HeadlessChild& child, const std::string& business) {
  const std::string token = support::mint_token_for(business);
  const std::string refresh = refresh_token_for(business);
  // Registered before the command goes out, so both values are scanned for even when the child
  // dies without answering.
  proof::add_secret("session token", token);
  proof::add_secret("refresh token", refresh);
  const auto answer =
      ask(child, "set_user_authenticated",
          {{"user", {{"email", "ana@example.com"}, {"token", token}, {"refreshToken", refresh}}}});
  // Only the arrival of an answer is reported; its content is not checked here.
  return answer.has_value();
}

void KillHarness::make_rows_due(const std::string& business) {
  auto db = db::Connection::open(database(business).string());
  ASSERT_TRUE(db);
  // A date long past makes the rows due whatever the clock says. Dead rows keep their time.
  ASSERT_TRUE(db->execute("UPDATE outbox SET next_attempt_at = '2000-01-01T00:00:00+00:00' WHERE dead_at IS NULL"));
}

// No answer returns nothing quietly, since callers may be waiting for the kill; a refused sale
// also returns nothing but fails the test.
std::optional<std::string> KillHarness::record_sale(HeadlessChild& child) {
  const auto answer = ask(child, "create_sale", app::test::coffee_sale_args(1));
  if (!answer) return std::nullopt;
  if (!answer->contains("ok")) {
    ADD_FAILURE() << answer->dump();
    return std::nullopt;
  }
  return (*answer)["ok"]["id"].get<std::string>();
}

namespace {

// The stacks of every thread of a till that did not get where it was sent,
// when a debugger is at hand (a diagnosis of the failure, nothing more).
std::string thread_stacks(pid_t pid) {
  if (pid <= 0 || !std::filesystem::exists("/usr/bin/gdb")) return "(no debugger)\n";
  // The debugger is cut off after 60 seconds so that a stuck attach cannot hang the test, and its
  // error output is merged because the pipe carries only standard output.
  const std::string command =
      "timeout 60 /usr/bin/gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt 30' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) out += buffer.data();
    ::pclose(pipe);
  }
  return out;
}

}  // namespace

void KillHarness::expect_killed(std::unique_ptr<HeadlessChild>& child, const std::string& point,
                                std::chrono::milliseconds within) {
  const std::optional<int> status = child->wait_exit(within);
  // The stacks can be read only while the process lives, so this report is built before retire
  // kills it.
  if (!status) {
    // What the till answered too: a command left unanswered shows here.
    std::string protocol;
    for (const auto& line : child->lines()) protocol += line.dump() + "\n";
    ADD_FAILURE() << "the till was never killed: point " << point << " not reached\nprotocol lines:\n"
                  << protocol << "console:\n"
                  << child->console() << "threads:\n"
                  << thread_stacks(child->pid());
  } else {
    // A death by signal is reported as 128 plus the signal number, so SIGKILL (9) gives 137; a
    // normal exit code fails here.
    EXPECT_EQ(*status, 128 + SIGKILL) << "the till ended otherwise than at point " << point << "\n"
                                      << child->console();
  }
  retire(child);
}

// Dead rows count too, so a single one keeps this false until the time runs out. The timeout
// itself records no failure; the caller must check the result.
bool KillHarness::queue_empties(const std::string& business, std::chrono::milliseconds within) {
  return support::eventually([&] { return number(business, "SELECT COUNT(*) FROM outbox") == 0; }, within);
}

// The end of input is what asks the till to leave by itself; retire follows even when the exit
// code is wrong.
void KillHarness::close(std::unique_ptr<HeadlessChild>& child) {
  child->close_input();
  EXPECT_EQ(child->wait_exit(), 0) << child->console();
  retire(child);
}

void KillHarness::expect_sound_end() {
  // Paths are gathered before any database is opened, because SQLite may create side files in the
  // folder being walked. A name such as "database.sqlite-wal" has the extension ".sqlite-wal" and
  // is passed over.
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(app_->app_dir())) {
    if (entry.is_regular_file() && entry.path().extension() == ".sqlite") files.push_back(entry.path());
  }
  // Without this, an empty folder would pass every check in the loop below.
  EXPECT_FALSE(files.empty());
  for (const fs::path& file : files) {
    auto db = db::Connection::open(file.string());
    ASSERT_TRUE(db) << file;
    const auto verdict = db->query_one("PRAGMA integrity_check", [](const db::Row& r) { return r.text(0); });
    ASSERT_TRUE(verdict) << file;
    EXPECT_EQ(*verdict, "ok") << file;
    if (file.filename() == "database.sqlite") {
      EXPECT_EQ(number_in(file, "SELECT COUNT(*) FROM outbox"), 0) << "rows left queued in " << file;
      // One waiting row fails only the count above, while one dead row fails both, which tells the
      // two cases apart.
      EXPECT_EQ(number_in(file, "SELECT COUNT(*) FROM outbox WHERE dead_at IS NOT NULL"), 0) << file;
    }
    if (file.filename() == "errors.sqlite") {
      // In SQL, joining text with NULL gives NULL, so without COALESCE a row lacking details or an
      // entity id would lose its message too.
      auto rows = db->query_all(
          "SELECT message || ' ' || COALESCE(details, '') || ' ' || COALESCE(entity_id, '') FROM error_log",
          [](const db::Row& r) { return r.text(0); });
      if (rows) {
        for (const std::string& row : *rows) proof::collect_output("error log " + file.string(), row);
      }
    }
  }
  // The sessions the fake handed out on refreshes are secrets too.
  if (auto user = sessions_.last_issued_user()) {
    if (user->contains("token") && (*user)["token"].is_string()) add_secret("refreshed token", (*user)["token"].get<std::string>());
    if (user->contains("refreshToken") && (*user)["refreshToken"].is_string()) {
      add_secret("refreshed refresh token", (*user)["refreshToken"].get<std::string>());
    }
  }
  // Runs after every output and secret is in, the refreshed tokens included; anything added later
  // would not be searched.
  for (const SecretFinding& finding : find_secrets()) {
    ADD_FAILURE() << finding.label << " in " << finding.source << ": " << finding.excerpt;
  }
}

}  // namespace belmo::proof
