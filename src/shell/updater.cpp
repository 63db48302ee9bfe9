/*
 * Looks for a newer release, checks its signed package and installs it as a pair of files in a
 * folder of its own. `check` turns the feed's reply into an offer, `download` fetches that offer's
 * package, and `install_file` unpacks a package and switches the launcher. The last two share
 * `check_package`, which goes from signature to signed version, binding, refused list, tar index
 * and ELF headers, and stops at the first failure. The state they share is `config_`, whose fetch
 * and pair-check functions can be replaced. The launcher is renamed last, after the unpacked pair
 * has run once.
 */
#include "shell/updater.hpp"
#include "util/synced_files.hpp"

#include "config/api_base_url.hpp"
#include "http/api_client.hpp"
#include "http/streaming_get.hpp"
#include "shell/app_identity.hpp"
#include "shell/child_process.hpp"
#include "shell/globals.hpp"
#include "shell/install_layout.hpp"
#include "shell/window_module.hpp"
#include "util/base64.hpp"
#include "util/error_text.hpp"
#include "util/url.hpp"
#include "util/try.hpp"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#ifndef BELMO_UPDATER_PUBKEY
#define BELMO_UPDATER_PUBKEY ""
#endif

namespace belmo::shell {
namespace {

// Keys and signatures share one layout: a two-byte algorithm, this id, then the payload. A key
// therefore decodes to 2 + 8 + 32 = 42 bytes and a signature to 2 + 8 + 64 = 74, the lengths
// tested below.
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;  // 64
// The word of the trusted comment that names the signed version.
constexpr std::string_view kVersionMark = "version:";

// Splits on newlines, drops a trailing carriage return and skips empty lines, so an index counts
// non-empty lines: "a\r\n\nb" gives "a" and "b". The views point into `text`, which must outlive
// them; callers keep the decoded file in a named string for that reason.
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
  // `sodium_init` gives 0 the first time, 1 when the library was ready already and -1 on failure,
  // hence `>= 0`. The answer is kept for the life of the process, a failure too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A signature given as Base64 of the file is decoded; the file text as is.
std::string signature_file_text(std::string_view signature) {
  if (signature.starts_with("untrusted comment:")) return std::string(signature);
  std::string compact;
  // Base64 text may arrive wrapped, so line breaks and spaces go before decoding.
  for (char c : signature) {
    if (c != '\n' && c != '\r' && c != ' ') compact += c;
  }
  // Text that does not decode is handed on unchanged, and `parse_signature` then refuses it by its
  // format.
  if (auto decoded = util::base64_decode(compact)) return *decoded;
  return std::string(signature);
}

// A version that does not parse, on either side, counts as not newer, and so does an equal one.
// Both the offer and the install rest on this answer, so a malformed version stops there.
bool version_is_newer(std::string_view offered, std::string_view current) {
  const auto a = parse_semantic_version(offered);
  const auto b = parse_semantic_version(current);
  return a && b && *a > *b;
}

}  // namespace

// Takes the key in three forms: the bare key line, the two-line key file, or the Base64 of that
// whole file. Whichever it is, the last non-empty line is decoded as the key.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  std::string file(text);
  // The limit tells the one-line forms apart: a bare key is 42 bytes, which is 56 Base64
  // characters, while the encoded two-line file is longer. The decoded text replaces the input
  // only if it contains a newline itself.
  if (file.find('\n') == std::string::npos && file.size() > 60) {
    // The Base64 text of the whole two-line file.
    if (auto decoded = util::base64_decode(file); decoded && decoded->find('\n') != std::string::npos) {
      file = *decoded;
    }
  }
  const auto lines = lines_of(file);
  if (lines.empty()) return std::unexpected("la clave pública del actualizador está vacía");
  const auto decoded = util::base64_decode(lines.back());
  // The length is tested before the algorithm and before the copies below, which read fixed ranges
  // of the decoded bytes.
  if (!decoded || decoded->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || decoded->compare(0, 2, "Ed") != 0) {
    return std::unexpected("la clave pública del actualizador no es válida");
  }
  MinisignPublicKey key;
  // Skips the two algorithm bytes: the id is bytes 2 to 9 and the key itself bytes 10 to 41.
  std::memcpy(key.key_id.data(), decoded->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), decoded->data() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES);
  return key;
}

namespace {

// A signature file read and matched to the key, before any content is
// looked at.
struct ParsedSignature {
  // True for "ED", where the signature covers the BLAKE2b-512 hash of the content; false for "Ed",
  // where it covers the content itself.
  bool prehashed = false;
  std::string signature;  // 64 bytes
  std::string trusted;
  std::string global;     // Base64, as in the file
};

std::expected<ParsedSignature, std::string> parse_signature(const MinisignPublicKey& key,
                                                            std::string_view signature) {
  // Both verify functions come through here before their first hash or signature call, so
  // libsodium is initialised by then.
  if (!ensure_sodium()) return std::unexpected("libsodium no se pudo iniciar");
  const std::string file = signature_file_text(signature);
  const auto lines = lines_of(file);
  // Four non-empty lines are needed: untrusted comment, signature, trusted comment, global
  // signature. The count comes first because the tests after it index the lines.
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
  // The id is a plain label that picks the key. Comparing it gives a clearer message for a package
  // signed with another key; the proof is the signature check in `finish_verify`.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), kKeyIdBytes) != 0) {
    return std::unexpected("la firma de la actualización es de otra clave");
  }
  // The trusted comment and global signature are copied into strings because `lines` points into
  // `file`, which goes when this returns.
  return ParsedSignature{algorithm == "ED", sig->substr(2 + kKeyIdBytes),
                         std::string(lines[2].substr(std::strlen("trusted comment: "))), std::string(lines[3])};
}

