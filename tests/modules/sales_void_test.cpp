// The void of a sale: its guards and texts, its payload and request, the
// stock settlement, the hot-table and history voids, the undo of a rejected
// void and the backend's stock return.
#include "db/error_log.hpp"
#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "db/transaction.hpp"
#include "modules/sales/void_guards.hpp"
#include "modules/sales/void_days.hpp"
#include "modules/sales/void_payload.hpp"
#include "modules/sales/void_rejected.hpp"
#include "modules/sales/void_row.hpp"
#include "modules/sales/void_sale.hpp"
#include "modules/sales/void_server_return.hpp"
#include "modules/sales/void_stock.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/queue.hpp"
#include "outbox/sequence_capability.hpp"
#include "runtime/connectivity.hpp"
#include "util/local_zone.hpp"
#include "util/time.hpp"

#include "../outbox/outbox_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>

namespace belmo::sales {
namespace {

using http::CommandError;
using Kind = CommandError::Kind;

// A text that cannot be parsed is reported as a failure together with the text itself. The default
// instant lets the test carry on without reading an empty result.
util::Instant void_at(std::string_view text) {
  auto parsed = util::parse_rfc3339(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(util::Instant{});
}

// The process zone at UTC-5 (no daylight saving) for one test.
class BogotaZone {
 public:
  // In a POSIX TZ value the sign counts westwards, so "<-05>5" is a zone named -05 that lies five
  // hours behind UTC. The old value is copied before setenv, and the reload has to follow it.
  BogotaZone() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    setenv("TZ", "<-05>5", 1);
    util::LocalZone::reload();
  }
  // Unsets TZ when it was not set before, since an empty value would not be the same thing, and
  // reloads the zone so that later tests do not run at UTC-5.
  ~BogotaZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    util::LocalZone::reload();
  }

