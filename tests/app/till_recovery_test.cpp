// The till as its user meets it through `belmo --headless`: sales recorded
// while the backend is down reach it within seconds of its return, in the
// same session and after a restart, and the data folder is private to the
// user.
#include "headless_child.hpp"

#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/jwt.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRecoveryBusiness = "biz-1";

class TillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_umask_ = ::umask(022);
    app_.emplace(support::TempAppDir::Options{});
    data_home_ = app_->root().string();
  }
  void TearDown() override {
    app_.reset();
    ::umask(previous_umask_);
  }

  fs::path business_folder() const { return app_->app_dir() / "businesses" / kRecoveryBusiness; }

  // Opens the business, gives it one product and signs in.
  void open_and_sign_in(HeadlessChild& child, bool seed_product) {
    open_local_business(child, kRecoveryBusiness);
    if (seed_product) seed_coffee_product(business_folder() / "database.sqlite");
    sign_in(child, kRecoveryBusiness);
  }

  // Records one sale and gives its id.
  std::string record_sale(HeadlessChild& child) {
    const json id = "sale-" + std::to_string(++requests_);
    child.send({{"id", id}, {"cmd", "create_sale"}, {"args", coffee_sale_args(1)}});
    const auto created = child.answer_to(id);
    if (!created || !created->contains("ok")) {
      ADD_FAILURE() << (created ? created->dump() : "no answer");
      return {};
    }
    return (*created)["ok"]["id"];
  }

  // The backend is reachable but answers nothing but the session's refresh:
  // every other request waits a little (so the drain meets the direct
  // attempts still in flight) and then loses its connection.
  void backend_down() {
    backend_.script("*", support::PathPattern::regex("(?!auth/).*")).delay(400ms).drop_connection().persistent();
  }
  void backend_up() { backend_.clear_scripts(); }

  bool all_uploaded(const std::vector<std::string>& sales, std::chrono::milliseconds within) {
    return support::eventually(
        [&] {
          for (const std::string& sale : sales) {
            if (resources_.sale_recorded_count(kRecoveryBusiness, sale) != 1) return false;
          }
          return true;
        },
        within);
  }

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  std::optional<support::TempAppDir> app_;
  std::string data_home_;
  mode_t previous_umask_ = 0;
  int requests_ = 0;
};

TEST_F(TillTest, SalesRecordedWhileTheBackendIsDownArriveSoonAfterItReturns) {
  std::vector<std::string> sales;
  {
    backend_down();
    HeadlessChild child(data_home_, {{"BELMO_API_BASE_URL", backend_.base_url()}});
    open_and_sign_in(child, true);
    for (int i = 0; i < 6; ++i) sales.push_back(record_sale(child));
    std::this_thread::sleep_for(1500ms);  // every direct attempt and drain pass has failed by now

    backend_up();
    // The first answer of the returned backend frees what waited for it.
    sales.push_back(record_sale(child));
    EXPECT_TRUE(all_uploaded(sales, 5s));

    // Again, and this time the till is closed before the backend returns.
    backend_down();
    sales.clear();
    for (int i = 0; i < 4; ++i) sales.push_back(record_sale(child));
    std::this_thread::sleep_for(1500ms);
    child.close_input();
    ASSERT_EQ(child.wait_exit(), 0);
  }
  backend_up();
  HeadlessChild restarted(data_home_, {{"BELMO_API_BASE_URL", backend_.base_url()}});
  open_and_sign_in(restarted, false);
  EXPECT_TRUE(all_uploaded(sales, 5s));
  restarted.close_input();
  EXPECT_EQ(restarted.wait_exit(), 0);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(TillTest, TheDataFolderIsTheUsersOnly) {
  // What an older installation left readable to every user.
  const fs::path old_folder = app_->app_dir() / "businesses" / "old";
  fs::create_directories(old_folder);
  ::chmod((app_->app_dir() / "businesses").c_str(), 0755);
  ::chmod(old_folder.c_str(), 0755);
  std::ofstream(old_folder / "database.sqlite") << "old rows";
  ::chmod((old_folder / "database.sqlite").c_str(), 0644);

  HeadlessChild child(data_home_, {{"BELMO_API_BASE_URL", backend_.base_url()}});
  open_and_sign_in(child, true);
  record_sale(child);
  std::vector<fs::path> folders = {app_->app_dir(), app_->app_dir() / "businesses", old_folder, business_folder()};
  for (const fs::path& folder : folders) EXPECT_EQ(mode_of(folder), 0700u) << folder;
  std::vector<fs::path> files = {app_->app_dir() / "config.toml", old_folder / "database.sqlite"};
  for (const auto& entry : fs::directory_iterator(business_folder())) files.push_back(entry.path());
  EXPECT_GE(files.size(), 5u);  // database.sqlite with its -wal and -shm, sales.sqlite, sync.sqlite, ...
  for (const fs::path& file : files) EXPECT_EQ(mode_of(file), 0600u) << file;
  std::ifstream old(old_folder / "database.sqlite");
  std::string kept;
  std::getline(old, kept);
  EXPECT_EQ(kept, "old rows");
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
