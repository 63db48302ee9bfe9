#include "shell/updater.hpp"

#include "http/api_client.hpp"
#include "shell/app_identity.hpp"
#include "util/base64.hpp"
#include "util/url.hpp"
#include "util/try.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>
#include <optional>
#include <fstream>

#ifndef BELMO_UPDATER_PUBKEY
#define BELMO_UPDATER_PUBKEY ""
#endif
#ifndef BELMO_UPDATER_API_BASE
#define BELMO_UPDATER_API_BASE ""
#endif

namespace belmo::shell {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;  // 64
// The word of the trusted comment that names the signed version.
constexpr std::string_view kVersionMark = "version:";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A signature given as Base64 of the file is decoded; the file text as is.
std::string signature_file_text(std::string_view signature) {
  if (signature.starts_with("untrusted comment:")) return std::string(signature);
  std::string compact;
  for (char c : signature) {
    if (c != '\n' && c != '\r' && c != ' ') compact += c;
  }
  if (auto decoded = util::base64_decode(compact)) return *decoded;
  return std::string(signature);
}

// Every descriptor from 3 up closes at the next exec; where the kernel has
// no close_range, each open one is marked by itself.
void mark_descriptors_close_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd < 3) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

bool version_is_newer(std::string_view offered, std::string_view current) {
  const auto a = parse_semantic_version(offered);
  const auto b = parse_semantic_version(current);
  return a && b && *a > *b;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  std::string file(text);
  if (file.find('\n') == std::string::npos && file.size() > 60) {
    // The Base64 text of the whole two-line file.
    if (auto decoded = util::base64_decode(file); decoded && decoded->find('\n') != std::string::npos) {
      file = *decoded;
    }
  }
  const auto lines = lines_of(file);
  if (lines.empty()) return std::unexpected("la clave pública del actualizador está vacía");
  const auto decoded = util::base64_decode(lines.back());
  if (!decoded || decoded->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || decoded->compare(0, 2, "Ed") != 0) {
    return std::unexpected("la clave pública del actualizador no es válida");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), decoded->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), decoded->data() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES);
  return key;
}

std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                                        std::string_view signature) {
  if (!ensure_sodium()) return std::unexpected("libsodium no se pudo iniciar");
  const std::string file = signature_file_text(signature);
  const auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected("la firma de la actualización no tiene el formato esperado");
  }
  const auto sig = util::base64_decode(lines[1]);
  if (!sig || sig->size() != 2 + kKeyIdBytes + kSignatureBytes) {
    return std::unexpected("la firma de la actualización no es válida");
  }
  const std::string_view algorithm(sig->data(), 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected("algoritmo de firma desconocido");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), kKeyIdBytes) != 0) {
    return std::unexpected("la firma de la actualización es de otra clave");
  }
  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 2 + kKeyIdBytes);

  std::string message(data);
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  if (crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.key.data()) != 0) {
    return std::unexpected("la firma de la actualización no coincide con el paquete");
  }

  const std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  const auto global = util::base64_decode(lines[3]);
  if (!global || global->size() != kSignatureBytes) return std::unexpected("la firma global no es válida");
  std::string signed_part(reinterpret_cast<const char*>(signature_bytes), kSignatureBytes);
  signed_part.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("la firma global no coincide con el comentario de confianza");
  }
  return std::string(trusted);
}