 private:
  // No value means that TZ was not set when the object was built.
  std::optional<std::string> old_;
};

// ---- guards and texts ----

TEST(VoidGuards, AgeRuleCountsBusinessDaysAcrossTheThreeOClockCut) {
  BogotaZone zone;
  // 02:59 local on the 10th belongs to business day the 9th.
  const std::string created = "2024-05-10T02:59:00-05:00";
  EXPECT_EQ(sale_business_day(created), "2024-05-09");
  EXPECT_EQ(sale_business_day("2024-05-01T01:30:00-05:00"), "2024-04-30");
  EXPECT_EQ(sale_business_day("2024-05-01T07:30:00Z"), "2024-04-30");  // 02:30 local
  // The creation counts as May 9th. At 03:00 on the 17th the business day is the 17th, so the age
  // is 8. One minute earlier it is still the 16th, and the age is 7.
  EXPECT_EQ(sale_age_days(created, void_at("2024-05-17T03:00:00-05:00")), 8);
  EXPECT_EQ(sale_age_days(created, void_at("2024-05-17T02:59:00-05:00")), 7);
  // Seven business days is the last age that may be voided. The refusal carries the age text as an
  // API error.
  auto refused = check_void_age(created, void_at("2024-05-17T03:00:00-05:00"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CommandError::api_error(std::string(kVoidAgeText)));
  EXPECT_TRUE(check_void_age(created, void_at("2024-05-17T02:59:00-05:00")).has_value());
  // A creation time in the future gives a negative age. It is not clamped to zero.
  EXPECT_EQ(sale_age_days("2024-05-20T12:00:00Z", void_at("2024-05-17T12:00:00Z")), -3);
  // Without a readable time there is no business day, and the age check lets the void pass. A bare
  // date such as "2024-05-01" counts as unreadable too, because it has no time or offset.
  for (const char* unreadable : {"", "2024-05-01", "ayer"}) {
    EXPECT_FALSE(sale_business_day(unreadable).has_value()) << unreadable;
    EXPECT_TRUE(check_void_age(unreadable, void_at("2030-01-01T12:00:00Z")).has_value()) << unreadable;
  }
}

// One error with the two texts it can produce: for a plain void and for a void that needs a credit
// note. Keeping them side by side shows where the two paths differ.
struct TextCase {
  CommandError error;
  std::string void_text;
  std::string credit_note_text;
};

TEST(VoidGuards, ErrorTextsByVariant) {
  const std::string internal = "No se pudo anular la venta por un error interno. Intenta de nuevo.";
  const std::string no_connection = "No hubo conexión con el servidor. Intenta de nuevo.";
  const std::string invoice = std::string(kInvoiceNeedsConnectionText);
  const std::string forbidden = "No tienes permiso para anular ventas.";
  // The fallback text, built from the error's own display form. Several variants share it in the
  // credit note column where the plain void has a wording of its own.
  auto plain = [](const CommandError& e) { return "No se pudo anular la venta: " + http::command_error_display_fmt(e); };
  // For an HTTP status with a message, both texts drop a leading upper-case code and trim the
  // rest. For an API error the plain void shows the message untouched, while the credit note text
  // removes the code: "VOID_TOO_OLD: vieja" becomes "vieja". With nothing after the code,
  // VOID_TOO_OLD falls back to the age text and VOID_IN_PROGRESS keeps its message. A blank
  // message gets a general sentence.
  const std::vector<TextCase> cases = {
      {CommandError::not_found(), internal, plain(CommandError::not_found())},
      {CommandError::unknown(), internal, plain(CommandError::unknown())},
      {CommandError::parse_error(), internal, plain(CommandError::parse_error())},
      {CommandError::conflict(), internal, plain(CommandError::conflict())},
      {CommandError::unauthorized(), "Tu sesión venció. Inicia sesión de nuevo e intenta otra vez.",
       plain(CommandError::unauthorized())},
      {CommandError::network(), no_connection, invoice},
      {CommandError::timeout(), no_connection, invoice},
      {CommandError::business_changed(), std::string(http::kBusinessChangedMessage),
       plain(CommandError::business_changed())},
      {CommandError::forbidden(), forbidden, forbidden},
      {CommandError::forbidden_because("rol"), forbidden, forbidden},
      {CommandError::http_status(503), invoice, invoice},
      {CommandError::http_status(500), plain(CommandError::http_status(500)), plain(CommandError::http_status(500))},
      {CommandError::http_status(409, "VOID_IN_PROGRESS: ya se está anulando "), "ya se está anulando",
       "ya se está anulando"},
      {CommandError::api_error("VOID_TOO_OLD: "), "VOID_TOO_OLD: ", std::string(kVoidAgeText)},
      {CommandError::api_error("VOID_TOO_OLD: vieja"), "VOID_TOO_OLD: vieja", "vieja"},
      {CommandError::api_error("VOID_IN_PROGRESS:"), "VOID_IN_PROGRESS:", "VOID_IN_PROGRESS:"},
      {CommandError::api_error("Void_Too_Old: x"), "Void_Too_Old: x", "Void_Too_Old: x"},
      {CommandError::api_error("   "), "   ", "El servidor no pudo anular la venta."},
  };
  for (const auto& c : cases) {
    // Adds the error's debug form to a failure, since both expectations run for every row of the
    // table.
    SCOPED_TRACE(http::command_error_debug_fmt(c.error));
    EXPECT_EQ(void_error_text(c.error), c.void_text);
    EXPECT_EQ(credit_note_void_error_text(c.error), c.credit_note_text);
  }
}

TEST(VoidGuards, RejectedVoidMessages) {
  // A void refused for its age uses this text whatever detail came with it, so "hace mucho" is not
  // shown.
  const std::string age_then = std::string(kVoidAgeText) + " La venta vuelve a estar activa.";
  const std::string bare = "El servidor rechazó la anulación de esta venta: la venta vuelve a estar activa.";
  auto with = [](std::string d) {
    return "El servidor rechazó la anulación de esta venta (" + d + "). La venta vuelve a estar activa.";
  };
  // The detail goes in brackets once a code has been taken off and the spaces trimmed. Codes may
  // contain digits, as X9_CODE does, but "Bad_Code" and "AB" are not taken as codes and stay in
  // the text. When no detail remains, the sentence without brackets is used.
  const std::vector<std::pair<CommandError, std::string>> cases = {
      {CommandError::http_status(409, "VOID_IN_PROGRESS: en curso  "), with("en curso")},
      {CommandError::api_error("VOID_TOO_OLD"), age_then},
      {CommandError::api_error("VOID_TOO_OLD: hace mucho"), age_then},
      {CommandError::forbidden(), bare},
      {CommandError::http_status(400, "Bad_Code: algo"), with("Bad_Code: algo")},
      {CommandError::http_status(400, "AB: algo"), with("AB: algo")},
      {CommandError::api_error("CREDIT_NOTE_FAILED:    "), bare},
      {CommandError::api_error("X9_CODE: detalle"), with("detalle")},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(rejected_void_message(error), text) << http::command_error_debug_fmt(error);
}

// Connectivity and the void guards keep their state for the whole process, so it is reset before
// and after each test. Time comes from now_, which lets the twenty seconds pass without waiting.
class RecentlyUnreachable : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::testing::reset_connectivity();
    testing::reset_void_guards();
    testing::set_monotonic_clock([this] { return now_; });
  }
  void TearDown() override {
    // The installed clock captures this, so it must be removed before the fixture is destroyed.
    // Otherwise a later read of the clock would reach a dead object.
    testing::set_monotonic_clock({});
    testing::reset_void_guards();
    runtime::testing::reset_connectivity();
  }
  // Stands still unless a test moves it, so the edge of the window can be checked to the
  // millisecond.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(RecentlyUnreachable, TimeOutBlocksForTwentySecondsUnlessAnotherFailureFollows) {
  EXPECT_FALSE(server_recently_unreachable());
  // The result has two layers. The outer one says whether an answer came in time, the inner one is
  // the request's own outcome.
  auto fast = timed_sales_request([] { return std::expected<nlohmann::json, CommandError>(nlohmann::json{{"ok", 1}}); },
                                  std::chrono::milliseconds(2000));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->value()["ok"], 1);
  EXPECT_FALSE(server_recently_unreachable());