// Checks the content's signature over `message` (the content, or its
// BLAKE2b-512 for "ED") and then the global signature over the trusted
// comment, which it gives.
std::expected<std::string, std::string> finish_verify(const MinisignPublicKey& key, const ParsedSignature& parsed,
                                                      std::string_view message) {
  // Nothing from the trusted comment is handed back until both signatures have matched, so callers
  // may take its words as signed.
  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(parsed.signature.data());
  if (crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.key.data()) != 0) {
    return std::unexpected("la firma de la actualización no coincide con el paquete");
  }
  const auto global = util::base64_decode(parsed.global);
  if (!global || global->size() != kSignatureBytes) return std::unexpected("la firma global no es válida");
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // "trusted comment: " label. That ties the comment to this content: moved to another signature,
  // it no longer matches.
  std::string signed_part = parsed.signature;
  signed_part.append(parsed.trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("la firma global no coincide con el comentario de confianza");
  }
  return parsed.trusted;
}

// An open descriptor, closed when this goes.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  // The source is left with -1, which the destructor skips, so a descriptor that moves between
  // owners is closed once. Copying is deleted for the same reason.
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly `size` bytes at `offset`; false on a short or failed read.
bool read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  // `pread` may deliver less than asked, so the loop continues from what it has. End of file
  // counts as failure, and a request for zero bytes succeeds. The descriptor's own position is not
  // used or moved, so reads can go in any order.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

}  // namespace

