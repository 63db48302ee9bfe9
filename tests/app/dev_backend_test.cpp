// tools/belmo-dev-backend as a user runs it by hand: its help, the session it
// hands out, and the state it lets one read back after the till uploads.
#include "headless_child.hpp"

#include "db/connection.hpp"
#include "support/eventually.hpp"
#include "support/jwt.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <httplib.h>

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;

TEST(DevBackendTest, HelpNamesTheOptionsTheFirstLineAndTheRoutes) {
  support::TempAppDir app;
  HeadlessChild child(app.root().string(), {}, {BELMO_DEV_BACKEND_EXE, "--help"});
  ASSERT_EQ(child.wait_exit(), 0);
  std::string out;
  while (auto line = child.next_line(std::chrono::milliseconds(200))) out += line->dump() + "\n";
  for (const char* text : {"--port", "--business", "primera línea", "URL base", "set_user_authenticated",
                           "/api/auth/refresh", "/api/sales/batch", "/api/sales/:id", "/api/sync/health",
                           "/dev/businesses/:id/sales", "/dev/businesses/:id/sales/counts", "/dev/hang"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }

  HeadlessChild refused(app.root().string(), {}, {BELMO_DEV_BACKEND_EXE, "--business"});
  EXPECT_EQ(refused.wait_exit(), 2);
  EXPECT_NE(refused.console().find("uso: belmo-dev-backend"), std::string::npos);
}

// The session printed for --business is taken by the till, its refresh token
// is renewed by the backend's own route for the same business, and the sale
// the till uploads can be read back from outside. The request lines
// name the route, never the path a request carried.
TEST(DevBackendTest, ItsSessionUploadsASaleThatCanBeReadBack) {
  support::TempAppDir app;
  HeadlessChild backend(app.root().string(), {}, {BELMO_DEV_BACKEND_EXE, "--port", "0", "--business", "biz-1"});
  const auto url_line = backend.next_line();
  const auto session_line = backend.next_line();
  ASSERT_TRUE(url_line && url_line->is_string()) << backend.console();
  ASSERT_TRUE(session_line && session_line->is_object()) << backend.console();
  const std::string base_url = url_line->get<std::string>();
  const json session = *session_line;
  ASSERT_TRUE(base_url.starts_with("http://127.0.0.1:") && base_url.ends_with("/api/")) << base_url;
  const std::string token = session.at("token");
  EXPECT_EQ(support::token_bid(token), "biz-1");

  httplib::Client client(base_url.substr(0, base_url.size() - 5));
  const auto refreshed = client.Post("/api/auth/refresh", json{{"refreshToken", session.at("refreshToken")}}.dump(),
                                     "application/json");
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(refreshed->status, 200) << refreshed->body;
  EXPECT_EQ(support::token_bid(json::parse(refreshed->body).at("token").get<std::string>()), "biz-1");

  std::string sale_id;
  {
    HeadlessChild till(app.root().string(), {{"BELMO_API_BASE_URL", base_url}});
    till.send({{"id", 1}, {"cmd", "switch_local_business"}, {"args", {{"businessId", "biz-1"}}}});
    ASSERT_EQ(till.answer_to(1), (json{{"id", 1}, {"ok", nullptr}})) << till.console();
    seed_coffee_product(app.app_dir() / "businesses" / "biz-1" / "database.sqlite");
    till.send({{"id", 2}, {"cmd", "set_user_authenticated"}, {"args", {{"user", session}}}});
    ASSERT_EQ(till.answer_to(2), (json{{"id", 2}, {"ok", nullptr}}));
    till.send({{"id", 3}, {"cmd", "create_sale"}, {"args", coffee_sale_args(2)}});
    const auto created = till.answer_to(3);
    ASSERT_TRUE(created && created->contains("ok")) << (created ? created->dump() : till.console());
    sale_id = (*created)["ok"]["id"];

    json held;
    EXPECT_TRUE(support::eventually(
        [&] {
          const auto reply = client.Get("/dev/businesses/biz-1/sales");
          if (!reply || reply->status != 200) return false;
          held = json::parse(reply->body);
          return held["result"].size() == 1;
        },
        std::chrono::seconds(20)))
        << held.dump();
    EXPECT_EQ(held["result"][0]["id"], sale_id);
    EXPECT_EQ(held["result"][0]["items"][0]["productId"], "p1");
    // Asked with the business's own token, and for another business.
    const auto own = client.Get("/dev/businesses/biz-1/sales", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(own);
    EXPECT_EQ(json::parse(own->body), held);
    const auto other = client.Get("/dev/businesses/biz-2/sales");
    ASSERT_TRUE(other);
    EXPECT_EQ(json::parse(other->body), (json{{"result", json::array()}}));

    // The counts: one sale held, arrived once; sent again, the server keeps
    // one copy and counts the second arrival.
    const auto counts = [&] {
      const auto reply = client.Get("/dev/businesses/biz-1/sales/counts");
      return reply && reply->status == 200 ? json::parse(reply->body) : json();
    };
    EXPECT_EQ(counts(),
              (json{{"result", {{"held", 1}, {"arrivals", 1}, {"recordedAgain", 0}, {"arrivedAgain", 0}}}}));
    const auto again = client.Post("/api/sales", {{"Authorization", "Bearer " + token}}, held["result"][0].dump(),
                                   "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(json::parse(again->body)["result"]["outcome"], "duplicated") << again->body;
    EXPECT_EQ(counts(),
              (json{{"result", {{"held", 1}, {"arrivals", 2}, {"recordedAgain", 0}, {"arrivedAgain", 1}}}}));
    till.close_input();
    EXPECT_EQ(till.wait_exit(), 0);
  }

  // A path can carry what must not reach a log line (an invitation token,
  // an access code): the line shows the route that answered instead.
  ASSERT_TRUE(client.Delete("/api/sales/secret-code-4711"));
  ASSERT_TRUE(client.Get("/api/invitations/secret-code-4711"));
  ASSERT_TRUE(client.Get("/api/unrouted/secret-code-4711"));
  std::string log;
  EXPECT_TRUE(support::eventually(
      [&] {
        while (auto line = backend.next_line(std::chrono::milliseconds(50))) {
          log += (line->is_string() ? line->get<std::string>() : line->dump()) + "\n";
        }
        return log.find("(sin ruta)") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << log;
  EXPECT_NE(log.find("POST /api/auth/refresh -> 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /dev/businesses/:id/sales -> 200"), std::string::npos) << log;
  EXPECT_NE(log.find("DELETE /api/sales/:id -> 404"), std::string::npos) << log;
  EXPECT_NE(log.find("GET (sin ruta) -> 404"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-code"), std::string::npos) << log;
  EXPECT_EQ(log.find(sale_id), std::string::npos) << log;
}

// The stall on demand: while on, a request under the API root is read and
// left unanswered (the connection stays open), the switch and the read-back
// still answer; turned off, the held request is closed with no reply and the
// next one is answered.
TEST(DevBackendTest, ItHangsTheApiOnDemandAndAnswersAgain) {
  support::TempAppDir app;
  HeadlessChild backend(app.root().string(), {}, {BELMO_DEV_BACKEND_EXE, "--port", "0", "--business", "biz-1"});
  const auto url_line = backend.next_line();
  ASSERT_TRUE(url_line && url_line->is_string()) << backend.console();
  const std::string base_url = url_line->get<std::string>();
  const std::string origin = base_url.substr(0, base_url.size() - 5);
  httplib::Client control(origin);
  const auto on = control.Put("/dev/hang");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, 200);

  httplib::Client held(origin);
  held.set_read_timeout(std::chrono::seconds(30));
  std::atomic<bool> done{false};
  httplib::Error held_error = httplib::Error::Success;
  std::thread waiting([&] {
    const auto reply = held.Get("/api/sync/health");
    held_error = reply.error();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(done.load()) << "answered while hanging";
  const auto read_back = control.Get("/dev/businesses/biz-1/sales");
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->status, 200);

  const auto off = control.Delete("/dev/hang");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 200);
  EXPECT_TRUE(support::eventually([&] { return done.load(); }, std::chrono::seconds(10)));
  waiting.join();
  EXPECT_NE(held_error, httplib::Error::Success) << "the held request was answered";
  EXPECT_NE(held_error, httplib::Error::Connection) << "refused instead of held";
  const auto after = control.Get("/api/sync/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Its output going to a pipe or a log file, no line carries a colour code;
// the lines themselves are all there.
TEST(DevBackendTest, ItsLogHoldsNoColourCodesWhenItIsNoTerminal) {
  support::TempAppDir app;
  HeadlessChild backend(app.root().string(), {}, {BELMO_DEV_BACKEND_EXE, "--port", "0", "--business", "biz-1"});
  const auto url_line = backend.next_line();
  ASSERT_TRUE(url_line && url_line->is_string()) << backend.console();
  const std::string base_url = url_line->get<std::string>();
  httplib::Client client(base_url.substr(0, base_url.size() - 5));
  ASSERT_TRUE(client.Get("/api/sync/health"));
  std::string log;
  EXPECT_TRUE(support::eventually(
      [&] {
        while (auto line = backend.next_line(std::chrono::milliseconds(50))) {
          log += (line->is_string() ? line->get<std::string>() : line->dump()) + "\n";
        }
        return log.find("GET /api/sync/health -> ") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << log;
  ASSERT_EQ(::kill(backend.pid(), SIGTERM), 0);
  EXPECT_EQ(backend.wait_exit(), 0);
  while (auto line = backend.next_line(std::chrono::milliseconds(200))) {
    log += (line->is_string() ? line->get<std::string>() : line->dump()) + "\n";
  }
  log += backend.console();
  EXPECT_NE(log.find("backend de desarrollo escuchando en " + base_url), std::string::npos) << log;
  EXPECT_NE(log.find("backend de desarrollo detenido"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

}  // namespace
}  // namespace belmo::app::test