  // The work takes 200 ms against a limit of 20 ms, so the caller gives up well before it ends.
  // The time limit runs on real time, unlike the window measured with now_.
  auto slow = timed_sales_request(
      [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return std::expected<nlohmann::json, CommandError>(nlohmann::json::object());
      },
      std::chrono::milliseconds(20));
  EXPECT_FALSE(slow.has_value());
  // A request that ran out of time also turns the connectivity state to Offline, not just the void
  // guard.
  EXPECT_EQ(runtime::connectivity_state(), runtime::ConnectivityState::Offline);
  EXPECT_TRUE(server_recently_unreachable());
  // The window is open at 19,999 ms and closed at exactly 20,000 ms. It closes although no answer
  // from the backend has arrived.
  now_ += std::chrono::milliseconds(19'999);
  EXPECT_TRUE(server_recently_unreachable());
  now_ += std::chrono::milliseconds(1);
  EXPECT_FALSE(server_recently_unreachable());

  // A network failure recorded after the time out blocks again even though the twenty seconds are
  // over. That block ends with a backend answer and not with time.
  runtime::record_network_failure();  // another request failed since
  EXPECT_TRUE(server_recently_unreachable());
  runtime::note_backend_answer("test");
  EXPECT_FALSE(server_recently_unreachable());
}

TEST(VoidGuards, EffectLinesAndKardexQuantitiesAreWritten) {
  // The keys come out sorted and 2.0 keeps its decimal part, so equal lines always give equal
  // text. Infinity has no JSON form and nlohmann writes null for it.
  EXPECT_EQ(effect_lines_json({{"b", 2.0}, {"a", 0.5}}), R"({"a":0.5,"b":2.0})");
  EXPECT_EQ(effect_lines_json({{"a", std::numeric_limits<double>::infinity()}}), R"({"a":null})");
  // Whole quantities lose their decimal part, and longer ones are rounded: 0.1234567 becomes
  // 0.123457. Trailing zeros are not written, as 0.125 shows.
  EXPECT_EQ(kardex_quantity_text(2.0), "2");
  EXPECT_EQ(kardex_quantity_text(0.1234567), "0.123457");
  EXPECT_EQ(kardex_quantity_text(0.125), "0.125");
}

// ---- payload and request ----

TEST(VoidPayload, PayloadKeepsItsMemberOrderAndLeavesOutWhatIsNotGiven) {
  // Compared as text and not as parsed JSON, because the order of the members is part of what is
  // being checked.
  EXPECT_EQ(sale_void_payload("s-1", true, "2024-05-01T14:03:22.123Z"),
            R"({"id":"s-1","restoreStock":true,"voidedAt":"2024-05-01T14:03:22.123Z"})");
  // An absent choice is left out altogether. It is written neither as null nor as false, so "not
  // given" stays different from "do not restore".
  EXPECT_EQ(sale_void_payload("s-1", std::nullopt, std::nullopt), R"({"id":"s-1"})");
  // The colons of the time are percent-encoded as %3A, while the dashes and the dot stay as they
  // are.
  EXPECT_EQ(sale_void_query(true, "2024-05-01T14:03:09.512Z"), "?restoreStock=true&voidedAt=2024-05-01T14%3A03%3A09.512Z");
}

TEST(VoidPayload, RequestFromStoredPayload) {
  struct Case {
    std::string payload;
    std::string query;
    std::optional<std::string> body;
  };
  // A body is sent when restoreStock is a real boolean; voidedAt on its own goes into the query
  // alone. A blank voidedAt counts as absent, but " x" is kept with its space encoded as %20. The
  // string "true" is not a boolean and is ignored. A payload that is not JSON gives an empty
  // request and no error.
  const std::vector<Case> cases = {
      {R"({"id":"s"})", "", std::nullopt},
      {R"({"id":"s","voidedAt":"2024-05-01T09:03:09-05:00"})", "?voidedAt=2024-05-01T09%3A03%3A09-05%3A00", std::nullopt},
      {R"({"id":"s","voidedAt":"   "})", "", std::nullopt},
      {R"({"id":"s","restoreStock":true,"voidedAt":"   "})", "?restoreStock=true", R"({"restoreStock":true})"},
      {R"({"id":"s","voidedAt":" x"})", "?voidedAt=%20x", std::nullopt},
      {R"({"id":"s","restoreStock":"true"})", "", std::nullopt},
      {"not json", "", std::nullopt},
      {R"({"id":"s","restoreStock":false,"voidedAt":"t"})", "?restoreStock=false&voidedAt=t",
       R"({"restoreStock":false,"voidedAt":"t"})"},
  };
  for (const auto& c : cases) {
    auto request = sale_void_request_from_payload(c.payload);
    EXPECT_EQ(request.query, c.query) << c.payload;
    EXPECT_EQ(request.body, c.body) << c.payload;
  }
  // Surrounding spaces are kept when there is other text, and a value that is not a string reads
  // as absent.
  EXPECT_EQ(payload_voided_at(R"({"voidedAt":" x"})"), " x");
  EXPECT_EQ(payload_voided_at(R"({"voidedAt":5})"), std::nullopt);
}

// ---- the databases ----

class SaleVoidTest : public outbox::test::OutboxTest {
 protected:
  // The history database is initialised before its pool is requested. Both pools are then handed
  // to the code under test as one VoidPools value. Each ingredient starts at 10, the base for the
  // stock figures in the tests below.
  void SetUp() override {
    OutboxTest::SetUp();
    outbox::testing::reset_capabilities();
    auto history = db::init_sales_database();
    ASSERT_TRUE(history.has_value()) << history.error();
    auto main = db::get_pool();
    ASSERT_TRUE(main.has_value()) << main.error();
    auto sales = db::get_sales_pool();
    ASSERT_TRUE(sales.has_value()) << sales.error();
    pools_ = VoidPools{*main, *sales};
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('a', 'Arroz', 10), ('b', 'Bolsa', 10), ('c', 'Cal', 10)");
  }
  // Undoes SetUp in reverse: this fixture lets go of its pools and resets the capabilities before
  // the base class tears down its own part.
  void TearDown() override {
    pools_ = {};
    outbox::testing::reset_capabilities();
    OutboxTest::TearDown();
  }

