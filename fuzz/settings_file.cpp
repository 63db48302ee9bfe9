// Fuzz target: the settings file reader, config.toml.
//
// The input is the file's text. It goes through the pure reader and, when
// read, through both writers; then it is put in place as config.toml of a
// scratch application folder (on /dev/shm when there is one, so the store's
// flushes cost nothing) and loaded by the store as at start-up, repairs and
// saves included.
// Properties: a record the reader accepts from UTF-8 text can be written,
// and its written text reads back to the same record; whatever the file
// held, after the load the file on disk reads back to the store's record, so
// a later start finds what this one kept.
#include "fuzz_check.hpp"

#include "config/config_json.hpp"
#include "config/config_toml.hpp"
#include "config/store.hpp"
#include "shell/globals.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

using namespace belmo;

class SilentShell final : public shell::Shell {
 public:
  std::expected<void, std::string> emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
};

const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/belmo-fuzz-settings-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::path made(pattern);
    util::log::set_sink([](util::log::Stream, std::string_view) {});
    shell::init_globals(made, std::make_shared<SilentShell>());
    // The folder goes when the process ends normally.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*shell::try_app_dir(), ignored);
    });
    return made;
  }();
  return folder;
}

std::string file_text(const std::filesystem::path& path) {
  // Copied whole through the stream buffer: g++ 12 takes the iterator-pair
  // form for a null read pointer (-Wnull-dereference).
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = util::is_valid_utf8(text);

  auto read = config::config_from_toml(text);
  if (read && utf8) {
    (void)config::config_to_json(*read);
    auto written = config::config_to_toml(*read);
    BELMO_FUZZ_CHECK(written.has_value());
    auto again = config::config_from_toml(*written);
    BELMO_FUZZ_CHECK(again.has_value());
    BELMO_FUZZ_CHECK(*again == *read);
  }

  const std::filesystem::path& folder = scratch_folder();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove_all(entry.path(), ec);
  const auto path = folder / "config.toml";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  config::testing::reset_config();
  config::load_config();
  const config::Config loaded = config::config_snapshot();
  BELMO_FUZZ_CHECK(loaded.device_id.has_value() && !loaded.device_id->empty());
  auto on_disk = config::config_from_toml(file_text(path));
  BELMO_FUZZ_CHECK(on_disk.has_value());
  BELMO_FUZZ_CHECK(*on_disk == loaded);
  return 0;
}
