#include "print/directory_spooler.hpp"

#include "json/bounded.hpp"
#include "print/utf8.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace belmo::print {

namespace fs = std::filesystem;

namespace {

// The code of a step that the folder's `fail` file names.
constexpr SpoolerCode kToldToFail = 1;

struct Folder {
  std::string name;
  fs::path path;
};

std::vector<Folder> printer_folders(const fs::path& root) {
  std::vector<Folder> folders;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return folders;
  for (const fs::directory_entry& entry : it) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    folders.push_back({util::lossy_utf8(entry.path().filename().string()), entry.path()});
  }
  std::ranges::stable_sort(folders, {}, &Folder::name);
  return folders;
}

std::optional<fs::path> folder_of(const fs::path& root, std::string_view printer) {
  for (Folder& f : printer_folders(root)) {
    if (f.name == printer) return std::move(f.path);
  }
  return std::nullopt;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

bool told_to_fail(const fs::path& folder, std::string_view step) {
  const auto text = read_file(folder / "fail");
  if (!text) return false;
  std::istringstream words(*text);
  for (std::string word; words >> word;) {
    if (word == step) return true;
  }
  return false;
}

std::string text_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> texts_field(const nlohmann::json& object, const char* key) {
  std::vector<std::string> texts;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return texts;
  for (const auto& v : *it) {
    if (v.is_string()) texts.push_back(v.get<std::string>());
  }
  return texts;
}

// The number of a job file name ("job-12.prn" or "job-12.prn.part").
std::optional<std::int64_t> job_number(std::string_view file) {
  if (!file.starts_with("job-")) return std::nullopt;
  file.remove_prefix(4);
  if (file.ends_with(".part")) file.remove_suffix(5);
  if (!file.ends_with(".prn")) return std::nullopt;
  file.remove_suffix(4);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(file.data(), file.data() + file.size(), n);
  if (ec != std::errc() || end != file.data() + file.size() || n < 1) return std::nullopt;
  return n;
}

std::int64_t next_job_number(const fs::path& folder) {
  std::int64_t last = 0;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    if (auto n = job_number(entry.path().filename().string())) last = std::max(last, *n);
  }
  return last + 1;
}

fs::path job_file(const fs::path& folder, std::int64_t n) { return folder / ("job-" + std::to_string(n) + ".prn"); }

// Gives the finished file `from` the name `to` unless a file of that name
// exists; 0 or the errno. The rename is atomic and never replaces; where the
// file system cannot rename that way, a hard link does the same.
int publish(const std::string& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Whether a finished job of this name exists: 0 when it does not, EEXIST
// when it does, or the errno of a folder that cannot be asked.
int finished_job_state(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0) return EEXIST;
  return errno == ENOENT ? 0 : errno;
}

class DirectoryJob final : public SpoolerJob {
 public:
  DirectoryJob(fs::path folder, std::int64_t id, int fd)
      : folder_(std::move(folder)), part_(job_file(folder_, id).string() + ".part"), id_(id), fd_(fd) {}
  ~DirectoryJob() override { (void)close(); }

  std::int64_t id() const override { return id_; }

  std::expected<void, SpoolerCode> start_document() override {
    if (told_to_fail(folder_, "start-document")) return std::unexpected(kToldToFail);
    started_ = true;
    return {};
  }

  std::expected<std::size_t, SpoolerCode> write(std::span<const std::uint8_t> bytes) override {
    if (fd_ < 0) return std::unexpected(SpoolerCode{EBADF});
    if (told_to_fail(folder_, "write")) return std::unexpected(kToldToFail);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SpoolerCode{errno});
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  std::expected<void, SpoolerCode> finish_document() override {
    // A document that never started has nothing to finish: the job is dropped.
    if (fd_ < 0 || finished_ || !started_) return std::unexpected(SpoolerCode{EBADF});
    if (told_to_fail(folder_, "finish-document")) return std::unexpected(kToldToFail);
    if (::close(fd_) != 0) {
      fd_ = -1;
      return std::unexpected(SpoolerCode{errno});
    }
    fd_ = -1;
    // The job's number is held by its .part file; a finished job of the same
    // number can only come from a writer that does not hold numbers this way
    // (the folder may be shared), and it is never replaced: this job then
    // takes the next free number.
    for (;;) {
      const int published = publish(part_, job_file(folder_, id_));
      if (published == 0) break;
      if (published != EEXIST) return std::unexpected(SpoolerCode{published});
      id_ = std::max(id_ + 1, next_job_number(folder_));
    }
    finished_ = true;
    return {};
  }