  // Writes to the main database, dated now. Tests that need a sale in the history database insert
  // it with history_exec.
  void sale(const std::string& id, int status = 1) {
    auto c = connect();
    auto done = c.execute_with("INSERT INTO sales (id, created_at, status, destination) VALUES (?, ?, ?, 'Mesa')", id,
                               util::to_rfc3339(util::now()), status);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }
  // An outcome also fills restored_at, which makes the snapshot closed. Without one both columns
  // are NULL and the snapshot is open. `server` is a JSON list of the ingredients that the server
  // alone deducted.
  void snapshot(const std::string& sale_id, const std::string& lines, const std::string& source = "local",
                std::optional<std::string> outcome = std::nullopt, const std::string& server = "[]") {
    auto c = connect();
    auto done = c.execute_with(
        "INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, restored_at, outcome, server_ingredients) "
        "VALUES (?, ?, ?, '2024-01-01T00:00:00+00:00', ?, ?, ?)",
        sale_id, lines, source, outcome ? std::optional<std::string>("2024-01-02T00:00:00+00:00") : std::nullopt,
        outcome, server);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }
  void history_exec(const std::string& sql) {
    auto c = pools_.history->acquire();
    ASSERT_TRUE(c.has_value());
    auto done = (*c)->execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
  }
  // Returns -1 when there is no connection or the query fails, a value that none of the counts and
  // statuses expected here can equal.
  std::int64_t history_scalar(const std::string& sql) {
    auto c = pools_.history->acquire();
    if (!c) return -1;
    auto v = (*c)->query_one(sql, [](const db::Row& r) { return r.int64(0); });
    return v.value_or(-1);
  }
  // A void is queued under the operation 'delete'. Rows marked dead are counted as well, which
  // matters when a rejected void must leave none.
  std::int64_t void_rows(const std::string& sale_id) {
    return scalar("SELECT COUNT(*) FROM outbox WHERE entity = 'sale' AND op = 'delete' AND entity_id = '" + sale_id + "'");
  }
  // Runs the work inside a command scope of the outbox, as a command does.
  template <class F>
  auto in_command(F&& work) {
    // Hands back the work's own result and drops the second part of the pair, the one that belongs
    // to the outbox.
    return outbox::track_command_changes(std::forward<F>(work)).first;
  }

  VoidPools pools_;
};

TEST_F(SaleVoidTest, GiveBackAddsEachLineOnceWithItsKardexRow) {
  // "c" has quantity zero. It must neither change the stock nor leave a kardex row, which the
  // expected text below confirms by not listing it.
  snapshot("S", R"({"b":2,"a":0.5,"c":0})");
  auto c = connect();
  // return_void_stock works inside its caller's transaction. Closing the snapshot, the stock and
  // the kardex rows are committed together.
  auto tx = db::Transaction::begin(c);
  ASSERT_TRUE(tx.has_value());
  auto given = return_void_stock(c, "S", "2024-05-01T00:00:00+00:00", StockAction::GiveBack);
  ASSERT_TRUE(given.has_value());
  EXPECT_TRUE(*given);
  // The first call closed the snapshot, so the second finds nothing open. It reports false as a
  // normal outcome and adds no stock.
  auto again = return_void_stock(c, "S", "2024-05-01T00:00:00+00:00", StockAction::GiveBack);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  ASSERT_TRUE(tx->commit().has_value());
  EXPECT_DOUBLE_EQ(stock("a"), 10.5);
  EXPECT_DOUBLE_EQ(stock("b"), 12);
  EXPECT_DOUBLE_EQ(stock("c"), 10);
  // The movement id is made of "void", the sale and the ingredient, so the same return always
  // produces the same id.
  EXPECT_EQ(text("SELECT group_concat(id || '=' || quantity, ',') FROM (SELECT * FROM stock_movements ORDER BY id)"),
            "void_S_a=0.5,void_S_b=2");
  EXPECT_EQ(text("SELECT outcome FROM sale_stock_effects WHERE sale_id = 'S'"), "restored");
}

TEST_F(SaleVoidTest, KeepClosesAnyOpenSnapshotAndLeaveTouchesNothing) {
  snapshot("K", R"({"a":1})", "awaiting_server");
  snapshot("L", R"({"a":1})");
  auto c = connect();
  // Keep closes a snapshot that is still awaiting the server, not just a local one, and returns no
  // stock.
  ASSERT_TRUE(return_void_stock(c, "K", "2024-05-01T00:00:00+00:00", StockAction::Keep).has_value());
  // 7 is not a known action and is read as Leave: the snapshot stays open and the stock is
  // unchanged.
  ASSERT_TRUE(return_void_stock(c, "L", "2024-05-01T00:00:00+00:00", stock_action_from(7)).has_value());
  EXPECT_EQ(text("SELECT outcome || ' ' || restored_at FROM sale_stock_effects WHERE sale_id = 'K'"),
            "kept 2024-05-01T00:00:00+00:00");
  EXPECT_EQ(text("SELECT outcome FROM sale_stock_effects WHERE sale_id = 'L'"), "NULL");
  EXPECT_DOUBLE_EQ(stock("a"), 10);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements"), 0);
}

TEST_F(SaleVoidTest, GiveBackOfADeletedIngredientFailsTheWholeVoid) {
  sale("S");
  snapshot("S", R"({"gone":1})");
  // The ingredient "gone" does not exist, so writing the kardex row of its return fails. Because
  // everything is one transaction, the sale stays active, the snapshot stays open and nothing is
  // queued.
  auto result = in_command([&] { return void_sale_row(pools_.main, "S", StockAction::GiveBack, true); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CommandError::unknown());
  EXPECT_NE(output().err().find("Anular venta (kardex de la devolución): "), std::string::npos) << output().err();
  EXPECT_EQ(scalar("SELECT status FROM sales WHERE id = 'S'"), 1);
  EXPECT_EQ(text("SELECT outcome FROM sale_stock_effects WHERE sale_id = 'S'"), "NULL");
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(SaleVoidTest, HotTableVoidQueuesOneRowAndASecondVoidWritesNothing) {
  sale("S");
  // Status 2 is treated as voided as well, so "B" must come back as AlreadyVoided.
  sale("B", 2);
  snapshot("S", R"({"a":1})");
  auto first = in_command([&] { return void_sale_row(pools_.main, "S", StockAction::Keep, false); });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, VoidRowOutcome::Voided);
  EXPECT_EQ(scalar("SELECT status FROM sales WHERE id = 'S'"), 0);
  EXPECT_EQ(text("SELECT outcome FROM sale_stock_effects WHERE sale_id = 'S'"), "kept");
  auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  auto payload = nlohmann::json::parse(rows[0].row.payload);
  EXPECT_EQ(payload["id"], "S");
  EXPECT_EQ(payload["restoreStock"], false);
  // The payload carries the time of the void in UTC with a final Z, so a later upload can still
  // tell the backend when it happened.
  EXPECT_TRUE(util::parse_rfc3339(payload["voidedAt"].get<std::string>()).has_value());
  EXPECT_TRUE(payload["voidedAt"].get<std::string>().ends_with("Z"));

  // The repeat asks for GiveBack where the first void chose Keep. The first decision stands: no
  // stock is added and no second row is queued.
  auto second = in_command([&] { return void_sale_row(pools_.main, "S", StockAction::GiveBack, true); });
  EXPECT_EQ(second, VoidRowOutcome::AlreadyVoided);
  EXPECT_EQ(in_command([&] { return void_sale_row(pools_.main, "B", StockAction::Keep, false); }),
            VoidRowOutcome::AlreadyVoided);
  EXPECT_EQ(in_command([&] { return void_sale_row(pools_.main, "nobody", StockAction::Keep, false); }),
            VoidRowOutcome::SaleNotFound);
  EXPECT_EQ(outbox_count(), 1);
  EXPECT_DOUBLE_EQ(stock("a"), 10);

  // Outside a command scope the void still happens but queues nothing.
  sale("T");
  // Leave is paired with no restore choice, so there is neither a snapshot change nor an
  // instruction about stock.
  EXPECT_EQ(void_sale_row(pools_.main, "T", StockAction::Leave, std::nullopt), VoidRowOutcome::Voided);
  EXPECT_EQ(void_rows("T"), 0);
}

TEST_F(SaleVoidTest, HistorySaleIsVoidedAfterDatabaseCommitsAndARepeatQueuesNoSecondRow) {
  BogotaZone zone;
  // The day starts as verified with one sale, so the check below can see it lose both its
  // verification and its count.
  history_exec(
      "INSERT INTO daily_totals (business_day, total, sale_count, by_payment, status, verified_at, updated_at) VALUES "
      "('2024-05-01', 900, 1, '{}', 'verified', 'v', 'x')");
  // 15:00Z is 10:00 local, which places the sale in business day 2024-05-01, the day whose total
  // was just written.
  history_exec(
      "INSERT INTO sales (id, created_at, status, total, destination) VALUES ('H', '2024-05-01T15:00:00+00:00', 1, 0, "
      "'Mesa')");
  // The sale is missing from the hot table, so the void goes on to the history database. The row
  // is still queued in the main one.
  auto first = in_command([&] { return void_sale_locally("H", StockAction::Leave, true, std::nullopt, pools_); });
  ASSERT_TRUE(first.has_value()) << http::command_error_debug_fmt(first.error()) << output().err();
  EXPECT_EQ(*first, kOutcomeVoided);
  EXPECT_EQ(history_scalar("SELECT status FROM sales WHERE id = 'H'"), 0);
  EXPECT_EQ(void_rows("H"), 1);
  // Its day goes back to reconciliation with the sale no longer counted.
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM daily_totals WHERE business_day = '2024-05-01' AND status = "
                           "'archived' AND verified_at IS NULL AND sale_count = 0 AND total = 0"),
            1);