std::expected<std::string, std::string> vouched_version(std::string_view trusted_comment) {
  std::optional<std::string> found;
  std::size_t i = 0;
  while (i < trusted_comment.size()) {
    while (i < trusted_comment.size() && (trusted_comment[i] == ' ' || trusted_comment[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < trusted_comment.size() && trusted_comment[end] != ' ' && trusted_comment[end] != '\t') ++end;
    const std::string_view word = trusted_comment.substr(i, end - i);
    if (word.starts_with(kVersionMark)) {
      std::string version(word.substr(kVersionMark.size()));
      if (found || !parse_semantic_version(version)) {
        return std::unexpected("la firma de la actualización no dice una sola versión válida");
      }
      found = std::move(version);
    }
    i = end;
  }
  if (!found) return std::unexpected("la firma de la actualización no dice de qué versión es");
  return *found;
}

Fetch curl_fetch() {
  return [](const std::string& url) -> std::expected<FetchReply, std::string> {
    if (!util::check_secure_origin(url)) {
      return std::unexpected(
          std::string("la dirección de la actualización debe ser https, o http hacia este equipo; no se descargó"));
    }
    // https only (plain http to this machine, for a local backend), and a
    // redirect only to https, a few at most.
    auto reply = TRY(http::download({url, 3, std::chrono::seconds(15), std::chrono::seconds(600)}));
    return FetchReply{reply.status, std::move(reply.body)};
  };
}

std::string update_endpoint(std::string_view api_base, std::string_view target, std::string_view arch,
                            std::string_view current_version) {
  std::string url(api_base);
  if (!url.empty() && url.back() != '/') url += '/';
  std::string path(kUpdateEndpointTemplate);
  auto fill = [&](std::string_view name, std::string_view value) {
    const auto at = path.find(name);
    if (at != std::string::npos) path.replace(at, name.size(), value);
  };
  fill("{{target}}", target);
  fill("{{arch}}", arch);
  fill("{{current_version}}", current_version);
  return url + path;
}

std::string_view update_target() { return "linux"; }

std::string_view update_arch() {
  static const std::string arch = [] {
    utsname names{};
    if (uname(&names) != 0) return std::string("x86_64");
    return std::string(names.machine);
  }();
  return arch;
}

UpdaterConfig default_updater_config() {
  UpdaterConfig config;
  config.api_base = BELMO_UPDATER_API_BASE;
  config.public_key = BELMO_UPDATER_PUBKEY;
  config.current_version = std::string(kVersion);
  std::error_code ec;
  config.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return config;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
  if (!config_.fetch) config_.fetch = curl_fetch();
}

std::expected<std::optional<UpdateOffer>, std::string> Updater::check() const {
  const std::string url = update_endpoint(config_.api_base, update_target(), update_arch(), config_.current_version);
  auto reply = TRY(config_.fetch(url));
  if (reply.status == 204) return std::optional<UpdateOffer>{};
  if (reply.status < 200 || reply.status >= 300) {
    return std::unexpected(fmt::format("el servidor de actualizaciones respondió {}", reply.status));
  }
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::unexpected("respuesta de actualización no válida");
  auto text = [&](const char* name) -> std::string {
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  UpdateOffer offer{text("version"), text("url"), text("signature"), text("notes"), text("pub_date")};
  if (offer.version.starts_with('v')) offer.version.erase(0, 1);
  if (!version_is_newer(offer.version, config_.current_version)) return std::optional<UpdateOffer>{};
  if (offer.url.empty() || offer.signature.empty()) {
    return std::unexpected("la actualización ofrecida no trae paquete o firma");
  }
  return std::optional<UpdateOffer>{std::move(offer)};
}

std::expected<std::string, std::string> Updater::download(const UpdateOffer& offer) const {
  // Without a key nothing could ever be installed: nothing is downloaded.
  const auto key = TRY(parse_minisign_public_key(config_.public_key));
  auto reply = TRY(config_.fetch(offer.url));
  if (reply.status < 200 || reply.status >= 300) {
    return std::unexpected(fmt::format("la descarga de la actualización respondió {}", reply.status));
  }
  auto verified = TRY(verify_minisign(key, reply.body, offer.signature));
  auto version = TRY(installable_version(verified));
  if (version != offer.version) {
    return std::unexpected(fmt::format("la firma es de la versión {}, no de la ofrecida {}; no se instala", version,
                                       offer.version));
  }
  return std::move(reply.body);
}

std::expected<std::string, std::string> Updater::installable_version(std::string_view trusted_comment) const {
  auto version = TRY(vouched_version(trusted_comment));
  if (!version_is_newer(version, config_.current_version)) {
    return std::unexpected(fmt::format("la versión firmada {} no es más nueva que la instalada {}; no se instala",
                                       version, config_.current_version));
  }
  return version;
}

std::expected<void, std::string> Updater::install(std::string_view package, std::string_view signature) const {
  const auto key = TRY(parse_minisign_public_key(config_.public_key));
  const auto verified = TRY(verify_minisign(key, package, signature));
  // Only a version the signature itself vouches for, newer than this one,
  // is staged: a genuine older package cannot be offered as a new one.
  TRY(installable_version(verified));
  if (config_.executable.empty()) return std::unexpected("no se conoce la ruta del ejecutable");

  const std::filesystem::path target = config_.executable;
  const std::filesystem::path staged = target.string() + ".update";
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return std::unexpected(fmt::format("no se pudo escribir {}: {}", staged.string(), std::strerror(errno)));
  std::size_t written = 0;
  while (written < package.size()) {
    const ssize_t n = ::write(fd, package.data() + written, package.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = std::strerror(errno);
      ::close(fd);
      std::filesystem::remove(staged);
      return std::unexpected(fmt::format("no se pudo escribir {}: {}", staged.string(), reason));
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::chmod(staged.c_str(), 0755) != 0 || ::rename(staged.c_str(), target.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    std::error_code ec;
    std::filesystem::remove(staged, ec);
    return std::unexpected(fmt::format("no se pudo reemplazar {}: {}", target.string(), reason));
  }
  return {};
}

std::string restart_executable(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.push_back(executable.string());
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program opens its own files and connections: none of this
  // process's descriptors but 0–2 passes to it.
  mark_descriptors_close_on_exec();
  ::execv(executable.c_str(), argv.data());
  return fmt::format("no se pudo reiniciar {}: {}", executable.string(), std::strerror(errno));
}

}  // namespace belmo::shell
