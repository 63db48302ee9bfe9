// docs/commands.md lists every command of the catalogue, in its area, with
// how it runs: a command added, renamed, moved or run another way without its
// line changing fails here.
#include "commands/catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <tuple>

namespace belmo::commands {
namespace {

// Reads the commands page into a map from command name to area and mode, then crosses off each
// catalogue entry against it, so whatever remains in the map is unknown to the catalogue.
// Mismatches collect in one text instead of stopping at the first, so a single run reports them
// together. The mode is compared in the page's own wording, and a value outside the four modes
// becomes "?".
std::string mode_name(CommandMode mode) {
  switch (mode) {
    case CommandMode::Task: return "task";
    case CommandMode::ShortTask: return "short task";
    case CommandMode::LongWait: return "long wait";
    case CommandMode::Synchronous: return "synchronous";
  }
  return "?";
}

// One row of the page: `| `name` | what | runs as | ...`, under `## <area>`.
using Rows = std::map<std::string, std::tuple<std::string, std::string>>;

// Cells count from 0, after the first pipe. For "| `a` | what | task |", index 2 steps past three
// pipes and gives "task" without its spaces; a blank cell gives an empty text.
std::string cell(const std::string& line, int index) {
  std::size_t at = 0;
  for (int i = 0; i <= index; ++i) at = line.find('|', at) + 1;
  auto end = line.find('|', at);
  auto text = line.substr(at, end - at);
  auto first = text.find_first_not_of(' ');
  auto last = text.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// A row belongs to the latest "## " heading above it. Table headers and separator lines do not
// start with a pipe, a space and a backtick, so they are passed over.
Rows read_page(std::istream& in, std::string& fault) {
  Rows rows;
  std::string area;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      area = line.substr(3);
    } else if (line.starts_with("| `")) {
      auto name = cell(line, 0);
      // Drops the backtick at each end.
      name = name.substr(1, name.size() - 2);
      // emplace keeps the first row when a name comes again, and its false result reports the
      // repeat.
      if (!rows.emplace(name, std::tuple(area, cell(line, 2))).second) fault += "twice: " + name + "\n";
    }
  }
  return rows;
}

TEST(CommandsPage, ListsEveryCommandOfTheCatalogueInItsAreaAndMode) {
  std::ifstream file(BELMO_SOURCE_DIR "/docs/commands.md");
  ASSERT_TRUE(file) << "docs/commands.md is missing";
  std::string fault;
  auto rows = read_page(file, fault);
  for (const auto& entry : command_catalogue()) {
    auto row = rows.find(std::string(entry.name));
    if (row == rows.end()) {
      fault += "not listed: " + std::string(entry.name) + "\n";
      continue;
    }
    auto [area, mode] = row->second;
    if (area != entry.area) fault += std::string(entry.name) + " is under " + area + "\n";
    if (mode != mode_name(entry.mode)) fault += std::string(entry.name) + " runs as " + mode + "\n";
    // Erasing the matched row leaves the strays for the loop below. It also means a name held
    // twice by the catalogue is reported as not listed the second time.
    rows.erase(row);
  }
  for (const auto& [name, _] : rows) fault += "not in the catalogue: " + name + "\n";
  EXPECT_EQ(fault, "");
}

}  // namespace
}  // namespace belmo::commands
