// The generic requests "get", "post", "delete" and "get_blob", dispatched as
// the front end invokes them, against the fake backend: the URL and query
// they send, their argument errors, which of them refresh the token, the
// reply forms, and what "post" does after the reply (the sync piggy-back and
// the local record of an electronic invoice).
#include "http/api_fixture.hpp"

#include "commands/dispatcher.hpp"
#include "commands/handlers/http_request.hpp"
#include "db/business_files.hpp"
#include "db/main_database.hpp"
#include "db/pool.hpp"
#include "db/run_mode.hpp"
#include "db/sales_database.hpp"
#include "outbox/neighbours.hpp"
#include "runtime/drain_signal.hpp"
#include "support/event_recorder.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace belmo::commands {
namespace {

using http::CommandError;
using Json = nlohmann::json;
using Stream = support::CapturedOutput::Stream;

constexpr const char* kRequestBusiness = "biz-1";
// The spelling has to match exactly. Slashes around it are tolerated, but another letter case or a
// query string makes the request an ordinary post that records no invoice.
constexpr const char* kInvoiceUrl = "invoices/standart-sale";
const Json kBusinessChanged = {{"ApiError", "El negocio activo cambió durante la petición; intenta de nuevo."}};

// Waits for the one answer of an invocation, from whichever thread gives it.
class Answer {
 public:
  // The callback keeps a pointer to this object, so the Answer has to outlive the command that
  // will call it.
  Responder responder(std::string command) {
    return Responder(std::move(command), [this](const Reply& reply) {
      // The reply may come from another thread, so it is stored under the same mutex that wait()
      // holds while testing for it.
      std::lock_guard lock(mutex_);
      reply_ = reply;
      changed_.notify_all();
    });
  }
  Reply wait() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a reply given before the wait began. After 20 seconds the test is
    // marked failed and a "no answer" error is returned, so a lost reply cannot block the run.
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reply_.has_value(); }));
    return reply_.value_or(Reply(std::unexpected(Json("no answer"))));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Reply> reply_;
};

// How a sale stands in one of the two databases.
struct SaleMark {
  // The value -1 matches none of the marks the tests expect, which use 0 or 1, so a missing row or
  // a failed read cannot pass for an untouched sale.
  std::int64_t invoiced_hint = -1;
  std::optional<std::string> electronic_invoice_id;
  friend bool operator==(const SaleMark&, const SaleMark&) = default;
};
std::ostream& operator<<(std::ostream& os, const SaleMark& m) {
  return os << "{hint " << m.invoiced_hint << ", id " << m.electronic_invoice_id.value_or("NULL") << "}";
}

Json event_for(const std::string& sale_id, std::optional<std::string> invoice_id) {
  Json data = {{"id", sale_id}};
  // Without an invoice the member is left out, not set to null. The event id derives from the sale
  // id, so two events for "s1" share the id "e-s1".
  if (invoice_id) data["electronicInvoiceId"] = *invoice_id;
  return {{"id", "e-" + sale_id},
          {"module", "SALE"},
          {"type", "UPDATE"},
          {"createdAt", "2024-05-01T10:00:00Z"},
          {"data", data}};
}

Json sync_part(Json events) { return {{"isSynced", true}, {"staleVersion", false}, {"data", std::move(events)}}; }

// Runs the commands against the fake backend with two real databases, the main one and the sales
// history. A test usually scripts the backend with answer_all(), runs one command to its answer
// with invoke(), then looks at sent(), the captured console and mark_of(). Pools, configuration,
// environment and registered commands are shared by the process, so set-up and tear-down put them
// back for each test.
class HttpRequestTest : public http::test::ApiTest {
 protected:
  void SetUp() override {
    unsetenv(db::RUN_MODE_VARIABLE);
    // Pools left open by an earlier test would still reach that test's files.
    db::close_pools();
    ApiTest::SetUp();
    runtime::testing::reset_signals();
    outbox::pull_requested().store(false);
    setenv("BELMO_API_BASE_URL", base().c_str(), 1);
    db::install_db_path_resolver();
    // The business is chosen before the databases are opened, since their files belong to a
    // business.
    config::update_config([](config::Config& c) {
      c.business_id = kRequestBusiness;
      return true;
    });
    auto migrated = db::open_database();
    ASSERT_TRUE(migrated.has_value()) << migrated.error().text();
    auto sales = db::init_sales_database();
    ASSERT_TRUE(sales.has_value()) << sales.error();
    testing::reset_commands();
    register_http_commands();
    // Dropped so that the tests that count console lines see only what their command printed.
    output().clear();
  }

