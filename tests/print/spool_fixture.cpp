/*
 * Gives a test a temporary spool folder of its own and points the printing code to it through
 * BELMO_PRINT_SPOOL_DIR. Tests add printers as subfolders, plant files that steer the spooler, and
 * read the job files back as raw bytes or hex. The poll pause is replaced by a hook that counts
 * instead of sleeping. The variable, the hook and the counter belong to the whole process, so two
 * SpoolFolder objects must not be alive at once.
 */
#include "spool_fixture.hpp"

#include "print/printer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace belmo::print::test {

namespace fs = std::filesystem;

namespace {

// Atomic because jobs printed from several threads run the hook at the same time.
std::atomic<int> pause_count{0};

std::int64_t job_number(const fs::path& file) {
  const std::string name = file.filename().string();
  // Drops "job-" and ".prn", 8 characters in all: "job-12.prn" has 10, which leaves "12". Other
  // names may throw, so jobs() filters first.
  return std::stoll(name.substr(4, name.size() - 8));
}

}  // namespace

SpoolFolder::SpoolFolder() {
  std::string pattern = (fs::temp_directory_path() / "belmo-spool-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs a buffer it can change.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  if (const char* old = std::getenv("BELMO_PRINT_SPOOL_DIR")) previous_ = old;
  setenv("BELMO_PRINT_SPOOL_DIR", root_.c_str(), 1);
  pause_count = 0;
  set_poll_pause([](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause, std::chrono::milliseconds(200));
    ++pause_count;
  });
}

SpoolFolder::~SpoolFolder() {
  set_poll_pause({});
  if (previous_) {
    setenv("BELMO_PRINT_SPOOL_DIR", previous_->c_str(), 1);
  } else {
    unsetenv("BELMO_PRINT_SPOOL_DIR");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path SpoolFolder::add_printer(const std::string& name, const std::string& printer_json) {
  const fs::path folder = root_ / name;
  fs::create_directories(folder);
  if (!printer_json.empty()) write(name, "printer.json", printer_json);
  return folder;
}

void SpoolFolder::write(const std::string& printer, const std::string& file, const std::string& text) {
  std::ofstream(root_ / printer / file, std::ios::binary) << text;
}

std::vector<fs::path> SpoolFolder::jobs(const std::string& printer) const {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(root_ / printer)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("job-") && name.ends_with(".prn")) files.push_back(entry.path());
  }
  // Sorted by number, since by name job-10 would come before job-2.
  std::ranges::sort(files, {}, job_number);
  return files;
}

std::optional<std::string> SpoolFolder::only_job(const std::string& printer) const {
  const auto files = jobs(printer);
  if (files.size() != 1) return std::nullopt;
  return read_file(files.front());
}

bool SpoolFolder::has_unfinished_job(const std::string& printer) const {
  for (const auto& entry : fs::directory_iterator(root_ / printer)) {
    if (entry.path().filename().string().ends_with(".part")) return true;
  }
  return false;
}

int SpoolFolder::pauses() const { return pause_count; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::string hex(const std::string& data) {
  std::string out;
  // As unsigned char, bytes from 80 up stay positive and print as two digits.
  for (unsigned char c : data) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", c);
  }
  return out;
}

std::string bytes(const std::string& hex_text) {
  std::string out;
  std::istringstream in(hex_text);
  for (std::string pair; in >> pair;) out += static_cast<char>(std::stoi(pair, nullptr, 16));
  return out;
}

}  // namespace belmo::print::test