  // A void repeated after its history write failed goes through
  // void_transaction again: still one live void row.
  history_exec("UPDATE sales SET status = 1 WHERE id = 'H'");
  auto again = in_command([&] { return void_sale_locally("H", StockAction::Leave, true, std::nullopt, pools_); });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(void_rows("H"), 1);

  // Status 2 counts as already voided in the history table too, as it does in the hot table.
  history_exec("UPDATE sales SET status = 2 WHERE id = 'H'");
  EXPECT_EQ(in_command([&] { return void_sale_locally("H", StockAction::Keep, false, std::nullopt, pools_); }),
            std::string(kOutcomeAlreadyVoided));
}

TEST_F(SaleVoidTest, SaleInNeitherTableIsQueuedAndMarksItsCompactedDay) {
  BogotaZone zone;
  // Every request for a day's detail fails, so the recompute cannot clear the mark before it is
  // checked.
  backend_.script("GET", support::PathPattern::regex("sales-resumen/.*")).status(500).persistent();
  history_exec(
      "INSERT INTO daily_totals (business_day, total, sale_count, by_payment, status, updated_at) VALUES "
      "('2024-04-30', 5, 1, '{}', 'compacted', 'x'), ('2024-05-01', 5, 1, '{}', 'verified', 'x')");
  // 02:30 local on May 1st is business day April 30th.
  auto outcome = in_command(
      [&] { return void_sale_locally("X", StockAction::Keep, false, "2024-05-01T07:30:00Z", pools_); });
  ASSERT_TRUE(outcome.has_value());
  // The outcome says that the sale was not found here, yet the void is queued, because the backend
  // may still know the sale.
  EXPECT_EQ(*outcome, kOutcomeNotFoundLocally);
  EXPECT_EQ(void_rows("X"), 1);
  // The recompute started for the marked day cannot fetch its detail here,
  // so the mark stays (with a yellow line).
  ASSERT_TRUE(output().wait_for_line(support::CapturedOutput::Stream::Err, "Día compactado 2024-04-30"));
  // The mark is read after the awaited line, which shows that the recompute has tried and given
  // up. The error text itself is the mark that a later recompute searches for.
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM daily_totals WHERE business_day = '2024-04-30' AND "
                           "last_reconcile_error = 'VOID_AFTER_COMPACTION'"),
            1);
  // The calendar date of the sale in UTC is May 1st, so this row shows that the day is chosen by
  // the local business cut.
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM daily_totals WHERE business_day = '2024-05-01' AND "
                           "last_reconcile_error IS NOT NULL"),
            0);
}

