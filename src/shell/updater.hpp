// The self-updater: the update feed of the backend, the minisign signature
// check (Ed25519, plain and pre-hashed "ED" form) against the configured
// public key, and the install of the package: the executable together with
// its window module, so that the restarted till opens its window.
//
// A package is an uncompressed POSIX tar (ustar) archive of exactly two
// regular files, "belmo" (the executable) and "belmo-window.so" (its window
// module), each an ELF file for this machine, as scripts/sign-update writes
// it under the name package_file_name(version, target, arch). Its signature's
// trusted comment names the version, the file, the system and the
// architecture ("version:<v> file:<name> target:<system> arch:<arch>"):
// nothing is installed unless the signature verifies, vouches for a version
// newer than the running one, and names this system, this architecture and
// the package file of that version. The download is streamed to a file with
// a size limit and the whole package is checked before anything is written
// beside the executable; the install then follows shell/install_layout.hpp,
// and switches in only a pair whose executable, started in its stage
// folder, loads the module beside it and reports that version.
//
// An Updater may be used from any thread; its calls block (network, disk),
// so the shell runs them on the task pool, never on the GTK main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::shell {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Reads a public key given as the Base64 text of the two-line key file (the
// build setting), as the key file's text itself, or as its bare key line.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Checks `data` against a signature file's text (or its Base64 text): key id,
// the signature of the content (pre-hashed with BLAKE2b-512 for "ED") and the
// global signature over the trusted comment. Gives the trusted comment.
std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                                        std::string_view signature);

// The same for the file at `file`, read a piece at a time for "ED"; a file
// longer than `max_bytes` is refused unread.
std::expected<std::string, std::string> verify_minisign_file(const MinisignPublicKey& key,
                                                             const std::filesystem::path& file,
                                                             std::string_view signature, std::uint64_t max_bytes);

// The version a release's signature vouches for: the one word
// "version:<x.y.z>" of its trusted comment (scripts/sign-update writes it).
// An error when there is none, more than one, or it is no version.
std::expected<std::string, std::string> vouched_version(std::string_view trusted_comment);

struct FetchReply {
  long status = 0;
  std::string body;
};
// A GET of `url`; an error text when no reply came.
using Fetch = std::function<std::expected<FetchReply, std::string>(const std::string& url)>;

// A GET of `url` whose body goes to the open descriptor `fd`, at most
// `max_bytes` of it; the reply's status, or an error text when no reply came
// or the body was too long.
using FetchFile = std::function<std::expected<long, std::string>(const std::string& url, int fd,
                                                                 std::uint64_t max_bytes)>;

// The default fetch, a download of the http layer with bounded timeouts: https only
// (plain http only to this machine), redirects only to https, three at most.
Fetch curl_fetch();
// The same rules for the package, streamed to the file.
FetchFile curl_fetch_file();

// The feed URL: `api_base` (ending in "/") + the endpoint template filled
// with the target, the architecture and the current version.
std::string update_endpoint(std::string_view api_base, std::string_view target, std::string_view arch,
                            std::string_view current_version);

// "linux" and the processor architecture ("x86_64", "aarch64", ...).
std::string_view update_target();
std::string_view update_arch();

// The names of a package's two files.
inline constexpr std::string_view kPackageExecutable = "belmo";
inline constexpr std::string_view kPackageWindowModule = "belmo-window.so";
// The file name of a release's package: "belmo-<version>-<target>-<arch>.tar".
std::string package_file_name(std::string_view version, std::string_view target, std::string_view arch);

// Starts the executable of a staged pair as a check: it loads the window
// module beside it as the till's start does (`belmo --check-window-module`)
// and reports its version. The version, or an error text naming the cause.
using PairCheck = std::function<std::expected<std::string, std::string>(const std::filesystem::path& executable)>;
PairCheck run_staged_pair();

// The largest package downloaded or installed.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{256} << 20;

// An update offered by the feed: {"version", "url", "signature", "notes"?,
// "pub_date"?}; "signature" is the signature file's text or its Base64.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
  std::string pub_date;
};

struct UpdaterConfig {
  std::string api_base;            // the backend API base URL, ending in "api/"
  std::string public_key;          // the Base64 text of the key file
  std::string current_version;     // "0.8.11"
  std::filesystem::path executable;  // the running executable (or its launcher)
  Fetch fetch;                     // the feed; curl_fetch() when empty
  FetchFile fetch_file;            // the package; curl_fetch_file() when empty
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // Called after each step of an install, by name ("staged", "unpacked",
  // "kept", "switched"): the tests end the process there.
  std::function<void(std::string_view step)> on_install_step;
  // The versions that did not start on this till (shell/install_layout.hpp),
  // neither offered nor installed again; none are when empty.
  std::filesystem::path refused_updates;
  // The check of the staged pair before the switch; run_staged_pair() when
  // empty.
  PairCheck check_pair;
};

// A downloaded package: a file in the versions folder beside the launcher,
// removed when this goes.
class DownloadedPackage {
 public:
  explicit DownloadedPackage(std::filesystem::path file) : file_(std::move(file)) {}
  DownloadedPackage(DownloadedPackage&& other) noexcept : file_(std::exchange(other.file_, {})) {}
  DownloadedPackage& operator=(DownloadedPackage&& other) noexcept;
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  ~DownloadedPackage();
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The build's settings for the running executable: its public key, the API
// base the API client uses (config/api_base_url.hpp) and the list of
// refused updates in the application folder.
UpdaterConfig default_updater_config();

class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  // Asks the feed; nothing when it offers no newer version (204, a version
  // not above the current one, or one on the list of refused updates).
  std::expected<std::optional<UpdateOffer>, std::string> check() const;

  // Downloads the package to a file (at most max_package_bytes) and checks
  // it whole: the file only when its signature verifies, vouches for the
  // offered version, newer than the running one, names this system,
  // architecture and package file, and the package holds this machine's
  // executable and module. Nothing is fetched without a valid public key.
  std::expected<DownloadedPackage, std::string> download(const UpdateOffer& offer) const;

  // Checks the package file as `download` does and, only then, installs its
  // pair beside the executable (shell/install_layout.hpp): unpacked into a
  // stage folder, started once there (check_pair) and refused unless it
  // loads its module and reports the signed version, then switched in; the
  // restart of the launcher then runs the new pair.
  std::expected<void, std::string> install_file(const std::filesystem::path& package,
                                                std::string_view signature) const;
  // The same for a download, whose file goes whatever the outcome: a
  // refused install leaves nothing of the package behind.
  std::expected<void, std::string> install(DownloadedPackage package, std::string_view signature) const {
    return install_file(package.path(), signature);
  }

  const UpdaterConfig& config() const { return config_; }

 private:
  // The vouched version of a verified trusted comment, when newer than the
  // running one.
  std::expected<std::string, std::string> installable_version(std::string_view trusted_comment) const;
  struct CheckedPackage;
  std::expected<CheckedPackage, std::string> check_package(const std::filesystem::path& file,
                                                           std::string_view signature,
                                                           const std::string* offered_version) const;

  UpdaterConfig config_;
};

}  // namespace belmo::shell