std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                                        std::string_view signature) {
  const auto parsed = TRY(parse_signature(key, signature));
  if (!parsed.prehashed) return finish_verify(key, parsed, data);
  // 64 bytes, the BLAKE2b-512 length that the "ED" form signs. The file variant below must use the
  // same length and no hash key, or the two would disagree about one package.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  return finish_verify(key, parsed, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::expected<std::string, std::string> verify_minisign_file(const MinisignPublicKey& key,
                                                             const std::filesystem::path& file,
                                                             std::string_view signature, std::uint64_t max_bytes) {
  // The signature text is judged before the package is opened, so a malformed one costs no
  // reading. It also initialises libsodium ahead of the hash state below.
  const auto parsed = TRY(parse_signature(key, signature));
  const Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (in.fd < 0 || ::fstat(in.fd, &info) != 0) {
    return std::unexpected(fmt::format("no se pudo leer el paquete {}: {}", file.string(), util::errno_text(errno)));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Tested before any buffer is sized from the file: the plain form reserves `size` bytes further
  // down. A folder or device is refused with the same message.
  if (!S_ISREG(info.st_mode) || size > max_bytes) {
    return std::unexpected(fmt::format("el paquete de la actualización pasa de {} bytes; no se instala", max_bytes));
  }
  // The plain form signs the content itself: it is read whole, within the
  // limit. "ED" signs its hash, taken a block at a time.
  std::string content;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // The buffer is at most 1 MiB and at least one byte, so an empty file still gets a valid one. A
  // file of 3,000,000 bytes is read as 1,048,576, again 1,048,576, and then 902,848.
  std::string block(std::min<std::uint64_t>(kCopyBlock, std::max<std::uint64_t>(size, 1)), '\0');
  if (!parsed.prehashed) content.reserve(size);
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    // The loop runs to the size taken at the start, so a file that has shrunk since then ends here
    // as a failed read, not as a shorter message.
    if (!read_at(in.fd, at, block.data(), n)) {
      return std::unexpected(fmt::format("no se pudo leer el paquete {}", file.string()));
    }
    if (parsed.prehashed) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()), n);
    } else {
      content.append(block.data(), n);
    }
    at += n;
  }
  if (!parsed.prehashed) return finish_verify(key, parsed, content);
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);
  return finish_verify(key, parsed, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

// Every word of the trusted comment that starts with `mark`, without it.
std::vector<std::string_view> signed_words(std::string_view trusted_comment, std::string_view mark) {
  // Gives every match and not just the first, so that callers can refuse a comment that says
  // something twice. For "version:1.4.0 target:linux" the mark "target:" gives "linux". The views
  // point into the comment.
  std::vector<std::string_view> found;
  std::size_t i = 0;
  while (i < trusted_comment.size()) {
    while (i < trusted_comment.size() && (trusted_comment[i] == ' ' || trusted_comment[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < trusted_comment.size() && trusted_comment[end] != ' ' && trusted_comment[end] != '\t') ++end;
    const std::string_view word = trusted_comment.substr(i, end - i);
    // The mark must open the word: "xversion:1.4.0" is no match for "version:". A mark with
    // nothing after it does count, as an empty value.
    if (word.starts_with(mark)) found.push_back(word.substr(mark.size()));
    i = end;
  }
  return found;
}

}  // namespace

std::expected<std::string, std::string> vouched_version(std::string_view trusted_comment) {
  // Exactly one version word is accepted. With two, the caller could not tell which one the
  // package holds, so the comment is refused even if both are equal.
  const auto found = signed_words(trusted_comment, kVersionMark);
  if (found.empty()) return std::unexpected("la firma de la actualización no dice de qué versión es");
  if (found.size() > 1 || !parse_semantic_version(found.front())) {
    return std::unexpected("la firma de la actualización no dice una sola versión válida");
  }
  return std::string(found.front());
}

std::string package_file_name(std::string_view version, std::string_view target, std::string_view arch) {
  // For example belmo-1.4.0-linux-x86_64.tar. `check_binding` compares this text with the signed
  // "file:" word in full, so a change of the pattern here must go together with the names that are
  // signed.
  return fmt::format("belmo-{}-{}-{}.tar", version, target, arch);
}

Fetch curl_fetch() {
  return [](const std::string& url) -> std::expected<FetchReply, std::string> {
    // Tested before any connection is made, on the URL as given; `download` passes the one the
    // feed's reply contained.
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

FetchFile curl_fetch_file() {
  // Unlike `curl_fetch`, the body goes straight to `fd` and only the status comes back, so a large
  // package is not held in memory. `max_bytes` goes along with the request to bound the transfer.
  return [](const std::string& url, int fd, std::uint64_t max_bytes) -> std::expected<long, std::string> {
    if (!util::check_secure_origin(url)) {
      return std::unexpected(
          std::string("la dirección de la actualización debe ser https, o http hacia este equipo; no se descargó"));
    }
    auto reply = TRY(http::download_to_file(
        {url, 3, std::chrono::seconds(15), std::chrono::seconds(600), max_bytes}, fd));
    return reply.status;
  };
}

std::string update_endpoint(std::string_view api_base, std::string_view target, std::string_view arch,
                            std::string_view current_version) {
  std::string url(api_base);
  // A base with or without a final slash gives the same URL. An empty base gets none, and the
  // result is then the filled template alone.
  if (!url.empty() && url.back() != '/') url += '/';
  std::string path(kUpdateEndpointTemplate);
  // Replaces the first occurrence of a placeholder and leaves the template alone when there is
  // none, so a template need not use all three.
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
  // Asked once and kept in a static string, so the returned view stays valid for the whole run.
  // The value goes into the feed's URL, the expected package name and the comparison with the
  // signed "arch:" word, which must agree.
  static const std::string arch = [] {
    utsname names{};
    if (uname(&names) != 0) return std::string("x86_64");
    return std::string(names.machine);
  }();
  return arch;
}

UpdaterConfig default_updater_config() {
  UpdaterConfig settings;
  // The feed hangs from the same base as every request of the API client.
  settings.api_base = config::api_base_url();
  settings.public_key = BELMO_UPDATER_PUBKEY;
  settings.current_version = std::string(kVersion);
  std::error_code ec;
  // With the error code given, a failed read yields an empty path instead of an exception.
  // `download` and `install_file` both refuse to go on with an empty path.
  settings.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without an application folder the path is not set here; `is_refused` takes an empty path as an
  // empty list.
  if (const auto folder = resolve_app_data_dir()) settings.refused_updates = *folder / kRefusedUpdatesFile;
  return settings;
}

namespace {

namespace fs = std::filesystem;
using util::sync_folder;

// This build's ELF identity: what a package's files must say they are for.
#if defined(__x86_64__)
constexpr unsigned kElfMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kElfMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned kElfMachine = EM_386;
#elif defined(__arm__)
constexpr unsigned kElfMachine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned kElfMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr unsigned kElfMachine = EM_PPC64;
#else
#error "the updater does not know this processor's ELF machine number"
#endif
// Taken from the pointer size of this build and not from the running kernel, so a 32-bit till on a
// 64-bit system still expects 32-bit files.
constexpr unsigned char kElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kElfData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// One file of the package: where its bytes are in the archive.
struct PackedFile {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // Set when the index fills the entry. It serves twice: a second entry of the same name is
  // refused, and so is an archive that ends with one of the two missing.
  bool found = false;
};

constexpr std::size_t kTarBlock = 512;

// A number of a tar header: octal digits, NUL or space ended.
std::optional<std::uint64_t> tar_number(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // Tested before the multiplication: a value of at most 2^60 becomes at most 2^63 + 7, which
    // still fits in 64 bits.
    if (value > (std::uint64_t{1} << 60)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  for (; i < field.size(); ++i) {
    // After the digits only spaces and NULs may follow, so "0000644" and a NUL gives 420, while
    // "12x4" is refused rather than read as 10.
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  // A blank field is no number; taking it as zero would let a damaged header pass for an empty
  // file.
  if (digits == 0) return std::nullopt;
  return value;
}

std::string_view c_field(const char* block, std::size_t offset, std::size_t size) {
  const std::string_view field(block + offset, size);
  // A name that fills its field has no NUL; `find` then gives npos and the minimum picks the
  // field's full length. The view points into `block` and goes with it.
  return field.substr(0, std::min(field.find('\0'), field.size()));
}

// The archive's two files, each once and nothing else: a folder, a link or
// any other name is refused, so unpacking can only ever write these two.
std::expected<std::pair<PackedFile, PackedFile>, std::string> read_package_index(int fd, std::uint64_t size) {
  const std::string bad = "el paquete de la actualización no es un archivo tar de los dos archivos del programa";
  PackedFile executable;
  PackedFile module;
  // `at` stands on a header at the start of each round. Nothing is unpacked here: the result is
  // two ranges inside the archive, both checked against its size, which `check_elf` and `unpack`
  // read later.
  std::uint64_t at = 0;
  for (;;) {
    char block[kTarBlock];
    if (at + kTarBlock > size || !read_at(fd, at, block, kTarBlock)) return std::unexpected(bad);
    // The first block of zeros ends the archive. One that runs out of bytes without such a block
    // fails the test above, so a truncated package is refused.
    if (std::all_of(block, block + kTarBlock, [](char c) { return c == '\0'; })) break;
    const auto checksum = tar_number(std::string_view(block + 148, 8));
    unsigned long sum = 0;
    for (std::size_t i = 0; i < kTarBlock; ++i) {
      // The checksum is defined with its own eight bytes counted as spaces, since it is not yet
      // known when the sum is taken. The bytes must be added unsigned, or a name with bytes above
      // 127 would give another sum.
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    }
    if (!checksum || *checksum != sum || std::string_view(block + 257, 5) != "ustar") return std::unexpected(bad);
    std::string name(c_field(block, 0, 100));
    const std::string_view prefix = c_field(block, 345, 155);
    // Long ustar names are split in two. They are joined before the comparison below, so an entry
    // with a prefix is judged by its full path and not by its last part.
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    // Archivers that pack a folder's contents write "./name"; one such prefix is dropped so that
    // these entries match too.
    if (name.starts_with("./")) name.erase(0, 2);
    const char type = block[156];
    const auto length = tar_number(std::string_view(block + 124, 12));
    if (!length) return std::unexpected(bad);
    PackedFile* slot = name == kPackageExecutable ? &executable : name == kPackageWindowModule ? &module : nullptr;
    // '0' and NUL both mark a regular file in tar headers. A link or folder that carries one of
    // the two expected names is refused here.
    if (slot == nullptr || (type != '0' && type != '\0')) {
      return std::unexpected(fmt::format("el paquete de la actualización trae {}, que no es un archivo del programa; "
                                         "no se instala",
                                         name));
    }
    if (slot->found) return std::unexpected(fmt::format("el paquete de la actualización trae {} dos veces", name));
    const std::uint64_t data = at + kTarBlock;
    // The length is compared with the size on its own first, so that the sum after it cannot wrap
    // around for a huge value.
    if (*length > size || data + *length > size) return std::unexpected(bad);
    *slot = PackedFile{data, *length, true};
    // Contents are padded to whole blocks: 1000 bytes take (1000 + 511) / 512 = 2 blocks, so the
    // next header lies 1024 bytes after the data begins.
    at = data + (*length + kTarBlock - 1) / kTarBlock * kTarBlock;
  }
  for (const auto& [file, name] : {std::pair{&executable, kPackageExecutable}, {&module, kPackageWindowModule}}) {
    if (!file->found) return std::unexpected(fmt::format("el paquete de la actualización no trae {}", name));
  }
  return std::pair{executable, module};
}

// The file must be an ELF file for this machine (class, byte order,
// processor), an executable or a shared object.
std::expected<void, std::string> check_elf(int fd, const PackedFile& file, std::string_view name) {
  // Large enough for either header; `need` is the size for this build's class, so a file shorter
  // than its header is refused before a field is looked at.
  unsigned char head[sizeof(Elf64_Ehdr)] = {};
  const std::size_t need = kElfClass == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (file.size < need || !read_at(fd, file.offset, head, need) || std::memcmp(head, ELFMAG, SELFMAG) != 0) {
    return std::unexpected(fmt::format("{} del paquete no es un programa (ELF); no se instala", name));
  }
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  // Both fields lie at the same offsets in 32-bit and 64-bit headers. They are read in this
  // machine's byte order, which is enough: a file of the other order is refused by the EI_DATA
  // test below.
  std::memcpy(&type, head + 16, sizeof type);
  std::memcpy(&machine, head + 18, sizeof machine);
  if (head[EI_CLASS] != kElfClass || head[EI_DATA] != kElfData || machine != kElfMachine) {
    return std::unexpected(fmt::format("{} del paquete es para otra arquitectura, no para {}; no se instala", name,
                                       update_arch()));
  }
  // A position-independent executable has type ET_DYN as well, so the program may have either
  // type, while the module must be a shared object.
  const bool fits = name == kPackageWindowModule ? type == ET_DYN : (type == ET_EXEC || type == ET_DYN);
  if (!fits) {
    return std::unexpected(fmt::format("{} del paquete no es un programa de este equipo; no se instala", name));
  }
  return {};
}

// The signed trusted comment must name this system, this architecture and
// the package of the version it vouches for: a genuine signature of
// another file the project signed installs nothing.
std::expected<void, std::string> check_binding(std::string_view trusted, std::string_view version) {
  // A comment that passes holds each word once, for example "version:1.4.0 target:linux
  // arch:x86_64 file:belmo-1.4.0-linux-x86_64.tar". A missing word and a repeated one are refused
  // alike.
  const auto target = signed_words(trusted, "target:");
  const auto arch = signed_words(trusted, "arch:");
  const auto file = signed_words(trusted, "file:");
  if (target.size() != 1 || arch.size() != 1 || file.size() != 1) {
    return std::unexpected("la firma de la actualización no dice de qué paquete, sistema y arquitectura es; "
                           "no se instala");
  }
  if (target.front() != update_target() || arch.front() != update_arch()) {
    return std::unexpected(fmt::format("la firma es de un paquete para {}/{}, no para {}/{}; no se instala",
                                       target.front(), arch.front(), update_target(), update_arch()));
  }
  const std::string expected = package_file_name(version, update_target(), update_arch());
  if (file.front() != expected) {
    return std::unexpected(
        fmt::format("la firma es del archivo {}, no del paquete {}; no se instala", file.front(), expected));
  }
  return {};
}

// Takes the error number instead of reading `errno`, so that a caller can save it before clean-up
// calls overwrite it.
std::string failed(std::string_view what, const fs::path& path, int error) {
  return fmt::format("no se pudo {} {}: {}", what, path.string(), util::errno_text(error));
}

// The versions folder beside the launcher, created when missing. The
// launcher's folder must be writable by the till's user: an update that
// cannot write there says so, naming the folder.
std::expected<fs::path, std::string> versions_folder(const fs::path& launcher) {
  const fs::path root = launcher.parent_path();
  const fs::path versions = root / kVersionsFolder;
  std::error_code ec;
  // A folder that exists already is no error and is not tested for writing; that shows when the
  // caller creates its first file or folder in it.
  fs::create_directories(versions, ec);
  if (ec) {
    return std::unexpected(fmt::format("no se puede instalar la actualización: no se pudo crear la carpeta {} "
                                       "en la carpeta del programa {} ({}); el usuario de la caja debe poder "
                                       "escribir en ella",
                                       kVersionsFolder, root.string(), util::errno_text(ec.value())));
  }
  return versions;
}

bool is_refused(const fs::path& list, std::string_view version) {
  // The list is read anew at each call, so a version added during this run counts at once.
  // Versions are compared as text, so the entry must be spelled as the offer or signature spells
  // it.
  if (list.empty()) return false;
  const auto refused = refused_update_versions(list);
  return std::find(refused.begin(), refused.end(), version) != refused.end();
}

// How long the staged executable may take to load its module and answer.
constexpr std::chrono::seconds kPairCheckLimit{60};
// What of its output is kept: a version line or a refusal's line or two.
constexpr std::size_t kPairCheckOutput = 16 * 1024;

// The last line of `text` that is not blank.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  const auto at = text.rfind('\n');
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

// Writes the packed file to `target` (mode 0755) and makes it durable.
std::expected<void, std::string> unpack(int from, const PackedFile& file, const fs::path& target) {
  // O_EXCL makes an existing file, or a link under this name, an error instead of something to
  // write through. The mode stays private to the user until the contents are complete.
  const Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (out.fd < 0) return std::unexpected(failed("escribir", target, errno));
  std::string block(std::min<std::uint64_t>(kCopyBlock, std::max<std::uint64_t>(file.size, 1)), '\0');
  for (std::uint64_t at = 0; at < file.size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), file.size - at));
    if (!read_at(from, file.offset + at, block.data(), n)) {
      return std::unexpected(fmt::format("no se pudo leer el paquete para escribir {}", target.string()));
    }
    // `write` may take less than it was given, so the rest of the block is offered again; an
    // interrupted call is repeated.
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, block.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(failed("escribir", target, errno));
      done += static_cast<std::size_t>(w);
    }
    at += n;
  }
  // Not writable by the group or others, whatever the umask: the window
  // loader refuses a module others could rewrite.
  if (::fchmod(out.fd, 0755) != 0 || ::fsync(out.fd) != 0) return std::unexpected(failed("escribir", target, errno));
  return {};
}

// A new folder `<folder>/.<what>-XXXXXX`, readable by all.
std::expected<fs::path, std::string> new_work_folder(const fs::path& folder, std::string_view what) {
  // `mkdtemp` writes the chosen name into this string, so it must be a changeable copy. It creates
  // the folder for its owner alone; the mode is widened because a stage folder later becomes
  // versions/<version>/ by a rename, which keeps the mode.
  std::string pattern = (folder / fmt::format(".{}-XXXXXX", what)).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(failed("crear una carpeta en", folder, errno));
  ::chmod(pattern.c_str(), 0755);
  return fs::path(pattern);
}

}  // namespace

DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    // The file held until now is deleted before the other is taken over. `exchange` leaves the
    // source's path empty, so its destructor deletes nothing; without the self test, assigning an
    // object to itself would delete its own file.
    if (!file_.empty()) fs::remove(file_, ec);
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

DownloadedPackage::~DownloadedPackage() {
  std::error_code ec;
  // The package file lives as long as its object, so it must be installed, or copied, before the
  // object goes. A failed removal is ignored.
  if (!file_.empty()) fs::remove(file_, ec);
}

// The two entries are offsets into the file behind `fd`, so `unpack` has to read from this
// descriptor. Moving the struct moves the descriptor along.
struct Updater::CheckedPackage {
  std::string version;
  PackedFile executable;
  PackedFile module;
  Fd fd{-1};
};

// Fills in the functions the caller left out, so the methods call these three without a test.
// `on_install_step` stays optional and is tested where it is used.
Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
  if (!config_.fetch) config_.fetch = curl_fetch();
  if (!config_.fetch_file) config_.fetch_file = curl_fetch_file();
  if (!config_.check_pair) config_.check_pair = run_staged_pair();
}

// Runs the given executable with --check-window-module and gives the last line it prints, which
// `install_file` compares with the signed version. An exit code other than zero, a signal or the
// time limit gives an error text instead.
PairCheck run_staged_pair() {
  return [](const fs::path& executable) -> std::expected<std::string, std::string> {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Close-on-exec keeps the original pipe ends out of the child. The copies that the spawn
    // actions place on 1 and 2 lack the flag and stay open there.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(failed("comprobar", executable, errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
      const int error = errno;
      ::close(out[0]);
      ::close(out[1]);
      return std::unexpected(failed("comprobar", executable, error));
    }
    Fd out_read(out[0]);
    Fd err_read(err[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string program = executable.string();
    std::string option = "--check-window-module";
    char* argv[] = {program.data(), option.data(), nullptr};
    // The till's own secrets are no business of the check.
    std::vector<std::string> environment = environment_without_secrets();
    std::vector<char*> envp;
    // These pointers lead into the strings of `environment`, which must stay unchanged until the
    // spawn has returned.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    // The parent's write ends are closed next, whether or not the spawn worked. If they stayed
    // open, the pipes would not report their end and the loop below would wait until its limit.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // `posix_spawn` returns the error number itself, so `errno` is not consulted.
    if (spawned != 0) {
      return std::unexpected(fmt::format("el programa del paquete no se pudo ejecutar: {}; no se instala",
                                         util::errno_text(spawned)));
    }

    std::string output[2];
    // Both pipes are watched together. Reading one to its end first could leave the child blocked
    // on the other once that pipe is full.
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + kPairCheckLimit;
    bool timed_out = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      // Worked out anew each round, so the limit covers the whole check and a child that keeps
      // printing cannot extend it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      for (int i = 0; i < 2; ++i) {
        // `poll` passes over negative descriptors, which is how a finished pipe drops out. A
        // hang-up also sets `revents`, and the read below then returns 0 and marks the end.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          fds[i].fd = -1;  // its end: closed with the Fd above
          continue;
        }
        // Past the limit the output is still read but dropped, so a talkative child does not block
        // on a full pipe. The test comes before the append, so a text can reach 16,383 + 4,096 =
        // 20,479 bytes.
        if (output[i].size() < kPairCheckOutput) output[i].append(buffer, static_cast<std::size_t>(n));
      }
    }
    if (timed_out) ::kill(child, SIGKILL);
    int status = 0;
    // A killed child has to be waited for as well, or it would remain as a zombie; the loop
    // repeats a wait that a signal interrupted.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
      return std::unexpected(fmt::format("el programa del paquete no terminó su comprobación en {} s; no se instala",
                                         kPairCheckLimit.count()));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // The last line of the error output is taken as the cause; a child that said nothing is
      // described by its exit code or signal.
      std::string cause = last_line(output[1]);
      if (cause.empty()) {
        cause = WIFEXITED(status) ? fmt::format("terminó con el código {}", WEXITSTATUS(status))
                                  : fmt::format("terminó por la señal {}", WTERMSIG(status));
      }
      return std::unexpected(fmt::format("el par del paquete no arranca: {}; no se instala", cause));
    }
    return last_line(output[0]);
  };
}