  // The backend is stopped before the pools are closed and the path resolver is removed, and the
  // base clean-up comes last, mirroring the set-up.
  void TearDown() override {
    testing::reset_commands();
    backend_.stop();
    db::close_pools();
    db::set_db_path_resolver({});
    unsetenv("BELMO_API_BASE_URL");
    ApiTest::TearDown();
  }

  Reply invoke(std::string_view name, Json args) {
    Answer answer;
    // The dispatch result only says whether the name was accepted; the outcome of the command
    // arrives through the responder. Waiting here keeps the local Answer alive until then.
    EXPECT_TRUE(dispatch_command(name, std::move(args), answer.responder(std::string(name))));
    return answer.wait();
  }

  // Every request but the session's own.
  std::vector<support::Request> sent() const {
    std::vector<support::Request> out;
    for (auto& r : backend_.journal()) {
      // Token refreshes are left out so that the counts in the tests mean attempts of the command
      // itself; refreshes are counted through session_api().
      if (r.api_path() != "auth/refresh") out.push_back(r);
    }
    return out;
  }

  // A session whose token the guarded routes refuse; refreshes hand out
  // accepted tokens of `renewed_business`.
  std::string stale_session(const std::string& renewed_business = kRequestBusiness) {
    // The renewed token may name another business than the stale one, which is how a test makes
    // the business change between two attempts.
    session_api().accept_refresh(renewed_business);
    const std::string token = support::mint_token_for(kRequestBusiness);
    sign_in(token, false);
    return token;
  }

  void answer_all(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Earlier rules are dropped first, so that in a loop each case is answered by its own rule.
    backend_.clear_scripts();
    // The negative lookahead leaves the auth/ paths to the backend's normal handling, so a refresh
    // still works while the other paths get the scripted reply.
    auto rule = backend_.script("*", support::PathPattern::regex("(?!auth/).*"));
    rule.status(status).body(std::move(body)).persistent();
    for (auto& [name, value] : headers) rule.header(name, value);
  }

  // ---- the two sales tables ----

  db::SharedPool pool_of(bool history) {
    auto pool = history ? db::get_named_pool(db::SALES_DB_FILE) : db::get_pool();
    EXPECT_TRUE(pool.has_value()) << pool.error();
    return *pool;
  }

  void exec(bool history, const std::string& sql) {
    auto connection = pool_of(history)->acquire();
    // A failed ASSERT returns from this helper only, and the calling test goes on. It is still
    // reported as failed.
    ASSERT_TRUE(connection.has_value());
    auto done = connection->connection().execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
  }

  // Sale `id` in both databases, not invoiced, with `invoice_id` stored.
  void put_sale(const std::string& id, const std::string& invoice_id = "FE-OLD") {
    const std::string values = "'" + id + "', '2024-05-01T10:00:00Z', 'Mesa 1', '" + invoice_id + "'";
    exec(false, "INSERT OR REPLACE INTO sales (id, created_at, destination, electronic_invoice_id) VALUES (" + values + ")");
    exec(true, "INSERT OR REPLACE INTO sales (id, created_at, total, destination, electronic_invoice_id) VALUES ('" +
                   id + "', '2024-05-01T10:00:00Z', 1500, 'Mesa 1', '" + invoice_id + "')");
  }

  SaleMark mark_of(bool history, const std::string& id) {
    auto connection = pool_of(history)->acquire();
    if (!connection) return {};
    auto row = connection->connection().query_optional(
        "SELECT invoiced_hint, electronic_invoice_id FROM sales WHERE id = ?",
        [](const db::Row& r) -> std::expected<SaleMark, db::DbError> {
          auto hint = r.get<std::int64_t>(0);
          if (!hint) return std::unexpected(hint.error());
          // Read as an optional so that a NULL invoice id stays distinct from an empty one.
          auto invoice = r.get<std::optional<std::string>>(1);
          if (!invoice) return std::unexpected(invoice.error());
          return SaleMark{*hint, *invoice};
        },
        id);
    EXPECT_TRUE(row.has_value()) << row.error().text();
    // The outer test is whether the query worked, the inner one whether the sale exists. Without
    // either, the default mark with hint -1 is returned.
    return row && *row ? **row : SaleMark{};
  }