  // A document that was not finished is dropped, as a spooler drops it.
  std::expected<void, SpoolerCode> close() override {
    if (closed_) return {};
    closed_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!finished_) {
      std::error_code ec;
      fs::remove(part_, ec);
    }
    return {};
  }

 private:
  fs::path folder_;
  // The file being written, named by the number the job was created with.
  std::string part_;
  std::int64_t id_;
  int fd_;
  bool started_ = false;
  bool finished_ = false;
  bool closed_ = false;
};

class DirectoryQuery final : public SpoolerQuery {
 public:
  explicit DirectoryQuery(fs::path folder) : folder_(std::move(folder)) {}

  std::expected<JobSnapshot, SpoolerCode> job(std::int64_t) override {
    ++polls_;
    const auto text = read_file(folder_ / "states.json");
    if (!text) return JobSnapshot{};
    const nlohmann::json states = json::parse_bounded(*text);
    if (!states.is_array()) return std::unexpected(SpoolerCode{EINVAL});
    if (states.empty()) return JobSnapshot{};
    const auto index = std::min<std::size_t>(static_cast<std::size_t>(polls_), states.size()) - 1;
    const nlohmann::json& entry = states[index];
    if (!entry.is_object()) return std::unexpected(SpoolerCode{EINVAL});
    JobSnapshot snapshot;
    if (const auto state = entry.find("jobState"); state != entry.end()) {
      if (state->is_string() && state->get<std::string>() == "gone") {
        snapshot.gone = true;
      } else if (state->is_number_integer() && state->get<std::int64_t>() >= 3 && state->get<std::int64_t>() <= 9) {
        snapshot.job_state = state->get<int>();
      } else {
        return std::unexpected(SpoolerCode{EINVAL});
      }
    }
    snapshot.job_reasons = texts_field(entry, "jobReasons");
    snapshot.printer_reasons = texts_field(entry, "printerReasons");
    snapshot.message = text_field(entry, "message");
    return snapshot;
  }

 private:
  fs::path folder_;
  int polls_ = 0;
};

}  // namespace

DirectorySpooler::DirectorySpooler(fs::path root) : root_(std::move(root)) {}

std::vector<SpoolerPrinter> DirectorySpooler::list_printers() {
  std::vector<SpoolerPrinter> printers;
  for (Folder& f : printer_folders(root_)) {
    SpoolerPrinter p;
    p.name = std::move(f.name);
    if (const auto text = read_file(f.path / "printer.json")) {
      const nlohmann::json info = json::parse_bounded(*text);
      if (info.is_object()) {
        p.driver = text_field(info, "driver");
        p.location = text_field(info, "location");
        p.shared = bool_field(info, "shared");
        p.is_default = bool_field(info, "default");
      }
    }
    printers.push_back(std::move(p));
  }
  return printers;
}

std::expected<std::unique_ptr<SpoolerJob>, SpoolerCode> DirectorySpooler::create_job(std::string_view printer) {
  const auto folder = folder_of(root_, printer);
  if (!folder) return std::unexpected(SpoolerCode{ENOENT});
  if (told_to_fail(*folder, "create-job")) return std::unexpected(kToldToFail);
  // A number is held by creating its .part file exclusively. That file goes
  // away when its job is finished, so the finished name is checked only
  // once the number is held: a job that finished under it before then shows
  // as job-<n>.prn, and one that holds it still makes the creation fail.
  for (std::int64_t n = next_job_number(*folder);; ++n) {
    const std::string part = job_file(*folder, n).string() + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(SpoolerCode{errno});
    }
    const int finished = finished_job_state(job_file(*folder, n));
    if (finished == 0) return std::make_unique<DirectoryJob>(*folder, n, fd);
    ::close(fd);
    ::unlink(part.c_str());
    if (finished != EEXIST) return std::unexpected(SpoolerCode{finished});
  }
}

std::expected<std::unique_ptr<SpoolerQuery>, SpoolerCode> DirectorySpooler::open_query(std::string_view printer) {
  const auto folder = folder_of(root_, printer);
  if (!folder) return std::unexpected(SpoolerCode{ENOENT});
  if (told_to_fail(*folder, "query")) return std::unexpected(kToldToFail);
  return std::make_unique<DirectoryQuery>(*folder);
}

}  // namespace belmo::print
