// The embedded front end: a read-only table of Brotli-compressed files, and
// the lookup order by which the shell serves a path of its own scheme.
// The store is a small descriptor over tables that are never copied; every
// method may be called from any thread.
#pragma once

#include "shell/asset_table.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::shell {

class EmbeddedAssetStore {
 public:
  // The program's table, built from frontend/.
  static EmbeddedAssetStore built_in();

  // `slots` must be plan_asset_slots over the rows' keys in row order.
  EmbeddedAssetStore(std::span<const AssetEntry> rows, std::span<const std::uint32_t> slots,
                     std::span<const ScriptHash> script_hashes);

  // The file under exactly this key, decompressed into a new buffer; nothing
  // for a key that is not stored (keys compare byte for byte) or a stream
  // that does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;

  // Every row in table order, with its stored (compressed) bytes.
  std::span<const AssetEntry> entries() const { return rows_; }

  // The script hashes applied to every page; no page has hashes of its own.
  std::vector<ScriptHash> hashes_for_page(std::string_view key) const;

 private:
  const AssetEntry* find(std::string_view key) const;

  std::span<const AssetEntry> rows_;
  std::span<const std::uint32_t> slots_;
  std::span<const ScriptHash> hashes_;
};

struct ServedAsset {
  std::string key;         // the key that answered, "/index.html"
  std::string content;     // decompressed
  std::string media_type;  // "text/html", "text/javascript", ...
};

// The key a request path tries first: one trailing "/" dropped, empty means
// "index.html", one leading "/" dropped, then "/" + the components.
std::string asset_key_for_path(std::string_view path);

// Serves `path`: the path itself, then path + ".html", then
// path + "/index.html", then "/index.html"; nothing when none is stored.
std::optional<ServedAsset> serve_asset(const EmbeddedAssetStore& store, std::string_view path);

// The media type of a key by its extension ("application/octet-stream" for
// an unknown one).
std::string_view media_type_for(std::string_view key);

}  // namespace belmo::shell
