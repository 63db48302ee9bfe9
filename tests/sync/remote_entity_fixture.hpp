// The fixture of the sync runner's by-id reads and of what builds on them
// (the healing of a missing entity, the rewound window, the version guard):
// the open business "biz-1" of the outbox fixture, with the by-id reads on
// the fake backend, the rewind memory, the sequence capability and the
// connectivity back at their start, and helpers that build events and seed
// local rows. Everything runs on the test's thread.
#pragma once

#include "outbox/outbox_fixture.hpp"

#include "outbox/sequence_capability.hpp"
#include "records/sync_event.hpp"
#include "support/fake_sync_entities.hpp"
#include "sync/rewind.hpp"

#include <optional>
#include <string>

namespace belmo::sync::test {

class RemoteEntityTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    ::belmo::sync::testing::reset_rewind_state();
    outbox::testing::reset_capabilities();
    entities_.emplace(backend_);
  }

  void TearDown() override {
    settle_background_work();
    backend_.stop();
    entities_.reset();
    ::belmo::sync::testing::reset_rewind_state();
    outbox::testing::reset_capabilities();
    OutboxTest::TearDown();
  }

  support::FakeSyncEntities& entities() { return *entities_; }
  void seed(const std::string& path, const std::string& id, nlohmann::json record) {
    entities().seed(outbox::test::kBusiness, path, id, std::move(record));
  }
  // The server's record as the fake backend keeps it.
  std::optional<nlohmann::json> server_record(const std::string& path, const std::string& id) {
    const support::BusinessState state = backend_.state(outbox::test::kBusiness);
    const nlohmann::json* found = state.find(path, id);
    return found != nullptr ? std::optional<nlohmann::json>(*found) : std::nullopt;
  }
  size_t gets(const std::string& path) { return backend_.count("GET", support::PathPattern(path + "/{id}")); }

  static records::Event event(records::SyncModule module, records::SyncEventType type, nlohmann::json data,
                              std::optional<std::int64_t> seq = 40) {
    records::Event e;
    e.id = "ev-1";
    e.module = module;
    e.type = type;
    e.created_at = "2026-01-01T10:00:00Z";
    e.data = std::move(data);
    e.seq = seq;
    e.created_by = "otra-caja";
    return e;
  }

  // A product, a supplier and an order as the backend holds them.
  static nlohmann::json product(const std::string& id, std::optional<std::int64_t> version = std::nullopt) {
    nlohmann::json p = {{"id", id}, {"name", "Café"}, {"price", 3500}};
    if (version) p["version"] = *version;
    return p;
  }
  static nlohmann::json supplier(const std::string& id) { return {{"id", id}, {"name", "Lácteos del Valle"}}; }
  static nlohmann::json order(const std::string& id, const std::string& status, const std::string& created_at) {
    return {{"id", id},           {"createdAt", created_at},  {"orderNumber", "7"},
            {"items", nlohmann::json::array()}, {"destination", "Mesa"}, {"status", status}};
  }

  std::optional<support::FakeSyncEntities> entities_;
};

}  // namespace belmo::sync::test
