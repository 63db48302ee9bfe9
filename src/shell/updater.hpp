// The self-updater: the update feed of the backend, the minisign signature
// check (Ed25519, plain and pre-hashed "ED" form) against the configured
// public key, and the install that replaces the executable. Nothing is
// installed unless its signature verifies.
//
// An Updater may be used from any thread; its calls block (network, disk),
// so the shell runs them on the task pool, never on the GTK main thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The default fetch, a download of the http layer with bounded timeouts: https only
// (plain http only to this machine), redirects only to https, three at most.
Fetch curl_fetch();

// The feed URL: `api_base` (ending in "/") + the endpoint template filled
// with the target, the architecture and the current version.
std::string update_endpoint(std::string_view api_base, std::string_view target, std::string_view arch,
                            std::string_view current_version);

// "linux" and the processor architecture ("x86_64", "aarch64", ...).
std::string_view update_target();
std::string_view update_arch();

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
  std::filesystem::path executable;  // the file an install replaces
  Fetch fetch;                     // curl_fetch() when empty
};

// The build's settings (public key and API base) for the running executable.
UpdaterConfig default_updater_config();

class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  // Asks the feed; nothing when it offers no newer version (204, or a
  // version not above the current one).
  std::expected<std::optional<UpdateOffer>, std::string> check() const;

  // Downloads the package and verifies its signature; the bytes only when it
  // verifies and vouches for the offered version, newer than the running
  // one. Nothing is fetched without a valid public key.
  std::expected<std::string, std::string> download(const UpdateOffer& offer) const;

  // Verifies `package` against `signature` and, only then and when the
  // signature vouches for a version newer than the running one, replaces
  // the executable with it (a new file beside it, renamed over it).
  std::expected<void, std::string> install(std::string_view package, std::string_view signature) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  // The vouched version of a verified trusted comment, when newer than the
  // running one.
  std::expected<std::string, std::string> installable_version(std::string_view trusted_comment) const;

  UpdaterConfig config_;
};

// Starts the executable anew in place of this process, with `args`
// (argv[1..]). Returns only on failure.
std::string restart_executable(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace belmo::shell
