// The closing-configuration check against the fake backend's
// "sales/closing-config", with the zone fixed to America/Bogota (-05:00).
#include "modules/history/closing_config.hpp"

#include "outbox/outbox_fixture.hpp"
#include "support/settable_clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace belmo::history {
namespace {

using Stream = support::CapturedOutput::Stream;

// A successful check prints this line whether the cut-off matches or not, so the tests use it as
// the sign that a check has finished its work.
constexpr std::string_view kZoneLine =
    "Corte del día: zona del negocio America/Bogota; esta caja usa el huso del sistema operativo (offset actual "
    "-05:00)";

// Drives the check against the closing configuration the fake backend serves and reads the outcome
// from the printed lines and the number of requests.
class ClosingConfigTest : public outbox::test::OutboxTest {
 protected:
  // The check remembers across calls that it has succeeded, so that memory is cleared before a
  // test; otherwise an earlier test could keep it from asking at all.
  void SetUp() override {
    OutboxTest::SetUp();
    zone_.emplace("America/Bogota");
    testing::reset_closing_check();
  }
  void TearDown() override {
    // A check started in the background may still be running. It has to finish before the memory
    // is reset and the backend goes away.
    settle_background_work();
    testing::reset_closing_check();
    OutboxTest::TearDown();
    zone_.reset();
  }

  void cutoff(const std::string& text) {
    server().set_closing_config(nlohmann::json{{"timezone", "America/Bogota"}, {"dayCutoff", text}});
  }
  std::size_t gets() { return backend_.count("GET", "sales/closing-config"); }
  // Looks for the fragment anywhere within a line, so a test can give just the fixed start of a
  // message.
  bool has_line(Stream stream, std::string_view fragment) {
    for (const auto& line : output().plain_lines(stream)) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  std::optional<belmo::test::ScopedTimeZone> zone_;
};

// Goes through the cut-off texts and the message each one must give. A match goes to the normal
// output, a different hour or an unreadable text to the error output.
TEST_F(ClosingConfigTest, TheCutOffIsComparedWithThreeLocal) {
  const std::string same = "Corte del día: el negocio usa 03:00, igual que esta caja";
  // The hour is printed with two digits: "0:00" is reported as 00:00. The minutes are dropped, so
  // "05:30" is reported as 05:00.
  auto differs = [](const std::string& hour) {
    return "CORTE DEL DÍA DISTINTO: el negocio cierra a las " + hour +
           ":00 pero esta caja asume las 03:00. Los totales diarios, la reconciliación y el archivado de este equipo "
           "están agrupando las ventas por un día contable que no es el del servidor (D5.2, sin implementar).";
  };
  auto unreadable = [](const std::string& text) {
    return "Corte del día del negocio ilegible (" + text +
           "); no se puede verificar si coincide con el de esta caja";
  };
  struct Case {
    std::string cutoff;
    Stream stream;
    std::string line;
  };
  // Only the hour is compared, so "03:45" still matches. It may have a plus sign and must lie in 0
  // to 23: "24:00" is unreadable, and so is 4294967296, which is 2 to the power of 32 and would
  // become 0 if it were cut to 32 bits.
  const std::vector<Case> cases = {
      {"03:00", Stream::Out, same},      {"3", Stream::Out, same},
      {"+3:00", Stream::Out, same},      {"03:45", Stream::Out, same},
      {"3:00:00", Stream::Out, same},    {"05:30", Stream::Err, differs("05")},
      {"0:00", Stream::Err, differs("00")}, {"23:59", Stream::Err, differs("23")},
      {"-3:00", Stream::Err, unreadable("-3:00")}, {"3 :00", Stream::Err, unreadable("3 :00")},
      {":00", Stream::Err, unreadable(":00")},     {"24:00", Stream::Err, unreadable("24:00")},
      {"tres", Stream::Err, unreadable("tres")},   {"", Stream::Err, unreadable("")},
      {" 3:00", Stream::Err, unreadable(" 3:00")}, {"4294967296", Stream::Err, unreadable("4294967296")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("dayCutoff \"" + c.cutoff + "\"");
    // Without this, the first successful case would stop all later ones from asking.
    testing::reset_closing_check();
    cutoff(c.cutoff);
    output().clear();
    check_closing_config();
    EXPECT_TRUE(has_line(c.stream, c.line)) << output().out() << output().err();
    EXPECT_TRUE(has_line(Stream::Out, kZoneLine)) << output().out();
    // Exactly two lines in all, the verdict and the zone, so no case can print both verdicts.
    EXPECT_EQ(output().plain_lines(Stream::Out).size() + output().plain_lines(Stream::Err).size(), 2u);
  }
}

// A failed read leaves the check open for the next call; a successful one closes it for good, with
// no further request or output.
TEST_F(ClosingConfigTest, AFailedReadIsTriedAgainAtTheNextHandOverAndASuccessfulOneNever) {
  const std::vector<std::optional<nlohmann::json>> failing = {
      std::nullopt,                                  // 404
      nlohmann::json{{"timezone", "America/Bogota"}},  // no "dayCutoff"
      nlohmann::json{{"timezone", "America/Bogota"}, {"dayCutoff", 3}},
  };
  for (const auto& reply : failing) {
    server().set_closing_config(reply);
    output().clear();
    check_closing_config();
    EXPECT_TRUE(has_line(Stream::Err, "No se pudo leer la configuración de cierre del negocio: ")) << output().err();
    EXPECT_FALSE(has_line(Stream::Out, "Corte del día")) << output().out();
  }
  // One request per failing call: none was skipped, and none was repeated within the call.
  EXPECT_EQ(gets(), failing.size());

  cutoff("03:00");
  check_closing_config();
  EXPECT_TRUE(has_line(Stream::Out, kZoneLine)) << output().out();
  output().clear();
  check_closing_config();
  // The first call after the failures asked once more; the second was silent.
  EXPECT_EQ(gets(), failing.size() + 1);
  EXPECT_TRUE(output().out().empty() && output().err().empty()) << output().out() << output().err();
}

// A check under way must hold off a second one, not just a check that has finished.
TEST_F(ClosingConfigTest, TwoQuickHandOversAskOnce) {
  // The first check is still waiting for its reply when the second starts.
  backend_.script("GET", "sales/closing-config").delay(std::chrono::milliseconds(300)).once();
  spawn_check_closing_config();
  spawn_check_closing_config();
  EXPECT_TRUE(output().wait_for_line(Stream::Out, kZoneLine));
  // Waits for both checks, so that a second request, had there been one, would be counted.
  settle_background_work();
  EXPECT_EQ(gets(), 1u);
  EXPECT_EQ(output().plain_lines(Stream::Out).size(), 2u) << output().out();
}

}  // namespace
}  // namespace belmo::history