// Has three outcomes: an error text, an empty optional when there is nothing to install, or an
// offer. The offer is the feed's word alone; its signature is judged once the package is there.
std::expected<std::optional<UpdateOffer>, std::string> Updater::check() const {
  const std::string url = update_endpoint(config_.api_base, update_target(), update_arch(), config_.current_version);
  auto reply = TRY(config_.fetch(url));
  if (reply.status == 204) return std::optional<UpdateOffer>{};
  if (reply.status < 200 || reply.status >= 300) {
    return std::unexpected(fmt::format("el servidor de actualizaciones respondió {}", reply.status));
  }
  // Parsing without exceptions: invalid JSON comes back as a discarded value, which the next test
  // refuses together with anything that is not an object.
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::unexpected("respuesta de actualización no válida");
  // A member that is missing or not a string reads as empty, so an odd type does not throw.
  auto text = [&](const char* name) -> std::string {
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  UpdateOffer offer{text("version"), text("url"), text("signature"), text("notes"), text("pub_date")};
  // "v1.4.0" becomes "1.4.0". The offered version is later compared as text with the signed one,
  // and the extra letter would make them differ.
  if (offer.version.starts_with('v')) offer.version.erase(0, 1);
  if (!version_is_newer(offer.version, config_.current_version)) return std::optional<UpdateOffer>{};
  // A version that did not start here is not offered again; a newer one is.
  if (is_refused(config_.refused_updates, offer.version)) return std::optional<UpdateOffer>{};
  // Tested after the version, so a reply that describes the installed release without a package
  // means no update and not an error.
  if (offer.url.empty() || offer.signature.empty()) {
    return std::unexpected("la actualización ofrecida no trae paquete o firma");
  }
  return std::optional<UpdateOffer>{std::move(offer)};
}

std::expected<DownloadedPackage, std::string> Updater::download(const UpdateOffer& offer) const {
  // Without a key nothing could ever be installed: nothing is downloaded.
  TRY(parse_minisign_public_key(config_.public_key));
  if (config_.executable.empty()) return std::unexpected("no se conoce la ruta del ejecutable");
  // The package lands beside the pairs it is unpacked among, so that no copy
  // crosses file systems; a dot name, which the next start clears when this
  // process ends first.
  const fs::path versions = TRY(versions_folder(launcher_of(config_.executable)));
  // `mkostemp` replaces the X's in this string and opens the file at once, so the name is known
  // only after the call.
  std::string pattern = (versions / ".download-XXXXXX").string();
  const Fd out(::mkostemp(pattern.data(), O_CLOEXEC));
  if (out.fd < 0) return std::unexpected(failed("preparar la descarga en", versions, errno));
  // From here the file belongs to `package`: each failing return below deletes it, and success
  // hands it to the caller.
  DownloadedPackage package{fs::path(pattern)};
  const long status = TRY(config_.fetch_file(offer.url, out.fd, config_.max_package_bytes));
  if (status < 200 || status >= 300) {
    return std::unexpected(fmt::format("la descarga de la actualización respondió {}", status));
  }
  // The offered version goes along, so a package that is validly signed for another version than
  // the feed announced is refused.
  TRY(check_package(package.path(), offer.signature, &offer.version));
  return package;
}

std::expected<std::string, std::string> Updater::installable_version(std::string_view trusted_comment) const {
  auto version = TRY(vouched_version(trusted_comment));
  // Compares the signed version with the running one, so the version the feed announced plays no
  // part in whether the package counts as newer.
  if (!version_is_newer(version, config_.current_version)) {
    return std::unexpected(fmt::format("la versión firmada {} no es más nueva que la instalada {}; no se instala",
                                       version, config_.current_version));
  }
  return version;
}

std::expected<Updater::CheckedPackage, std::string> Updater::check_package(const fs::path& file,
                                                                           std::string_view signature,
                                                                           const std::string* offered_version) const {
  const auto key = TRY(parse_minisign_public_key(config_.public_key));
  const auto verified = TRY(verify_minisign_file(key, file, signature, config_.max_package_bytes));
  // Only a version the signature itself vouches for, newer than this one,
  // is installed: a genuine older package cannot be offered as a new one.
  auto version = TRY(installable_version(verified));
  // `install_file` has a package and no offer, and passes null; the signed version then stands
  // alone.
  if (offered_version != nullptr && version != *offered_version) {
    return std::unexpected(fmt::format("la firma es de la versión {}, no de la ofrecida {}; no se instala", version,
                                       *offered_version));
  }
  TRY(check_binding(verified, version));
  // Asked here as well as in `check`, because `install_file` can be given a package that came
  // without an offer.
  if (is_refused(config_.refused_updates, version)) {
    return std::unexpected(
        fmt::format("la versión {} no arrancó en este equipo y no se vuelve a instalar", version));
  }
  CheckedPackage checked;
  checked.version = std::move(version);
  checked.fd.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (checked.fd.fd < 0 || ::fstat(checked.fd.fd, &info) != 0) {
    return std::unexpected(failed("leer el paquete", file, errno));
  }
  auto [executable, module] = TRY(read_package_index(checked.fd.fd, static_cast<std::uint64_t>(info.st_size)));
  // Both headers are tested before anything is written, so a package for another processor leaves
  // no stage folder behind.
  TRY(check_elf(checked.fd.fd, executable, kPackageExecutable));
  TRY(check_elf(checked.fd.fd, module, kPackageWindowModule));
  checked.executable = executable;
  checked.module = module;
  return checked;
}

std::expected<void, std::string> Updater::install_file(const fs::path& package, std::string_view signature) const {
  // The package is checked in full again, although `download` did so: this takes any path, and
  // time may have passed since then.
  const CheckedPackage checked = TRY(check_package(package, signature, nullptr));
  if (config_.executable.empty()) return std::unexpected("no se conoce la ruta del ejecutable");
  // Reports progress in the order staged, unpacked, kept, switched. "kept" is reported when the
  // launcher was still a flat executable; an install that finds its pair already switched in
  // reports none.
  auto step = [&](std::string_view name) {
    if (config_.on_install_step) config_.on_install_step(name);
  };

  // The launcher starts the old pair until its one rename below; the new
  // pair is complete and durable in its own folder before that.
  const fs::path launcher = launcher_of(config_.executable);
  const fs::path root = launcher.parent_path();
  const fs::path versions = TRY(versions_folder(launcher));
  const fs::path name = launcher.filename();
  const fs::path final_folder = versions / checked.version;
  std::error_code ec;
  // `symlink_status` looks at the link itself. The plain `status` follows it, and an updated till
  // would look like a flat one.
  const bool linked = fs::is_symlink(fs::symlink_status(launcher, ec));
  // Compares the folder the launcher resolves to with this version's folder. The weak form is
  // needed on the right because that folder usually does not exist yet.
  if (linked && fs::canonical(launcher, ec).parent_path() == fs::weakly_canonical(final_folder, ec)) {
    return {};  // an earlier install switched to this very pair already
  }

  // The stage lies inside versions/ so that the rename into its final name stays within one file
  // system and needs no copy.
  const fs::path stage = TRY(new_work_folder(versions, "stage"));
  // Failing steps up to the final rename must call this themselves before they return. What stays
  // after a crash has a dot name in versions/ and is removed at a later start.
  auto drop_stage = [&] {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
  };
  // Written under the launcher's own file name and not the archive's, since the link made at the
  // end points to that name.
  if (auto written = unpack(checked.fd.fd, checked.executable, stage / name); !written) {
    drop_stage();
    return std::unexpected(written.error());
  }
  if (auto written = unpack(checked.fd.fd, checked.module, stage / kWindowModuleFile); !written) {
    drop_stage();
    return std::unexpected(written.error());
  }
  if (!sync_folder(stage)) {
    // Saved first, because removing the stage makes system calls that can change `errno`.
    const int error = errno;
    drop_stage();
    return std::unexpected(failed("escribir", stage, error));
  }
  // The pair starts once where it lies, before anything leads to it: an
  // executable that refuses its module (another build's), or that is not
  // the version the signature vouches for, is never switched in.
  auto reported = config_.check_pair(stage / name);
  // The running program must report the very text that was signed, so a package built from one
  // version and signed as another stops here with nothing switched.
  if (!reported || *reported != checked.version) {
    drop_stage();
    if (!reported) return std::unexpected(reported.error());
    return std::unexpected(fmt::format("el programa del paquete es de la versión {}, no de la {} que firma el "
                                       "paquete; no se instala",
                                       reported->empty() ? "(ninguna)" : *reported, checked.version));
  }
  step("staged");

  // A folder of this version left by an earlier, interrupted install is
  // set aside first: the launcher does not lead to it (see above).
  if (fs::exists(fs::symlink_status(final_folder, ec))) {
    auto aside = new_work_folder(versions, "old");
    // Renamed away and not deleted in place: one step frees the name, and a rename onto a folder
    // with contents would fail.
    if (!aside || ::rename(final_folder.c_str(), (*aside / "pair").c_str()) != 0) {
      drop_stage();
      return std::unexpected(failed("apartar", final_folder, errno));
    }
    fs::remove_all(*aside, ec);
  }
  // The version's folder appears under its name with both files already in it. Syncing versions/
  // makes that name durable before a link is made to lead there.
  if (::rename(stage.c_str(), final_folder.c_str()) != 0 || !sync_folder(versions)) {
    const int error = errno;
    drop_stage();
    return std::unexpected(failed("instalar", final_folder, error));
  }
  step("unpacked");

  if (!linked) {
    // A flat pair is about to lose its executable's name: it is kept, linked
    // (or copied) into versions/<its version>, until the new pair started.
    const fs::path kept = versions / config_.current_version;
    // A folder already there for the running version is left as it is.
    if (!fs::exists(fs::symlink_status(kept, ec))) {
      const fs::path hold = TRY(new_work_folder(versions, "stage"));
      bool ok = true;
      for (const fs::path& file : {name, fs::path(kWindowModuleFile)}) {
        const fs::path from = root / file;
        if (!fs::exists(from, ec)) continue;
        // A hard link costs no copy and keeps the old file's contents reachable when the rename
        // below takes its name away. Where linking fails, the file is copied.
        if (::link(from.c_str(), (hold / file).c_str()) != 0) {
          std::error_code copied;
          fs::copy_file(from, hold / file, copied);
          ok = ok && !copied;
        }
      }
      if (!ok || !sync_folder(hold) || ::rename(hold.c_str(), kept.c_str()) != 0) {
        // Only a fallback is lost: the switch goes on.
        fs::remove_all(hold, ec);
      }
      sync_folder(versions);
    }
    step("kept");
  }

  // The switch: a new link beside the launcher, renamed over it.
  const fs::path link = root / ("." + name.string() + ".switch");
  // A link left by an interrupted switch would make `symlink` fail, since that call does not
  // replace an existing name.
  fs::remove(link, ec);
  // Relative, for example versions/1.4.0/belmo, and resolved from the link's own folder, so the
  // program's folder can be moved as a whole.
  const fs::path relative = fs::path(kVersionsFolder) / checked.version / name;
  if (::symlink(relative.c_str(), link.c_str()) != 0) return std::unexpected(failed("crear", link, errno));
  // `rename` replaces the launcher in one step, so there is no moment without one. Removing it
  // first and then linking would leave such a gap.
  if (::rename(link.c_str(), launcher.c_str()) != 0) {
    const int error = errno;
    fs::remove(link, ec);
    return std::unexpected(failed("reemplazar", launcher, error));
  }
  // Makes the switch durable. The result is not looked at: the launcher already leads to the new
  // pair by now.
  sync_folder(root);
  step("switched");
  return {};
}

}  // namespace belmo::shell