TEST_F(SaleVoidTest, OnlineVoidNeedsTheCapabilityAndWarnsWithoutACreditNote) {
  sale("S1");
  sale("S2");
  sale("S3");
  std::vector<nlohmann::json> replies;
  std::vector<std::string> seen;
  std::mutex mutex;
  // Each request takes the next scripted reply: a number is sent as an HTTP status with an empty
  // object, anything else as the body of a 200. A test must script as many replies as it causes
  // requests. The lock guards both lists against the server's thread.
  backend_.route("DELETE", "sales/{id}", [&](const support::Request& request, support::BusinessState&) {
    std::lock_guard lock(mutex);
    seen.push_back(request.params.at("id") + "?" + request.query);
    auto reply = replies.front();
    replies.erase(replies.begin());
    if (reply.is_number()) return support::Reply::json(reply.get<int>(), nlohmann::json::object());
    return support::Reply::json(200, reply);
  });

  // Capability never learnt and the backend unreachable: refused, nothing sent.
  go_offline();
  // Without knowing what the backend supports, the void is refused before a request is made. The
  // user gets the text that asks for a connection.
  auto offline = void_sale_online("S1", false, std::nullopt, pools_);
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error(), CommandError::api_error(std::string(kInvoiceNeedsConnectionText)));
  go_online();
  runtime::testing::reset_connectivity();
  // Clears what was learnt while offline, so the next call has to ask the health endpoint again.
  outbox::testing::reset_capabilities();

  // The second flag is false here and true below. With it false the backend does not offer the
  // online void, and the sale must stay active locally.
  server().set_health(support::FakeOutboxApi::health_reply(true, false));
  auto unsupported = void_sale_online("S1", false, std::nullopt, pools_);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error(),
            CommandError::api_error(
                "Para anular una venta facturada se necesita actualizar el servidor; por ahora anúlala desde la web."));
  EXPECT_EQ(scalar("SELECT status FROM sales WHERE id = 'S1'"), 1);
  EXPECT_TRUE(seen.empty());

  outbox::testing::reset_capabilities();
  server().set_health(support::FakeOutboxApi::health_reply(true, true));
  // One reply each for S1, S2 and S3: a null result, an object as result, and status 409.
  replies = {nlohmann::json{{"result", nullptr}}, nlohmann::json{{"result", nlohmann::json::object()}}, 409};
  auto unconfirmed = in_command([&] { return void_sale_online("S1", false, std::nullopt, pools_); });
  ASSERT_TRUE(unconfirmed.has_value()) << http::command_error_debug_fmt(unconfirmed.error());
  EXPECT_EQ(unconfirmed->outcome, "voided");
  // A null result means the void was done but no credit note was confirmed. The local void goes
  // ahead and the user gets a warning.
  EXPECT_EQ(unconfirmed->warning, std::string(records::kCreditNoteNotConfirmed));
  auto confirmed = in_command([&] { return void_sale_online("S2", true, std::nullopt, pools_); });
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(confirmed->warning, std::nullopt);
  // A 409 without a message counts as a void that the backend already holds. The sale is voided
  // here as well, and no credit note warning is given.
  auto conflict = in_command([&] { return void_sale_online("S3", false, std::nullopt, pools_); });
  ASSERT_TRUE(conflict.has_value()) << http::command_error_debug_fmt(conflict.error());
  EXPECT_EQ(conflict->outcome, "voided");
  EXPECT_EQ(conflict->warning, std::nullopt);

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales WHERE status = 0"), 3);
  EXPECT_EQ(outbox_count(), 0);  // the backend holds these voids already
  ASSERT_EQ(seen.size(), 3u);
  // The boolean argument is the opposite of restoreStock: false for S1 sends true, and true for S2
  // sends false.
  EXPECT_TRUE(seen[0].starts_with("S1?restoreStock=true&voidedAt=")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("S2?restoreStock=false&voidedAt=")) << seen[1];
}

