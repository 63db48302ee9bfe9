// SIGTERM, SIGINT and SIGHUP (a closed terminal) end `belmo --headless` in
// order: no more input is read, the commands in flight answer, and the
// process exits with 0.
#include "headless_child.hpp"

#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <string>

namespace belmo::app::test {
namespace {

using nlohmann::json;

TEST(TerminationHeadlessTest, ASignalLetsTheCommandInFlightAnswerThenExitsWithZero) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
    SCOPED_TRACE(name);
    support::TempAppDir app;
    support::FakeBackend backend;
    backend.script("GET", "slow").json({{"done", true}}).delay(std::chrono::milliseconds(1500));
    HeadlessChild child(app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}});
    child.send({{"id", 1}, {"cmd", "get_config"}});
    ASSERT_TRUE(child.answer_to(1)) << child.console();
    child.send({{"id", 2}, {"cmd", "get"}, {"args", {{"url", "slow"}}}});
    // The request is at the backend, waiting for its slow answer.
    ASSERT_TRUE(support::eventually([&] { return !backend.journal().empty(); }, std::chrono::seconds(20)))
        << child.console();
    ASSERT_EQ(::kill(child.pid(), signal), 0);
    const auto answer = child.answer_to(2);
    ASSERT_TRUE(answer) << child.console();
    EXPECT_EQ(*answer, (json{{"id", 2}, {"ok", {{"done", true}}}}));
    EXPECT_EQ(child.wait_exit(), 0) << child.console();
    EXPECT_NE(child.console().find("Señal " + name + " recibida: no se leen más peticiones"), std::string::npos)
        << child.console();
  }
}

}  // namespace
}  // namespace belmo::app::test
