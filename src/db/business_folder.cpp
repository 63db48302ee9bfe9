#include "db/business_folder.hpp"

#include "shell/globals.hpp"
#include "util/text.hpp"

#include <sodium.h>

#include <array>
#include <cassert>

namespace belmo::db {
namespace {

// The longest file name the file system takes (NAME_MAX), in bytes.
constexpr size_t kMaxFolderName = 255;

// How much of an over-long name a hashed name keeps, in bytes.
constexpr size_t kHashedNameHead = 128;

// Steps 3 and 4 of the mapping: the separators and NUL become "_", then each
// ".." becomes "_", scanning left to right without overlap.
std::string map_folder_characters(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (c == '\0' || c == '/' || c == '\\' || c == ':') c = '_';
    if (c == '.' && i + 1 < id.size() && id[i + 1] == '.') {
      out.push_back('_');
      ++i;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  // sodium_init is safe to call from any thread and more than once; SHA-256
  // does not depend on its outcome.
  static const int sodium_ready [[maybe_unused]] = sodium_init();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), crypto_hash_sha256_BYTES * 2);
}

// The first `limit` bytes of `text` at most, not cutting a UTF-8 sequence.
std::string_view utf8_head(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return text.substr(0, cut);
}

// The mapping leaves two kinds of names that cannot serve as a business's own
// folder: "." (which is "businesses" itself) and names longer than the file
// system allows. Those get "<head>:<sha256 of the mapped name in hex>", where
// <head> is empty for "." and the first 128 bytes (at most) of the mapped
// name for a long one, so the folder stays recognisable. No ordinary name
// contains ":" (the mapping turns it into "_"), so a hashed name never meets
// an ordinary one; the hash keeps two hashed names apart; the name is at most
// 128 + 1 + 64 bytes. Identifiers that the mapping already joins (such as
// "a/b" and "a_b") still share their folder.
//
// Every other mapped name is usable as it is: it is not empty (trimming left
// something and the mapping never drops a character without writing one), it
// holds neither NUL nor "/", and it cannot be ".." or contain it.
std::string hashed_folder_name(const std::string& mapped) {
  const std::string_view head = mapped == "." ? std::string_view() : utf8_head(mapped, kHashedNameHead);
  std::string name(head);
  name.push_back(':');
  name += sha256_hex(mapped);
  return name;
}

}  // namespace

std::string business_folder_name(std::optional<std::string_view> business_id) {
  if (!business_id) return std::string(kDefaultBusinessFolder);
  const std::string trimmed = util::trim_white_space(*business_id);
  if (trimmed.empty()) return std::string(kDefaultBusinessFolder);
  std::string mapped = map_folder_characters(trimmed);
  std::string name = mapped == "." || mapped.size() > kMaxFolderName ? hashed_folder_name(mapped) : std::move(mapped);
  // One path component, and one that names a folder of its own.
  assert(!name.empty() && name != "." && name != ".." && name.size() <= kMaxFolderName);
  assert(name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
  return name;
}

std::filesystem::path business_dir(std::optional<std::string_view> business_id) {
  const std::filesystem::path& app = shell::app_dir();
  return app / "businesses" / business_folder_name(business_id);
}

std::filesystem::path side_file_path(const std::filesystem::path& path, std::string_view suffix) {
  std::string text = path.native();
  text.append(suffix);
  return std::filesystem::path(std::move(text));
}

}  // namespace belmo::db