TEST_F(SaleVoidTest, MarkedCompactedDaysAreRebuiltFromTheBackendDetail) {
  std::vector<std::string> asked;
  std::mutex mutex;
  backend_.route("GET", "sales-resumen/by-day/{ms}", [&](const support::Request& request, support::BusinessState&) {
    std::lock_guard lock(mutex);
    asked.push_back(request.params.at("ms"));
    auto item = [](int price, int quantity) {
      return nlohmann::json{{"productId", "p"}, {"productName", "P"}, {"productUnitPrice", price}, {"quantity", quantity}};
    };
    nlohmann::json sales = nlohmann::json::array();
    // The sale that counts: 500 × 2 + 300 × 1 = 1300, all under payment method 0. It has no status
    // and is taken as active.
    sales.push_back({{"id", "a"}, {"createdAt", "2024-05-01T12:00:00Z"}, {"paymentMethod", 0},
                     {"items", {item(500, 2), item(300, 1)}}});
    // Status 2 leaves this sale out of the total, and the next one is left out because it has no
    // items. The expected count is therefore 1 and not 3.
    sales.push_back({{"id", "b"}, {"createdAt", "2024-05-01T12:00:00Z"}, {"paymentMethod", 1}, {"status", 2},
                     {"items", {item(100, 1)}}});
    sales.push_back({{"id", "c"}, {"createdAt", "2024-05-01T12:00:00Z"}, {"paymentMethod", 1},
                     {"items", nlohmann::json::array()}});
    return support::Reply::json(200, {{"result", {{"sales", sales}}}});
  });
  // The wrong figures of 9 make it visible which days were rebuilt. Two days carry the mark; the
  // other two are compacted but have another error or none.
  history_exec(
      "INSERT INTO daily_totals (business_day, total, sale_count, by_payment, status, updated_at, "
      "last_reconcile_error) VALUES "
      "('2024-05-01', 9, 9, '{}', 'compacted', 'x', 'VOID_AFTER_COMPACTION'), "
      "('2024-05-02', 9, 9, '{}', 'compacted', 'x', 'VOID_AFTER_COMPACTION'), "
      "('2024-05-03', 9, 9, '{}', 'compacted', 'x', 'OTHER'), "
      "('2024-05-04', 9, 9, '{}', 'compacted', 'x', NULL)");
  // A single call works through all marked days, and the results can be read as soon as it
  // returns.
  recompute_compacted_day(pools_.history);
  // The day's figures are replaced and not adjusted by the voided sale, and clearing the error
  // removes the day from the next run.
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM daily_totals WHERE business_day IN ('2024-05-01', '2024-05-02') AND "
                           "total = 1300 AND sale_count = 1 AND by_payment = '{\"0\":1300}' AND "
                           "last_reconcile_error IS NULL"),
            2);
  EXPECT_EQ(history_scalar("SELECT COUNT(*) FROM daily_totals WHERE total = 9"), 2);
  std::lock_guard lock(mutex);
  ASSERT_EQ(asked.size(), 2u);
  // The day is requested by an instant in its middle, noon UTC, in milliseconds. The earlier day
  // is asked for first.
  EXPECT_EQ(asked[0], std::to_string(util::unix_millis(void_at("2024-05-01T12:00:00Z"))));
}

TEST_F(SaleVoidTest, RejectedVoidIsUndoneLocally) {
  sale("S");
  // The snapshot is already closed as kept, the state in which the undo has to open it again.
  snapshot("S", R"({"a":1})", "local", "kept");
  auto voided = in_command([&] { return void_sale_row(pools_.main, "S", StockAction::Keep, false); });
  ASSERT_EQ(voided, VoidRowOutcome::Voided);
  exec("UPDATE sales SET status = 0 WHERE id = 'S'");
  // Marks the queued void as dead, so the undo has to remove a row that will no longer be sent.
  exec("UPDATE outbox SET dead_at = '2024-01-01T00:00:00+00:00'");
  snapshot("W", R"({"a":1})", "awaiting_server");
  sale("R");
  snapshot("R", R"({"a":1})", "local", "restored");
  exec("UPDATE sales SET status = 0 WHERE id = 'R'");

  // Connects the void code to the outbox's hooks, so that the call below reaches it by the route
  // the outbox uses.
  install_void_hooks();
  output().clear();
  outbox::hooks::handle_rejected_void("S", CommandError::http_status(409, "VOID_IN_PROGRESS: otra caja la anula "));

  EXPECT_EQ(scalar("SELECT status FROM sales WHERE id = 'S'"), 1);
  // The kept snapshot is open again with no restored_at. A later void of the same sale can
  // therefore still choose to give the stock back.
  EXPECT_EQ(text("SELECT coalesce(outcome, 'open') || ' ' || coalesce(restored_at, 'NULL') FROM sale_stock_effects "
                 "WHERE sale_id = 'S'"),
            "open NULL");
  EXPECT_EQ(void_rows("S"), 0);
  // Keep never returned the stock, so undoing the void has nothing to take away.
  EXPECT_DOUBLE_EQ(stock("a"), 10);
  const std::string message =
      "El servidor rechazó la anulación de esta venta (otra caja la anula). La venta vuelve a estar activa.";
  // this-> is required: the new local variable hides the member function of the same name already
  // within its own initialiser.
  auto events = this->events("sale-void-reverted");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (nlohmann::json{{"saleId", "S"}, {"message", message}}));

  auto log_path = db::errors_db_path();
  ASSERT_TRUE(log_path.has_value());
  auto log = db::open_errors_db(*log_path);
  ASSERT_TRUE(log.has_value());
  // The entry is read as one joined string, so a change in any column shows up. The HTTP status
  // column stays empty although the rejection came as a 409.
  auto entry = log->query_one(
      "SELECT category || '|' || severity || '|' || operation || '|' || message || '|' || source || '|' || entity || "
      "'|' || entity_id || '|' || details || '|' || coalesce(http_status, 'none') FROM error_log",
      [](const db::Row& r) { return r.text(0); });
  ASSERT_TRUE(entry.has_value()) << entry.error().text();
  EXPECT_EQ(*entry, "outbox|warning|upload|Anulación de la venta S rechazada por el servidor: se revirtió en "
                    "local|sales::void::handle_rejected_void|sale|S|" +
                        message + "|none");

  // The awaiting-server snapshot of another sale is forgotten; a restored
  // local snapshot stays as it is.
  handle_rejected_void("W", CommandError::forbidden());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_stock_effects WHERE sale_id = 'W'"), 0);
  // The stock of "R" was already given back. Reviving the sale neither deducts it again nor
  // reopens the snapshot, so the same stock cannot be returned twice.
  handle_rejected_void("R", CommandError::forbidden());
  EXPECT_EQ(scalar("SELECT status FROM sales WHERE id = 'R'"), 1);
  EXPECT_EQ(text("SELECT outcome FROM sale_stock_effects WHERE sale_id = 'R'"), "restored");
  EXPECT_DOUBLE_EQ(stock("a"), 10);
}

