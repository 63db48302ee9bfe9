// The ticket commands end to end: `belmo --headless` on a spool folder.
#include "headless_child.hpp"

#include "config/config.hpp"
#include "config/config_toml.hpp"
#include "print/markup.hpp"
#include "print/tickets.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace belmo::app::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Gives each test its own app folder with a written config.toml and a spool folder that holds one
// subfolder for the printer. A test starts the child itself, after SetUp, and can compare a job
// file byte for byte with a stream rebuilt from the same settings.
class PrintHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.printer_name = "POS-80 USB";
    settings.enterprise_name = "Panadería";
    settings.enterprise_phone = "300 1234";
    fs::create_directories(app.app_dir());
    auto text = config::config_to_toml(settings);
    ASSERT_TRUE(text);
    std::ofstream(app.app_dir() / "config.toml") << *text;
    fs::create_directories(spool / settings.printer_name);
  }

  // Reads job file n in binary, so control bytes and line ends come back unchanged. A missing file
  // gives an empty string, which then fails the comparison.
  std::string job(int n) const {
    std::ifstream in(spool / settings.printer_name / fmt::format("job-{}.prn", n), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
  }

  // The bytes of the recipe job for `text` printed at `date`.
  std::string recipe_job(const std::string& text, const std::string& date) const {
    // The length 3 is given because the cut ends in a NUL, where a plain literal would stop.
    return print::ticket_stream(print::recipe_ticket_content(settings, text, date)) + "\n" +
           std::string("\x1D\x56\x00", 3);
  }

  support::TempAppDir app{support::TempAppDir::Options{}};
  // Built from app.root(), so app must stay declared above it: members are initialised in
  // declaration order.
  fs::path spool = app.root() / "spool";
  config::Config settings;
};

