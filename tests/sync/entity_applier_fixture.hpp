// The fixture of the entity appliers' tests: the open business "biz-1" of
// the outbox fixture (its database.sqlite migrated, a HeadlessShell that
// records front-end events, the console captured), with helpers that build
// an event, apply it the way the pipeline does (outbox writes suppressed)
// and read rows back as "a|b|NULL" texts. Everything runs on the test's
// thread.
#pragma once

#include "outbox/outbox_fixture.hpp"

#include "records/sync_event.hpp"
#include "sync/apply/element.hpp"

#include <string>
#include <vector>

namespace belmo::sync::test {

class EntityApplierTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    // The pool's first opening announces its path; the cases check their
    // own lines only.
    auto pool = db::get_pool();
    ASSERT_TRUE(pool.has_value()) << pool.error();
    output().clear();
  }

  void TearDown() override {
    settle_background_work();
    OutboxTest::TearDown();
  }

  static records::Event event(records::SyncModule module, records::SyncEventType type, nlohmann::json data) {
    records::Event e;
    e.id = "ev-1";
    e.module = module;
    e.type = type;
    e.created_at = "2026-01-01T10:00:00Z";
    e.data = std::move(data);
    e.seq = 7;
    return e;
  }

  // Applies through the dispatch, outbox writes suppressed.
  static ApplyResult apply(const records::Event& e) {
    return outbox::with_outbox_suppressed([&] { return apply_element_event(e); });
  }
  ApplyResult apply(records::SyncModule module, records::SyncEventType type, nlohmann::json data) {
    return apply(event(module, type, std::move(data)));
  }

  // The rows of `sql`, each as its columns joined by "|" (NULL for null).
  std::vector<std::string> rows(const std::string& sql) {
    auto c = connect();
    auto read = c.query_all(sql, [](const db::Row& r) -> std::expected<std::string, db::DbError> {
      std::string line;
      for (int i = 0; i < r.column_count(); ++i) {
        if (i > 0) line += '|';
        line += r.is_null(i) ? std::string("NULL") : r.text(i);
      }
      return line;
    });
    if (!read) {
      ADD_FAILURE() << sql << ": " << read.error().text();
      return {};
    }
    return std::move(*read);
  }

  std::vector<std::string> plain_out() { return output().plain_lines(support::CapturedOutput::Stream::Out); }
  std::vector<std::string> plain_err() { return output().plain_lines(support::CapturedOutput::Stream::Err); }
};

}  // namespace belmo::sync::test
