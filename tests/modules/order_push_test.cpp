// The direct pushes of orders (create, update, delete, finish) against the
// fake backend, with the queue rows stored as the order commands leave them.
#include "outbox/outbox_fixture.hpp"

#include "db/error_log.hpp"
#include "modules/orders/try_sync.hpp"
#include "records/order_record.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace belmo::orders {
namespace {

using Json = nlohmann::json;
using outbox::test::kBusiness;
using support::PathPattern;
using ::testing::HasSubstr;

// Each test stores an outbox row, scripts what the fake server will answer, calls the push
// directly and then looks at what became of the row. The push settles the row itself, so no test
// here runs the queue's own drain.
class OrderPushTest : public outbox::test::OutboxTest {
 protected:
  void TearDown() override {
    // Background work is waited for first, so that nothing still running meets an error log that
    // was reset or a fixture already taken apart.
    settle_background_work();
    db::testing::reset_error_log();
    OutboxTest::TearDown();
  }

  // A complete order with one line that carries the order's own id. Payments are an empty list
  // rather than none, a difference the record keeps.
  static records::Order order(const std::string& id) {
    records::Order o;
    o.id = id;
    o.created_at = "2027-01-15T12:00:00+00:00";
    o.order_number = "2";
    o.items.push_back({"p1", 2, id, records::Destination::Mesa, "Café", 1500, {}, {}, {}, {}});
    o.destination = records::Destination::Mesa;
    o.payments = std::vector<records::OrderPayments>{};
    return o;
  }

  // A row queued the way the commands queue it: due 20 s later.
  std::int64_t queue(const std::string& id, const std::string& op, const std::string& payload) {
    auto c = connect();
    // The braces hold entity, entity id, operation and payload, in that order. Because the row is
    // due only in 20 s, it is not yet due while the test makes its direct push.
    auto row = outbox::enqueue(c, {"order", id, op, payload},
                               {.next_attempt_at = util::now() + std::chrono::seconds(20)});
    EXPECT_TRUE(row.has_value());
    // The result holds an optional row id inside an expected, since an enqueue can succeed without
    // giving a row; -1 stands for both an error and no row.
    return row ? row->value_or(-1) : -1;
  }
  std::int64_t queue_create(const records::Order& o) { return queue(o.id, "create", records::order_to_json(o)); }

 public:
  // Public because Outcome, declared outside the class, names it.
  enum class Left { Gone, Dead, Live };

 protected:
  // Reads the row's fate from the table: no row means settled, a row with dead_at is given up, and
  // any other row still waits to be sent.
  Left left(std::int64_t row_id) {
    auto row = outbox_row(row_id);
    if (!row) return Left::Gone;
    return row->dead_at ? Left::Dead : Left::Live;
  }

  // The status of the newest error-log entry of the order, none without one.
  std::optional<std::int64_t> logged_status(const std::string& id) {
    auto path = db::errors_db_path();
    if (!path) return std::nullopt;
    // The log is a database file of its own, so it is read through a separate connection.
    auto c = db::Connection::open(path->string());
    if (!c) return std::nullopt;
    auto status = c->query_optional(
        "SELECT http_status FROM error_log WHERE entity = 'order' AND entity_id = ? ORDER BY id DESC LIMIT 1",
        [](const db::Row& r) { return r.get<std::optional<std::int64_t>>(0); }, id);
    // Two optionals are nested here: the outer one is empty without an entry, the inner one when
    // the entry has no HTTP status. Both come out as none, as does a log that cannot be opened or
    // queried.
    return status && *status ? **status : std::nullopt;
  }