  std::vector<std::string> invoicing() { return config::config_snapshot().invoicing_businesses; }
};

TEST_F(HttpRequestTest, UrlAndQueryAreBuiltAsTheFrontEndGaveThem) {
  answer_all(200, R"({"ok":true})");
  struct Case {
    const char* command;
    Json args;
    std::string target;  // as the backend received it
  };
  // Params join a query already in the url with "&", otherwise with "?", and empty or null params
  // add neither. Values are form-encoded: a blank becomes "+", "ñ" its two UTF-8 bytes %C3%B1, and
  // "~" becomes %7E. A leading slash is kept, giving "/api//items". "delete" ignores its params,
  // while "get_blob" sends them.
  const Case cases[] = {
      {"get", {{"url", "items?a=1"}, {"params", {{"b", "x y"}}}}, "/api/items?a=1&b=x+y"},
      {"get", {{"url", ""}}, "/api/"},
      {"get", {{"url", "/items"}}, "/api//items"},
      {"get", {{"url", "items"}, {"params", Json::object()}}, "/api/items"},
      {"get", {{"url", "items"}, {"params", nullptr}}, "/api/items"},
      {"get", {{"url", "items"}, {"params", {{"q", "ñ&=~"}}}}, "/api/items?q=%C3%B1%26%3D%7E"},
      {"delete", {{"url", "items/7"}, {"params", {{"b", "1"}}}}, "/api/items/7"},
      {"get_blob", {{"url", "files/1"}, {"params", {{"k", "v"}}}}, "/api/files/1?k=v"},
      {"post", {{"url", "items"}, {"data", "{\"a\":1}"}}, "/api/items"},
  };
  for (const Case& c : cases) {
    // Cleared for each case so that exactly one request can be expected and requests[0] belongs to
    // it.
    backend_.clear_journal();
    const Reply reply = invoke(c.command, c.args);
    ASSERT_TRUE(reply.has_value()) << c.command << " " << c.args.dump() << ": " << reply.error().dump();
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 1u) << c.args.dump();
    EXPECT_EQ(requests[0].target, c.target) << c.command << " " << c.args.dump();
  }
  // Without a session the request still goes out, with an empty bearer
  // ("Bearer ", its blank trimmed by the server).
  EXPECT_EQ(sent().at(0).header("Authorization"), "Bearer");
}

TEST_F(HttpRequestTest, BadArgumentsAreAnsweredBeforeAnythingIsSent) {
  answer_all(200, "{}");
  struct Case {
    const char* command;
    Json args;
    Json error;
  };
  // Used where the trouble appears only after decoding: "%2f" and "%5c" decode to the two kinds of
  // slash, and "%252e%252e" becomes "%2e%2e" after one decoding and ".." after two. A plain ".."
  // or a single "%2e%2e" gets the shorter text.
  const char* const kEncodedRefusal =
      "Ruta de la API no válida: contiene un separador codificado; no se envió al servidor";
  // The url is checked before the other argument: {"params": 5} complains of the missing url, and
  // {"url": 1, "data": 2} of the url's type. Argument errors are plain texts, while a refused path
  // is an object with the member "ApiError".
  const Case cases[] = {
      {"get", {{"params", 5}}, "invalid args `url` for command `get`: command get missing required key url"},
      {"get_blob", {{"url", 3}}, "invalid args `url` for command `get_blob`: invalid type: integer `3`, expected a string"},
      {"get", {{"url", "x"}, {"params", {{"a", 1}}}},
       "invalid args `params` for command `get`: invalid type: integer `1`, expected a string"},
      {"get_blob", {{"url", "x"}, {"params", {{"a", nullptr}}}},
       "invalid args `params` for command `get_blob`: invalid type: null, expected a string"},
      {"get", {{"url", "x"}, {"params", {{"a", {"b"}}}}},
       "invalid args `params` for command `get`: invalid type: sequence, expected a string"},
      {"get", {{"url", "x"}, {"params", "a=1"}},
       "invalid args `params` for command `get`: invalid type: string \"a=1\", expected a map"},
      {"post", {{"url", 1}, {"data", 2}}, "invalid args `url` for command `post`: invalid type: integer `1`, expected a string"},
      {"post", {{"url", "x"}}, "invalid args `data` for command `post`: command post missing required key data"},
      {"delete", Json::object(), "invalid args `url` for command `delete`: command delete missing required key url"},
      // A path that would leave the API root is refused too.
      {"get", {{"url", "../admin"}}, {{"ApiError", "Ruta de la API no válida"}}},
      {"post", {{"url", "a/%2e%2e/b"}, {"data", "{}"}}, {{"ApiError", "Ruta de la API no válida"}}},
      // So is one that a server decoding it once or twice would read so.
      {"get", {{"url", "..%2fadmin"}}, {{"ApiError", kEncodedRefusal}}},
      {"delete", {{"url", "..%5cadmin"}}, {{"ApiError", kEncodedRefusal}}},
      {"get_blob", {{"url", "%252e%252e/admin"}}, {{"ApiError", kEncodedRefusal}}},
      {"post", {{"url", "sales/..%2F..%2Fadmin"}, {"data", "{}"}}, {{"ApiError", kEncodedRefusal}}},
  };
  for (const Case& c : cases) {
    const Reply reply = invoke(c.command, c.args);
    ASSERT_FALSE(reply.has_value()) << c.args.dump();
    EXPECT_EQ(reply.error(), c.error) << c.command << " " << c.args.dump();
  }
  // The journal is not cleared inside the loop, so this covers the whole table.
  EXPECT_TRUE(sent().empty());
}

