// The printer commands end to end: `belmo --headless` on a spool folder.
#include "headless_child.hpp"

#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace belmo::app::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// config.toml with every required key, the main printer set to `printer`.
void write_config(const support::TempAppDir& app, const std::string& printer) {
  // The name goes into the TOML text as it is, so it must hold no quote or backslash. The folder
  // is made first because ofstream creates none.
  fs::create_directories(app.app_dir());
  std::ofstream(app.app_dir() / "config.toml")
      << "enterprise_name = \"\"\nenterprise_address = \"\"\nenterprise_phone = \"\"\nenterprise_nit = \"\"\n"
      << "printer_name = \"" << printer << "\"\nkitchen_printer_name = \"\"\npin = \"\"\norder_product = \"\"\n";
}

// Reads the raw bytes of a file; a missing one gives an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// With the spool folder there but no printer folder in it, the list is an empty array, not an
// error. The drawer command fails with the configured name, Caja, so the answer tells which
// printer is missing.
TEST(PrinterHeadlessTest, AnEmptySpoolFolderListsNoPrintersAndTheDrawerNamesTheMissingPrinter) {
  support::TempAppDir app(support::TempAppDir::Options{});
  write_config(app, "Caja");
  const fs::path spool = app.root() / "spool";
  fs::create_directories(spool);

  HeadlessChild child(app.root().string(), {{"BELMO_PRINT_SPOOL_DIR", spool.string()}});
  child.send({{"id", 1}, {"cmd", "get_printers"}});
  EXPECT_EQ(child.answer_to(1), (json{{"id", 1}, {"ok", json::array()}}));
  child.send({{"id", 2}, {"cmd", "open_cash_drawer"}});
  EXPECT_EQ(child.answer_to(2), (json{{"id", 2}, {"error", {{"PrinterNotFound", "Caja"}}}})) << child.console();
}

TEST(PrinterHeadlessTest, TheDrawerOpensOnTheMainPrinter) {
  support::TempAppDir app(support::TempAppDir::Options{});
  write_config(app, "Caja");
  const fs::path spool = app.root() / "spool";
  // Two printer folders, so that the drawer job has a wrong one to go to.
  fs::create_directories(spool / "Caja");
  fs::create_directories(spool / "Cocina");

  HeadlessChild child(app.root().string(), {{"BELMO_PRINT_SPOOL_DIR", spool.string()}});
  child.send({{"id", 1}, {"cmd", "get_printers"}});
  EXPECT_EQ(child.answer_to(1), (json{{"id", 1}, {"ok", {"Caja", "Cocina"}}}));
  child.send({{"id", 2}, {"cmd", "open_cash_drawer"}});
  EXPECT_EQ(child.answer_to(2), (json{{"id", 2}, {"ok", true}})) << child.console();
  // The length 5 is needed as the third byte is NUL and would end the literal: without it only two
  // bytes would be compared.
  EXPECT_EQ(read_all(spool / "Caja" / "job-1.prn"), std::string("\x1B\x70\x00\x19\xFA", 5));
  EXPECT_FALSE(fs::exists(spool / "Cocina" / "job-1.prn"));
}

}  // namespace
}  // namespace belmo::app::test