  // The pattern takes in every path that starts with "orders", so PUT returns updates and finishes
  // together.
  std::vector<support::Request> sent(const std::string& method) {
    return backend_.requests(method, PathPattern::regex("orders.*"));
  }
};

// The script receives both fakes: the backend for bare statuses and dropped connections, the
// outbox API for refusals that carry an error code.
struct Outcome {
  std::string name;
  std::function<void(support::FakeBackend&, support::FakeOutboxApi&)> script;
  OrderPushTest::Left left;
};

TEST_F(OrderPushTest, CreateSettlesItsRowByTheAnswer) {
  using L = Left;
  // The error code decides between two answers of status 409: without one the create counts as
  // settled and its row goes, with ORDER_FINISHED the row is dead. A dropped connection says
  // nothing about the order, so the row stays live.
  const std::vector<Outcome> cases = {
      {"accepted", [](auto&, auto&) {}, L::Gone},
      {"Conflict", [](auto& b, auto&) { b.script("POST", "orders").status(409).json(Json::object()).once(); }, L::Gone},
      {"404", [](auto& b, auto&) { b.script("POST", "orders").status(404).once(); }, L::Dead},
      {"ORDER_FINISHED",
       [](auto&, auto& s) { s.refuse_with_code("POST", "orders", 409, "ORDER_FINISHED", "La orden ya fue cobrada"); },
       L::Dead},
      {"Network", [](auto& b, auto&) { b.script("POST", "orders").drop_connection().persistent(); }, L::Live},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id for each case (o-1, o-2 and so on) keeps the rows and server records of earlier
    // cases out of this one.
    const records::Order o = order("o-" + std::to_string(++n));
    const auto row = queue_create(o);
    c.script(backend_, server());
    output().clear();
    try_sync::create(o);
    // The dropped connection is scripted as persistent and would otherwise go on answering after
    // its case.
    backend_.clear_scripts();
    EXPECT_EQ(left(row), c.left);
    if (c.left == L::Live) {
      // A create that never reached the server leaves its row as it was: no attempt is counted and
      // no error stored, unlike the finish answered with 503 further down.
      EXPECT_EQ(outbox_row(row)->row.attempts, 0);
      EXPECT_FALSE(outbox_row(row)->row.last_error.has_value());
    }
    if (c.name == "accepted") {
      EXPECT_THAT(output().out(), HasSubstr("Esta es la respuesta sa"));
      ASSERT_TRUE(server().record(kBusiness, "orders", o.id).has_value());
      // Both sides are parsed first, so this checks the content of the body and not its key order.
      EXPECT_EQ(Json::parse(sent("POST").back().body), Json::parse(records::order_to_json(o)));
    }
  }
}

TEST_F(OrderPushTest, UpdateAndDeleteSettleTheirRowsByTheAnswer) {
  using L = Left;
  struct Case {
    std::string name;
    std::string op;
    std::function<void(support::FakeOutboxApi&)> script;
    Left left;
  };
  // Makes the refusal script for one HTTP method. The captured pointer is to a string literal, so
  // it stays valid after this lambda has returned.
  const auto finished = [](const char* method) {
    return [method](support::FakeOutboxApi& s) {
      s.refuse_with_code(method, "orders/{id}", 409, "ORDER_FINISHED", "La orden ya fue cobrada");
    };
  };
  // The same refusal ends differently by operation: an update of a charged order is dead, a delete
  // of it is dropped. A delete answered with 404 is also settled, since the order it would remove
  // is not there.
  const std::vector<Case> cases = {
      {"update ORDER_FINISHED", "update", finished("PUT"), L::Dead},
      {"delete ORDER_FINISHED", "delete", finished("DELETE"), L::Gone},
      {"delete 404", "delete",
       [this](support::FakeOutboxApi&) { backend_.script("DELETE", "orders/{id}").status(404).once(); }, L::Gone},
      {"delete accepted", "delete", [](support::FakeOutboxApi&) {}, L::Gone},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const records::Order o = order("u-" + std::to_string(++n));
    // An update queues the whole order as JSON, a delete just the bare id.
    const auto row = c.op == "update" ? queue(o.id, "update", records::order_to_json(o)) : queue(o.id, "delete", o.id);
    c.script(server());
    // Unlike create, which is given the order alone, these pushes are told which row they settle.
    if (c.op == "update") {
      try_sync::update(row, o);
    } else {
      try_sync::delete_(row, o.id);
    }
    backend_.clear_scripts();
    EXPECT_EQ(left(row), c.left);
  }
}

TEST_F(OrderPushTest, IdsTravelAsOneEncodedPathSegment) {
  // The space, the question mark and the hash each matter in a URL: left raw, the last two would
  // end the path and cut the id short. Encoded they are %20, %3F and %23.
  const records::Order o = order("mesa 4?#");
  const std::string encoded = "mesa%204%3F%23";

  const auto create = queue_create(o);
  try_sync::create(o);
  EXPECT_EQ(left(create), Left::Gone);

  records::Order edited = o;
  edited.note = "sin hielo";
  // The note is in the queued payload but not in the order handed to the push, so the body that
  // arrives shows which of the two was sent.
  const std::string payload = records::order_to_json(edited);
  const auto update = queue(o.id, "update", payload);
  try_sync::update(update, o);  // the queued payload goes, not the push's own copy
  EXPECT_EQ(left(update), Left::Gone);
  auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/api/orders/" + encoded);
  EXPECT_EQ(Json::parse(puts[0].body).value("note", ""), "sin hielo");

  // Inside the JSON body the id stays as it is; percent encoding belongs to the path alone.
  const std::string finish = R"({"paymentMethod":3,"saleId":"order-mesa 4?#"})";
  const auto finish_row = queue(o.id, "finish", finish);
  try_sync::finish(finish_row, o.id, finish);
  EXPECT_EQ(left(finish_row), Left::Gone);
  // The list is read again and still holds the earlier update, so the finish is the second entry.
  puts = sent("PUT");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].target, "/api/orders/sync/finish/" + encoded);
  EXPECT_EQ(puts[1].body, finish);  // byte for byte

  const auto del = queue(o.id, "delete", o.id);
  try_sync::delete_(del, o.id);
  EXPECT_EQ(left(del), Left::Gone);
  auto deletes = sent("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].target, "/api/orders/" + encoded);
}