TEST_F(HttpRequestTest, OnlyDeleteAndGetBlobRefreshAfterA401) {
  struct Case {
    const char* command;
    Json args;
    bool ok;
    std::size_t requests;
    int refreshes;
  };
  // The same stale token gives two outcomes: "get" and "post" answer Unauthorized after one
  // request, while "delete" and "get_blob" refresh once and succeed on the second.
  const Case cases[] = {
      {"get", {{"url", "guarded/a"}}, false, 1, 0},
      {"post", {{"url", "guarded/a"}, {"data", "{}"}}, false, 1, 0},
      {"delete", {{"url", "guarded/a"}}, true, 2, 1},
      {"get_blob", {{"url", "guarded/a"}}, true, 2, 1},
  };
  for (const Case& c : cases) {
    backend_.clear_journal();
    // A fresh stale session is needed per case, because a successful refresh replaces the token of
    // the session.
    const std::string stale = stale_session();
    // The counter keeps running across the cases, so only the difference belongs to this command.
    const int refreshes_before = session_api().refresh_count();
    const Reply reply = invoke(c.command, c.args);
    EXPECT_EQ(reply.has_value(), c.ok) << c.command;
    if (!c.ok) {
      EXPECT_EQ(reply.error(), Json("Unauthorized")) << c.command;
    }
    const auto requests = sent();
    ASSERT_EQ(requests.size(), c.requests) << c.command;
    EXPECT_EQ(session_api().refresh_count() - refreshes_before, c.refreshes) << c.command;
    EXPECT_EQ(requests[0].bearer_token(), stale);
    if (c.requests == 2) {
      EXPECT_NE(requests[1].bearer_token(), stale) << c.command;
      // The retry uses the token now held by the session, so the renewed token was stored there
      // and not just used once.
      EXPECT_EQ(requests[1].bearer_token(), http::current_user()->token) << c.command;
    }
  }
}

TEST_F(HttpRequestTest, TheSecondAttemptIsFinalAndAnotherBusinessIsRefused) {
  // Both attempts refused: Unauthorized after exactly two requests.
  stale_session();
  // This rule refuses even a renewed token, so the refresh works but the second attempt fails as
  // well. It is persistent because it has to answer four requests over the two commands.
  backend_.script("*", "guarded/b").status(401).json({{"error", "unauthorized"}}).persistent();
  for (const char* command : {"delete", "get_blob"}) {
    backend_.clear_journal();
    stale_session();
    const Reply reply = invoke(command, {{"url", "guarded/b"}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), Json("Unauthorized")) << command;
    EXPECT_EQ(sent().size(), 2u) << command;
  }
  // From here on the guarded route judges the token by itself again.
  backend_.clear_scripts();

  // No session: the refresh finds none, after one request.
  backend_.clear_journal();
  http::clear_user();
  Reply reply = invoke("delete", {{"url", "guarded/b"}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), Json("Unauthorized"));
  EXPECT_EQ(sent().size(), 1u);

  // The renewed token names another business: not sent again.
  for (const char* command : {"delete", "get_blob"}) {
    backend_.clear_journal();
    // The refresh itself succeeds, but its token is for "biz-2" while the request was made for
    // "biz-1". Sending it again would carry out the delete or the read in the wrong business.
    stale_session("biz-2");
    reply = invoke(command, {{"url", "guarded/b"}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), kBusinessChanged) << command;
    EXPECT_EQ(sent().size(), 1u) << command;
  }
}