// All three requests go out before an answer is read; answer_to picks the answers by id. An order
// id that is text answers null, while a missing one and a number are refused.
TEST_F(PrintHeadlessTest, PrintKitchenNeedsAnOrderIdAndPrintsNothing) {
  HeadlessChild child(app.root().string(), {{"BELMO_PRINT_SPOOL_DIR", spool.string()}});
  child.send({{"id", 1}, {"cmd", "print_kitchen"}, {"args", {{"orderId", "o-1"}}}});
  child.send({{"id", 2}, {"cmd", "print_kitchen"}, {"args", json::object()}});
  child.send({{"id", 3}, {"cmd", "print_kitchen"}, {"args", {{"orderId", 12}}}});
  EXPECT_EQ(child.answer_to(1), (json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(child.answer_to(2),
            (json{{"id", 2},
                  {"error",
                   "invalid args `orderId` for command `print_kitchen`: command print_kitchen missing required key "
                   "orderId"}}));
  const auto wrong_type = child.answer_to(3);
  ASSERT_TRUE(wrong_type);
  EXPECT_TRUE((*wrong_type)["error"].get<std::string>().starts_with("invalid args `orderId` for command `print_kitchen`"))
      << wrong_type->dump();
  EXPECT_TRUE(fs::is_empty(spool / settings.printer_name));
}

TEST_F(PrintHeadlessTest, PrintRecipeWritesTheExactStreamAndReportsPaperOut) {
  HeadlessChild child(app.root().string(), {{"BELMO_PRINT_SPOOL_DIR", spool.string()}});
  // The ticket carries the child's own clock text, which the test cannot fix. It takes the text
  // before and after the command and accepts either, so a change in between does no harm.
  const std::string before = print::local_date_time_text();
  child.send({{"id", 1}, {"cmd", "print_recipe"}, {"args", {{"data", "## Total: $3000\n<w=2>x</w>"}}}});
  EXPECT_EQ(child.answer_to(1), (json{{"id", 1}, {"ok", nullptr}})) << child.console();
  const std::string after = print::local_date_time_text();
  const std::string printed = job(1);
  EXPECT_TRUE(printed == recipe_job("## Total: $3000\n<w=2>x</w>", before) ||
              printed == recipe_job("## Total: $3000\n<w=2>x</w>", after));
  // A ticket holds the business's data: private, as every file of the till.
  const auto mode = fs::status(spool / settings.printer_name / "job-1.prn").permissions();
  // The mask keeps the group and other bits: 0600 gives none, 0640 would leave 0040 and fail.
  EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // Written only now, so the first job above printed without it. The second state reports
  // media-empty-error, which the command has to turn into JobFailed with the text Sin papel.
  std::ofstream(spool / settings.printer_name / "states.json")
      << R"([{"jobState": 5}, {"jobState": 3, "printerReasons": ["media-empty-error"]}])";
  child.send({{"id", 2}, {"cmd", "print_recipe"}, {"args", {{"data", "x"}}}});
  EXPECT_EQ(child.answer_to(2), (json{{"id", 2}, {"error", {{"JobFailed", "Sin papel"}}}})) << child.console();

  child.send({{"id", 3}, {"cmd", "print_recipe"}, {"args", json::object()}});
  const auto missing = child.answer_to(3);
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["error"],
            "invalid args `data` for command `print_recipe`: command print_recipe missing required key data");
}


// A printer name is data: its line breaks and terminal sequences reach the
// console escaped, so it can neither start a line of its own nor retitle
// the terminal; a console that is no terminal gets no colour codes at all.
TEST_F(PrintHeadlessTest, APrinterNameCannotForgeConsoleLines) {
  const std::string forged = "P\r\n\x1b[32mAplicación iniciada correctamente\x1b[0m\x1b]0;t\x07";
  settings.printer_name = forged;
  auto text = config::config_to_toml(settings);
  ASSERT_TRUE(text);
  std::ofstream(app.app_dir() / "config.toml") << *text;
  fs::create_directories(spool / forged);
  HeadlessChild child(app.root().string(), {{"BELMO_PRINT_SPOOL_DIR", spool.string()}});
  child.send({{"id", 1}, {"cmd", "print_recipe"}, {"args", {{"data", "x"}}}});
  ASSERT_TRUE(child.answer_to(1)) << child.console();
  // Closing the input lets the child end, and the console is read after its exit so that no late
  // line is missed.
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
  const std::string console = child.console();
  EXPECT_NE(console.find("Printing recipe on printer: P\\r\\n\\u{1b}[32mAplicación iniciada correctamente"
                         "\\u{1b}[0m\\u{1b}]0;t\\u{7}\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
  EXPECT_EQ(console.find('\x07'), std::string::npos) << console;
  EXPECT_EQ(console.find('\r'), std::string::npos) << console;
}

// Printer commands inside data print as text: a recipe text and a business
// name holding ESC p 0 (the drawer pulse), GS V 0 (the cut) and NUL print as
// the same ticket without those bytes; the drawer opens only when asked.
TEST_F(PrintHeadlessTest, PrinterCommandsInDataPrintAsText) {
  using namespace std::string_literals;
  // The suffix s keeps the NUL bytes, which would end a plain literal. The accented u prints as
  // the byte FA, so on paper this would be 1B 70 00 19 FA, the very drawer job checked at the end.
  // With ESC, NUL and 19 dropped, p and the accented u remain.
  const std::string pulse = "\x1Bp\x00\x19\u00fa"s;
  const std::string cut = "\x1DV\x00"s;
  config::Config dirty = settings;
  dirty.enterprise_name = "Pan" + pulse + "ader\x00" "\u00eda"s;
  auto text = config::config_to_toml(dirty);
  ASSERT_TRUE(text);
  std::ofstream(app.app_dir() / "config.toml", std::ios::trunc) << *text;
  // Changed only after the dirty config is written: the child reads the dirty name, while
  // recipe_job builds its ticket from this clean one.
  settings.enterprise_name = "Panp\u00fa" "ader\u00eda";

  HeadlessChild child(app.root().string(), {{"BELMO_PRINT_SPOOL_DIR", spool.string()}});
  const std::string before = print::local_date_time_text();
  child.send({{"id", 1},
              {"cmd", "print_recipe"},
              {"args", {{"data", "## Mesa 4" + pulse + "\r\n**Nota" + cut + " sin\x00 sal**\nfin"s}}}});
  EXPECT_EQ(child.answer_to(1), (json{{"id", 1}, {"ok", nullptr}})) << child.console();
  const std::string after = print::local_date_time_text();
  const std::string printed = job(1);
  // The carriage return goes as well, the line break stays, and the cut leaves its V. The ## and
  // ** marks stay in the text.
  const std::string clean = "## Mesa 4p\u00fa\n**NotaV sin sal**\nfin";
  EXPECT_TRUE(printed == recipe_job(clean, before) || printed == recipe_job(clean, after)) << printed;
  EXPECT_EQ(printed.find("\x1Bp"), std::string::npos);
  // find gives the first match, so a match at the last three bytes means there is no earlier one.
  EXPECT_EQ(printed.find("\x1DV"), printed.size() - 3) << "the ticket's own cut only";

  child.send({{"id", 2}, {"cmd", "open_cash_drawer"}});
  EXPECT_EQ(child.answer_to(2), (json{{"id", 2}, {"ok", true}})) << child.console();
  EXPECT_EQ(job(2), "\x1B\x70\x00\x19\xFA"s);
}

// Every job of a burst keeps its own file: two tills on one spool folder,
// each sent 32 tickets at once, give 64 files, each exactly one ticket's
// bytes, and no half-written file is left.
TEST_F(PrintHeadlessTest, ConcurrentRecipesOfTwoTillsEachKeepTheirOwnJobFile) {
  constexpr int kJobs = 32;
  support::TempAppDir other{support::TempAppDir::Options{}};
  fs::create_directories(other.app_dir());
  // The same config gives both tills the same printer folder and ticket header, so one recipe_job
  // fits the jobs of both.
  fs::copy_file(app.app_dir() / "config.toml", other.app_dir() / "config.toml");
  HeadlessChild first(app.root().string(), {{"BELMO_PRINT_SPOOL_DIR", spool.string()}});
  HeadlessChild second(other.root().string(), {{"BELMO_PRINT_SPOOL_DIR", spool.string()}});
  const auto text = [](int till, int i) { return "Receta " + std::to_string(till) + "-" + std::to_string(i); };
  const std::string before = print::local_date_time_text();
  // No answer is awaited here, so the requests of both tills can overlap. The ids may repeat, as
  // each child answers on its own.
  for (int i = 1; i <= kJobs; ++i) {
    first.send({{"id", i}, {"cmd", "print_recipe"}, {"args", {{"data", text(1, i)}}}});
    second.send({{"id", i}, {"cmd", "print_recipe"}, {"args", {{"data", text(2, i)}}}});
  }
  for (int i = 1; i <= kJobs; ++i) {
    EXPECT_EQ(first.answer_to(i), (json{{"id", i}, {"ok", nullptr}})) << first.console();
    EXPECT_EQ(second.answer_to(i), (json{{"id", i}, {"ok", nullptr}})) << second.console();
  }
  const std::string after = print::local_date_time_text();

  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(spool / settings.printer_name)) {
    files.insert(entry.path().filename().string());
  }
  // The names must be job-1.prn to job-64.prn with no gap and nothing beside them, so a leftover
  // temporary file fails too.
  std::set<std::string> expected_files;
  for (int n = 1; n <= 2 * kJobs; ++n) expected_files.insert("job-" + std::to_string(n) + ".prn");
  EXPECT_EQ(files, expected_files);

  std::set<std::string> expected;
  std::set<std::string> printed;
  for (int till = 1; till <= 2; ++till) {
    for (int i = 1; i <= kJobs; ++i) {
      expected.insert(text(till, i));
      for (int n = 1; n <= 2 * kJobs; ++n) {
        const std::string bytes = job(n);
        // Whole streams are compared, so a cut or mixed file matches no text. The 64 texts differ,
        // so a file can match just one, and finding all 64 in 64 files means each file holds one
        // ticket.
        if (bytes == recipe_job(text(till, i), before) || bytes == recipe_job(text(till, i), after)) {
          printed.insert(text(till, i));
        }
      }
    }
  }
  EXPECT_EQ(printed, expected);
}

}  // namespace
}  // namespace belmo::app::test