TEST_F(SaleVoidTest, RejectedVoidReactivatesAHistorySale) {
  // The same id is in both databases, with status 2 in the hot table and 0 in history. The undo
  // brings back status 0 and leaves 2 alone.
  sale("S", 2);
  // The unreadable creation time rules out finding a business day for this sale. The undo must
  // succeed all the same.
  history_exec(
      "INSERT INTO sales (id, created_at, status, total, destination) VALUES ('S', 'not a time', 0, 0, 'Mesa')");
  handle_rejected_void("S", CommandError::api_error("VOID_TOO_OLD"));
  EXPECT_EQ(scalar("SELECT status FROM sales WHERE id = 'S'"), 2);
  EXPECT_EQ(history_scalar("SELECT status FROM sales WHERE id = 'S'"), 1);
  EXPECT_EQ(events("sale-void-reverted").size(), 1u);
}

// Adds the backend's side of a void: stock lines that arrive one by one, perhaps repeatedly, for
// sales this machine may or may not know.
class ServerReturnTest : public SaleVoidTest {
 protected:
  // Applies one line in a transaction of its own. Whether the sale is known locally is read inside
  // that transaction, before the line can change anything.
  void apply(const std::string& sale_id, const std::string& ingredient, double quantity) {
    auto c = connect();
    auto tx = db::Transaction::begin(c);
    ASSERT_TRUE(tx.has_value());
    const bool known = sale_known_locally(c, sale_id);
    auto done = apply_void_stock_line(c, sale_id, ingredient, quantity, "2024-06-01T00:00:00+00:00", known);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    ASSERT_TRUE(tx->commit().has_value());
  }
};

// The sale has neither a row nor a snapshot here. The first line creates a server snapshot already
// closed as restored, with empty lines, and a movement named void_U_a. The repeat leaves a single
// movement and a stock of 10 + 1.5.
TEST_F(ServerReturnTest, TheSameReturnArrivingTwiceAddsTheStockOnce) {
  apply("U", "a", 1.5);
  apply("U", "a", 1.5);
  EXPECT_DOUBLE_EQ(stock("a"), 11.5);
  EXPECT_EQ(text("SELECT source || ' ' || outcome || ' ' || lines FROM sale_stock_effects WHERE sale_id = 'U'"),
            "server restored {}");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements WHERE id = 'void_U_a'"), 1);
}

TEST_F(ServerReturnTest, LocalSnapshotIsReturnedInFullOnceWhateverArrivesAfter) {
  sale("L");
  // The local deduction covers "a" and "b", while "c" was deducted by the server alone.
  snapshot("L", R"({"a":1,"b":2})", "local", std::nullopt, R"(["c"])");
  // The first line to arrive returns the complete local snapshot, so the later lines for "a" and
  // "b" must add nothing. "c" is outside that snapshot and comes back with its own quantity, once
  // over both rounds.
  for (int round = 0; round < 2; ++round) {
    apply("L", "a", 1);
    apply("L", "b", 2);
    apply("L", "c", 3);  // deducted by the server only: its return is applied here
  }
  EXPECT_DOUBLE_EQ(stock("a"), 11);
  EXPECT_DOUBLE_EQ(stock("b"), 12);
  EXPECT_DOUBLE_EQ(stock("c"), 13);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements"), 3);
}

TEST_F(ServerReturnTest, SourcesDecideWhatALineDoes) {
  snapshot("A", R"({"a":1})", "awaiting_server");
  snapshot("G", R"({"a":1})", "legacy");
  // For a snapshot awaiting the server, the arriving quantity counts and not the 1 in its lines.
  // The stock takes the full 0.1234567, while the kardex text is rounded.
  apply("A", "a", 0.1234567);
  // A zero quantity leaves the stock alone but still writes a movement, unlike a zero line in a
  // local return.
  apply("A", "b", 0);
  // A legacy snapshot ignores the arriving line: no stock is added and no movement is written.
  apply("G", "a", 5);
  EXPECT_DOUBLE_EQ(stock("a"), 10.1234567);
  EXPECT_DOUBLE_EQ(stock("b"), 10);
  EXPECT_EQ(text("SELECT source || ' ' || outcome FROM sale_stock_effects WHERE sale_id = 'A'"), "server restored");
  EXPECT_EQ(text("SELECT quantity FROM stock_movements WHERE id = 'void_A_a'"), "0.123457");
  EXPECT_EQ(text("SELECT quantity FROM stock_movements WHERE id = 'void_A_b'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements WHERE ref_id = 'G'"), 0);

  // A known sale without a snapshot rebuilds its deduction from the kardex.
  sale("K");
  // The kardex holds the sale's output as the text '-2'. The rebuilt snapshot turns it into a
  // positive deduction of 2.0 for "b".
  exec("INSERT INTO stock_movements (id, ingredient_id, type, quantity, ref_type, ref_id, created_at) VALUES "
       "('sale_K_b', 'b', 'OUT', '-2', 'sale', 'K', 'x')");
  apply("K", "b", 2);
  // The rebuilt snapshot is closed as restored by the first line, so the repeat changes nothing
  // and the stock stays at 10 + 2.
  apply("K", "b", 2);
  EXPECT_DOUBLE_EQ(stock("b"), 12);
  EXPECT_EQ(text("SELECT source || ' ' || outcome || ' ' || lines FROM sale_stock_effects WHERE sale_id = 'K'"),
            "local restored {\"b\":2.0}");
}

}  // namespace
}  // namespace belmo::sales