TEST_F(HttpRequestTest, RepliesReachTheFrontEndInTheCommandsForm) {
  const std::string order_finished = R"({"code":"ORDER_FINISHED","message":"ya cerrada"})";
  const std::string missing = R"({"error":"not_found","message":"no existe"})";
  struct Case {
    const char* command;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Reply expected;
  };
  // Values are kept as ordered_json, whose equality heeds the order of members, so a reply with
  // its members sorted would fail the comparison.
  const auto ok = [](nlohmann::ordered_json v) { return Reply(std::move(v)); };
  const auto err = [](Json v) { return Reply(std::unexpected(std::move(v))); };
  // Relayed as received: the members keep the backend's order, nested ones too.
  const std::string unsorted = R"({"b":[1,{"z":1,"y":2}],"a":{"d":null,"c":"x"}})";
  const Json http404 = {{"HttpStatus", {404, "no existe"}}};
  // The body "ok" is not JSON, so "get" fails on it, while "get_blob" returns its bytes 111 and
  // 107. An empty or blank body is null for the JSON commands and an empty byte list for the blob.
  // A Content-Disposition with bytes outside ASCII is answered as null, though a tab is kept. For
  // a 409, "get" and "delete" join code and message, where "get_blob" answers only "Conflict".
  const std::vector<Case> cases = {
      {"get", 200, unsorted, {}, ok(nlohmann::ordered_json::parse(unsorted))},
      {"delete", 200, unsorted, {}, ok(nlohmann::ordered_json::parse(unsorted))},
      {"get", 200, "", {}, ok(nullptr)},
      {"delete", 200, " \n ", {}, ok(nullptr)},
      {"get", 200, "ok", {}, err("ParseError")},
      {"get_blob", 200, "", {}, ok({{"bytes", Json::array()}, {"contentDisposition", nullptr}})},
      {"get_blob", 200, "ok", {}, ok({{"bytes", {111, 107}}, {"contentDisposition", nullptr}})},
      {"get_blob", 200, "%PDF", {}, ok({{"bytes", {37, 80, 68, 70}}, {"contentDisposition", nullptr}})},
      {"get_blob", 200, "%PDF", {{"Content-Disposition", "attachment;\tfilename=\"f.pdf\""}},
       ok({{"bytes", {37, 80, 68, 70}}, {"contentDisposition", "attachment;\tfilename=\"f.pdf\""}})},
      {"get_blob", 200, "%PDF", {{"Content-Disposition", "attachment; filename=\"fact\xC3\xBA.pdf\""}},
       ok({{"bytes", {37, 80, 68, 70}}, {"contentDisposition", nullptr}})},
      {"get", 409, order_finished, {}, err({{"HttpStatus", {409, "ORDER_FINISHED: ya cerrada"}}})},
      {"delete", 409, order_finished, {}, err({{"HttpStatus", {409, "ORDER_FINISHED: ya cerrada"}}})},
      {"get_blob", 409, order_finished, {}, err("Conflict")},
      {"get", 404, missing, {}, err(http404)},
      {"delete", 404, missing, {}, err(http404)},
      {"get_blob", 404, missing, {}, err(http404)},
      {"get_blob", 408, "", {}, err("Timeout")},
      {"delete", 503, "", {}, err("Network")},
  };
  for (const Case& c : cases) {
    answer_all(c.status, c.body, c.headers);
    output().clear();
    const Reply reply = invoke(c.command, {{"url", "res"}});
    EXPECT_EQ(reply, c.expected) << c.command << " " << c.status << " " << c.body << " got "
                                 << (reply ? reply->dump() : reply.error().dump());
  }
  // The last ParseError of "get" told the console what the body was.
  answer_all(200, "ok");
  output().clear();
  ASSERT_FALSE(invoke("get", {{"url", "res"}}).has_value());
  const auto lines = output().plain_lines(Stream::Err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ParseError en respuesta 2xx: ")) << lines[0];
  // The console gets the length of the body, 2 for "ok", and not its text. The parser's own
  // message stands between the two checked ends and is left open.
  EXPECT_TRUE(lines[0].ends_with(". Body: 2 bytes")) << lines[0];
}

TEST_F(HttpRequestTest, PostSendsTheBodyUnchangedAndAnswersTheReplyUnchanged) {
  answer_all(200, R"({"result":{"id":"x"},"n":1})");
  // The first text has odd blanks and unsorted members, the second is not JSON at all. Parsing and
  // writing the data again would alter the one and reject the other.
  for (const std::string& data : {std::string("{ \"b\" : 1,\n \"a\": \"ñ\" }"), std::string("no es json")}) {
    backend_.clear_journal();
    const Reply reply = invoke("post", {{"url", "things"}, {"data", data}});
    ASSERT_TRUE(reply.has_value()) << reply.error().dump();
    // The "result" member is not unwrapped, and it stays ahead of "n" as the backend sent it.
    EXPECT_EQ(reply->dump(), R"({"result":{"id":"x"},"n":1})");
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].method, "POST");
    EXPECT_EQ(sent()[0].body, data);
  }
}

