/*
 * Finds front-end files in the embedded table and unpacks them for the shell. A request path
 * becomes a key, serve_asset tries that key and its fallbacks through the store, and the first hit
 * is returned with its media type. Each get decompresses afresh, and the store holds only views,
 * so the tables must outlive it.
 */
#include "shell/embedded_assets.hpp"

#include "shell/embedded_table.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace belmo::shell {

EmbeddedAssetStore EmbeddedAssetStore::built_in() {
  return EmbeddedAssetStore(embedded::rows(), embedded::slots(), embedded::script_hashes());
}

EmbeddedAssetStore::EmbeddedAssetStore(std::span<const AssetEntry> rows, std::span<const std::uint32_t> slots,
                                       std::span<const ScriptHash> script_hashes)
    : rows_(rows), slots_(slots), hashes_(script_hashes) {}

const AssetEntry* EmbeddedAssetStore::find(std::string_view key) const {
  const std::size_t size = slots_.size();
  // A slot table is a power of two in size; anything else was not planned
  // by plan_asset_slots and finds nothing.
  if (size == 0 || (size & (size - 1)) != 0) return nullptr;
  // The mask acts as a modulo because the size is a power of two: with 8 slots, hash 13 starts at
  // slot 5.
  std::size_t s = static_cast<std::size_t>(asset_key_hash(key)) & (size - 1);
  for (std::size_t probes = 0; probes < size; ++probes) {
    const std::uint32_t slot = slots_[s];
    // An empty slot ends the search, since the planner would have placed the key there. The range
    // check comes before the row is indexed.
    if (slot == 0 || slot > rows_.size()) return nullptr;
    const AssetEntry& row = rows_[slot - 1];
    if (row.key == key) return &row;
    s = (s + 1) & (size - 1);
  }
  return nullptr;
}

bool EmbeddedAssetStore::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> EmbeddedAssetStore::get(std::string_view key) const {
  const AssetEntry* row = find(key);
  if (row == nullptr) return std::nullopt;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::array<uint8_t, 16384> buffer{};
  const uint8_t* next_in = row->value.data();
  std::size_t avail_in = row->value.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The whole stream is given at once, so a request for more input means it is cut short: the loop
  // ends and the result counts as failure.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // What avail_out has lost is what this round produced.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::vector<ScriptHash> EmbeddedAssetStore::hashes_for_page(std::string_view) const {
  return {hashes_.begin(), hashes_.end()};
}

std::string asset_key_for_path(std::string_view path) {
  // "/" becomes empty and then "index.html", while "/app/" ends as the key "/app".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) path = "index.html";
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Components joined with "/": empty components (from "a//b") are dropped.
  std::string key;
  std::size_t start = 0;
  // For "a//b" the ends found are 1, 2 and 4; the empty middle part adds nothing, giving "/a/b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      key += '/';
      key.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  // Reached when the path held only slashes, such as "///".
  if (key.empty()) key.push_back('/');
  return key;
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssetStore& store, std::string_view path) {
  const std::string key = asset_key_for_path(path);
  // "/orders" tries "/orders", "/orders.html", "/orders/index.html" and "/index.html". An unknown
  // path thus gets the main page, typed by the key that answered and not by the one requested.
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    if (auto content = store.get(candidate)) {
      return ServedAsset{candidate, std::move(*content), std::string(media_type_for(candidate))};
    }
  }
  return std::nullopt;
}

std::string_view media_type_for(std::string_view key) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},      {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},        {".json", "application/json"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},       {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},    {".ttf", "font/ttf"},            {".woff", "font/woff"},
      {".woff2", "font/woff2"},    {".txt", "text/plain"},          {".wasm", "application/wasm"},
  };
  // Only the last component is searched, so the dot in "/v1.2/readme" is no extension;
  // "app.min.js" yields ".js".
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto ext = name.substr(dot);
    for (const auto& k : kinds) {
      if (k.ext == ext) return k.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace belmo::shell
