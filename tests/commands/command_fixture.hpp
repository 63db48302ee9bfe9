// The fixture of the command tests: the outbox world (temporary folder, fake
// backend, open business) with only the bodies the test registers, an empty
// open-database slot, and every background push settled before the world
// goes.
#pragma once

#include "commands/dispatcher.hpp"
#include "db/local_db.hpp"
#include "dispatch_call.hpp"
#include "outbox/outbox_fixture.hpp"

#include <initializer_list>
#include <string_view>
#include <vector>

namespace belmo::commands::test {

class CommandTest : public outbox::test::OutboxTest {
 protected:
  explicit CommandTest(std::initializer_list<void (*)()> registrations) : registrations_(registrations) {}

  void SetUp() override {
    OutboxTest::SetUp();
    testing::reset_commands();
    db::testing::reset_local_db();
    for (auto registration : registrations_) registration();
  }
  void TearDown() override {
    settle_background_work();
    testing::reset_commands();
    db::testing::reset_local_db();
    OutboxTest::TearDown();
  }

  Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    return dispatch_and_wait(name, std::move(args));
  }
  std::size_t queue_changed() { return events("sync-queue-changed").size(); }

 private:
  std::vector<void (*)()> registrations_;
};

}  // namespace belmo::commands::test