TEST_F(HttpRequestTest, TheSyncPartOfAnyWriteReplyGoesToTheSyncRunner) {
  struct Case {
    const char* name;
    Json reply;
    bool ok;
    bool pull;
  };
  // A reply without "sync", or one that is not an object, is fine. A "sync" that is present but
  // null or of another shape turns the whole reply into a ParseError, even though the backend
  // answered 200. An empty page of events is valid but asks no pull.
  const Case cases[] = {
      {"events", {{"ok", 1}, {"sync", sync_part({event_for("s9", std::nullopt), event_for("s8", std::nullopt)})}}, true, true},
      {"empty page", {{"sync", sync_part(Json::array())}}, true, false},
      {"no sync", {{"ok", 1}}, true, false},
      {"not an object", Json::array({1, 2}), true, false},
      {"null sync", {{"sync", nullptr}}, false, false},
      {"sync of another shape", {{"sync", {{"isSynced", "yes"}}}}, false, false},
  };
  for (const Case& c : cases) {
    answer_all(200, c.reply.dump());
    output().clear();
    shell().clear();
    // The flag is shared by the process and would otherwise carry over from the "events" case into
    // the ones that expect no pull.
    outbox::pull_requested().store(false);
    const Reply reply = invoke("post", {{"url", "customers"}, {"data", "{}"}});
    if (c.ok) {
      ASSERT_TRUE(reply.has_value()) << c.name;
      EXPECT_EQ(*reply, c.reply) << c.name;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.name;
      EXPECT_EQ(reply.error(), Json("ParseError")) << c.name;
    }
    EXPECT_EQ(outbox::pull_requested().load(), c.pull) << c.name;
    // The front end hears of the pull through exactly one event, and of nothing when no pull is
    // asked.
    EXPECT_EQ(support::event_payloads(shell(), "sync-queue-changed").size(), c.pull ? 1u : 0u) << c.name;
    const auto lines = output().plain_lines(Stream::Out);
    // The whole line is compared, including the count of 2 events, so it can match only the
    // "events" case.
    const auto piggyback = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l == "[sync] piggyback: 2 evento(s) / isSynced=true pegados a una escritura propia; se pide una bajada";
    });
    EXPECT_EQ(piggyback, c.pull ? 1 : 0) << c.name;
  }
}

