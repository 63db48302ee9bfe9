// The finished job files of a spool-folder printer ("job-<n>.prn" in the
// printer's folder), in job-number order, and their bytes. A job still being
// written (".part") is not a finished job.
//
// Reads the folder as it is; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace belmo::support {

inline std::vector<std::filesystem::path> spool_job_files(const std::filesystem::path& printer_folder) {
  std::vector<std::pair<std::int64_t, std::filesystem::path>> numbered;
  for (const auto& entry : std::filesystem::directory_iterator(printer_folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 8 && name.starts_with("job-") && name.ends_with(".prn")) {
      numbered.emplace_back(std::stoll(name.substr(4, name.size() - 8)), entry.path());
    }
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::filesystem::path> files;
  for (auto& [n, path] : numbered) files.push_back(std::move(path));
  return files;
}

inline std::vector<std::string> spool_job_contents(const std::filesystem::path& printer_folder) {
  std::vector<std::string> contents;
  for (const auto& path : spool_job_files(printer_folder)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    contents.push_back(std::move(bytes).str());
  }
  return contents;
}

}  // namespace belmo::support