TEST_F(OrderPushTest, FinishSettlesItsRowByTheAnswer) {
  using L = Left;
  struct Case {
    std::string name;
    std::function<void(support::FakeBackend&, support::FakeOutboxApi&)> script;
    Left left;
    // The HTTP status expected in the error log, none when the answer must leave no entry.
    std::optional<std::int64_t> logged;
  };
  const auto coded = [](const char* code) {
    return [code](support::FakeBackend&, support::FakeOutboxApi& s) {
      s.refuse_with_code("PUT", "orders/sync/finish/{id}", 409, code, "Esta orden ya fue cobrada en otra caja");
    };
  };
  // Four answers share status 409. The two codes for an order charged elsewhere kill the row and
  // are logged; ORDER_FINISHED and a conflict without a code mean the order is already closed, so
  // the row goes without an entry. A 503 may pass, so its row is kept.
  const std::vector<Case> cases = {
      {"accepted", [](auto&, auto&) {}, L::Gone, std::nullopt},
      {"ORDER_ALREADY_CHARGED", coded("ORDER_ALREADY_CHARGED"), L::Dead, 409},
      {"ALREADY_CHARGED", coded("ALREADY_CHARGED"), L::Dead, 409},
      {"ORDER_FINISHED", coded("ORDER_FINISHED"), L::Gone, std::nullopt},
      {"Conflict",
       [](auto& b, auto&) { b.script("PUT", "orders/sync/finish/{id}").status(409).json(Json::object()).once(); },
       L::Gone, std::nullopt},
      {"503", [](auto& b, auto&) { b.script("PUT", "orders/sync/finish/{id}").status(503).once(); }, L::Live,
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "f-" + std::to_string(++n);
    const std::string payload = R"({"paymentMethod":1,"saleId":"order-)" + id + R"("})";
    const auto row = queue(id, "finish", payload);
    c.script(backend_, server());
    try_sync::finish(row, id, payload);
    backend_.clear_scripts();
    EXPECT_EQ(left(row), c.left);
    // The id is new in each case, so an entry found here can come from this case alone.
    EXPECT_EQ(logged_status(id), c.logged);
    if (c.left == L::Live) {
      // The server did answer, so this counts as an attempt.
      EXPECT_EQ(outbox_row(row)->row.attempts, 1);
    }
  }
}

// The server cannot finish an order whose create is still queued on the till. The push therefore
// holds back: no PUT leaves, and both rows stay live for a later turn.
TEST_F(OrderPushTest, AFinishBehindAQueuedCreateSendsNothing) {
  const records::Order o = order("o-late");
  const auto create = queue_create(o);
  const std::string payload = R"({"paymentMethod":0,"saleId":"order-o-late"})";
  const auto finish = queue(o.id, "finish", payload);
  try_sync::finish(finish, o.id, payload);
  EXPECT_TRUE(sent("PUT").empty());
  EXPECT_EQ(left(create), Left::Live);
  EXPECT_EQ(left(finish), Left::Live);
}

}  // namespace
}  // namespace belmo::orders