TEST_F(HttpRequestTest, AnIssuedInvoiceIsRecordedInBothDatabases) {
  struct Case {
    const char* name;
    std::string url;
    std::string data;
    Json reply;
    SaleMark expected;  // in both databases
    bool marked;
  };
  const SaleMark untouched{0, "FE-OLD"};
  // The first event for "s1" has no invoice id, so the search has to go on to the second to find
  // "FE-2".
  const Json two_events = {{"sync", sync_part({event_for("s1", std::nullopt), event_for("s1", "FE-2")})}};
  // Two effects are checked apart. The business is marked as invoicing as soon as the url matches,
  // even if the body names no usable sale. The sale itself is marked only when saleId is a string
  // that matches a stored one. Without an id in the reply the hint still becomes 1 and the stored
  // "FE-OLD" is kept.
  const Case cases[] = {
      {"slashes around, id in the reply", "//invoices/standart-sale/", R"({"saleId":"s1"})",
       {{"cufe", "abc"}, {"sync", sync_part({event_for("s0", "FE-X"), event_for("s1", "FE-1")})}}, {1, "FE-1"}, true},
      {"no sync", kInvoiceUrl, R"({"saleId":"s1","total":1})", {{"cufe", "abc"}}, {1, "FE-OLD"}, true},
      {"first event without id", kInvoiceUrl, R"({"saleId":"s1"})", two_events, {1, "FE-2"}, true},
      {"numeric sale id", kInvoiceUrl, R"({"saleId":1})", two_events, untouched, true},
      {"no sale id", kInvoiceUrl, R"({"sale":"s1"})", two_events, untouched, true},
      {"body not JSON", kInvoiceUrl, R"({"saleId":"s1"} x)", two_events, untouched, true},
      {"unknown sale", kInvoiceUrl, R"({"saleId":"ghost"})", two_events, untouched, true},
      {"query string", "invoices/standart-sale?retry=1", R"({"saleId":"s1"})", two_events, untouched, false},
      {"other case", "invoices/Standart-sale", R"({"saleId":"s1"})", two_events, untouched, false},
  };
  for (const Case& c : cases) {
    // Resets the sale in both databases, since the case before may have marked it.
    put_sale("s1");
    // The list lives in the configuration and outlasts a case, so it is emptied before checking
    // whether this one adds the business.
    config::update_config([](config::Config& conf) {
      conf.invoicing_businesses.clear();
      return true;
    });
    answer_all(200, c.reply.dump());
    output().clear();
    const Reply reply = invoke("post", {{"url", c.url}, {"data", c.data}});
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().dump();
    EXPECT_EQ(*reply, c.reply) << c.name;
    EXPECT_EQ(mark_of(false, "s1"), c.expected) << c.name;
    EXPECT_EQ(mark_of(true, "s1"), c.expected) << c.name;
    EXPECT_EQ(invoicing(), c.marked ? std::vector<std::string>{kRequestBusiness} : std::vector<std::string>{}) << c.name;
    // A sale that cannot be identified or is not stored is passed over silently, not reported as
    // an error.
    EXPECT_TRUE(output().plain_lines(Stream::Err).empty()) << c.name << ": " << output().err();
  }
}

TEST_F(HttpRequestTest, AFailedStatementStopsTheRecordButNotTheReply) {
  const Json reply_body = {{"sync", sync_part({event_for("s1", "FE-1")})}};
  struct Case {
    bool history_fails;
    std::int64_t main_hint;  // database.sqlite afterwards; sales.sqlite is never changed
    const char* main_invoice_id;
    std::string label;
  };
  // The main database is written first. If it fails, the history is not tried and both keep the
  // old mark; if the history fails, the main database keeps its new mark of 1 and "FE-1", as
  // nothing rolls it back.
  const Case cases[] = {
      {false, 0, "FE-OLD", "anotar la factura"},
      {true, 1, "FE-1", "anotar la factura en el histórico"},
  };
  for (const Case& c : cases) {
    put_sale("s1");
    // The failing database loses its table for the length of the command.
    exec(c.history_fails, "ALTER TABLE sales RENAME TO sales_saved");
    answer_all(200, reply_body.dump());
    output().clear();
    const Reply reply = invoke("post", {{"url", kInvoiceUrl}, {"data", R"({"saleId":"s1"})"}});
    // The table gets its name back with its rows before the marks are read, and before an
    // assertion could end the test.
    exec(c.history_fails, "ALTER TABLE sales_saved RENAME TO sales");
    ASSERT_TRUE(reply.has_value()) << c.label;
    EXPECT_EQ(*reply, reply_body);
    const auto lines = output().plain_lines(Stream::Err);
    ASSERT_EQ(lines.size(), 2u) << output().err();
    EXPECT_TRUE(lines[0].starts_with("Anular venta (" + c.label + "): ")) << lines[0];
    // The label does not contain "sales", so the word has to come from the database's own error
    // text, which names the table.
    EXPECT_NE(lines[0].find("sales"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "No se pudo anotar la factura de la venta s1: Unknown");
    EXPECT_EQ(mark_of(false, "s1"), (SaleMark{c.main_hint, c.main_invoice_id})) << c.label;
    EXPECT_EQ(mark_of(true, "s1"), (SaleMark{0, "FE-OLD"})) << c.label;
    // The mark is set although the record failed. The list is not emptied between the two cases,
    // so the second also shows that a business is not added twice.
    EXPECT_EQ(invoicing(), std::vector<std::string>{kRequestBusiness});
  }
}

TEST_F(HttpRequestTest, AnInvoiceWhoseBusinessWasLeftMeanwhileIsNotWrittenIntoTheNewOne) {
  put_sale("s1");
  const Json reply_body = {{"sync", sync_part({event_for("s1", "FE-1")})}};
  // The user opens another business while the invoice is being issued.
  backend_.route("POST", kInvoiceUrl, [&](const support::Request&, support::BusinessState&) {
    // This runs while the command is waiting for the reply, so the active business changes after
    // the request was sent and before the invoice would be recorded.
    config::update_config([](config::Config& c) {
      c.business_id = "biz-2";
      return true;
    });
    return support::Reply::json(reply_body);
  });
  const Reply reply = invoke("post", {{"url", kInvoiceUrl}, {"data", R"({"saleId":"s1"})"}});
  // The invoice exists at the backend by now, so the front end gets the reply as usual and the
  // skipped record is only reported on the console.
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  EXPECT_EQ(*reply, reply_body);
  // The pools still reach the first business's files: nothing was written.
  EXPECT_EQ(mark_of(false, "s1"), (SaleMark{0, "FE-OLD"}));
  EXPECT_EQ(mark_of(true, "s1"), (SaleMark{0, "FE-OLD"}));
  // The invoicing mark goes to the business the invoice was issued for.
  EXPECT_EQ(invoicing(), std::vector<std::string>{kRequestBusiness});
  const auto lines = output().plain_lines(Stream::Err);
  ASSERT_EQ(lines.size(), 1u) << output().err();
  EXPECT_NE(lines[0].find("venta s1"), std::string::npos) << lines[0];
  // Looked for in the raw output, because the colour is an escape sequence and not part of the
  // line's text.
  EXPECT_NE(output().err().find("\x1b[33m"), std::string::npos) << "yellow";
}

TEST(ElectronicInvoiceIdInReply, FindsTheFirstMatchingEventWithAStringId) {
  struct Case {
    Json reply;
    std::optional<std::string> expected;
  };
  const Json ok_event = {{"data", {{"id", "s1"}, {"electronicInvoiceId", "FE-1"}}}};
  // An event counts only if its data is an object whose id is the text "s1" and whose
  // electronicInvoiceId is also text. Others are skipped, not treated as errors: the numeric id 7
  // is passed over and the next event gives "FE-1", as happens after the stray 1, "x" and null. If
  // "sync" or its list has another shape, there is no result.
  const Case cases[] = {
      {{{"sync", {{"data", {ok_event}}}}}, "FE-1"},
      {{{"sync", {{"data", {{{"data", {{"id", "s1"}, {"electronicInvoiceId", 7}}}}, ok_event}}}}}, "FE-1"},
      {{{"sync", {{"data", {{{"data", {{"id", "s2"}, {"electronicInvoiceId", "FE-2"}}}}}}}}}, std::nullopt},
      {{{"sync", {{"data", {{{"data", {{"id", 1}, {"electronicInvoiceId", "FE-2"}}}}}}}}}, std::nullopt},
      {{{"sync", {{"data", Json::array()}}}}, std::nullopt},
      {{{"sync", {{"data", ok_event}}}}, std::nullopt},
      {{{"sync", nullptr}}, std::nullopt},
      {{{"other", 1}}, std::nullopt},
      {Json("text"), std::nullopt},
      {{{"sync", {{"data", {1, "x", nullptr, {{"data", "s1"}}, ok_event}}}}}, "FE-1"},
  };
  // Called directly, without session, backend or database, since the answer depends only on the
  // sale id and the reply.
  for (const Case& c : cases) EXPECT_EQ(electronic_invoice_id_in_reply("s1", c.reply), c.expected) << c.reply.dump();
}

}  // namespace
}  // namespace belmo::commands
