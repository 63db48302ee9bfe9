/*
 * Checks how a request path leads to an embedded file. Table compresses small in-memory files with
 * Brotli, plans their slots and hands out a store over them, so the lookup order can be tested
 * with keys chosen for each case. The last test takes the store built into the program instead and
 * checks its page, script, style sheet and script hash. Lookups go two ways: store.get wants the
 * exact key, while serve_asset also tries other spellings and falls back to the main page.
 */
#include "shell/embedded_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace belmo::shell {
namespace {

std::vector<unsigned char> compress(const std::string& text) {
  // The size goes in as the capacity of out and comes back as the number of bytes written, so out
  // is cut to it afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small table built the way the embedding tool builds the program's one.
struct Table {
  std::vector<std::string> keys;
  std::vector<std::vector<unsigned char>> data;
  std::vector<AssetEntry> rows;
  std::vector<std::uint32_t> slots;

  using Files = std::vector<std::pair<std::string, std::string>>;
  explicit Table(const Files& files) {
    for (const auto& [key, content] : files) {
      keys.push_back(key);
      data.push_back(compress(content));
    }
    // The views point into the strings of keys, so they are taken in a second loop, once keys has
    // stopped growing: a push_back that reallocates could leave them dangling.
    std::vector<std::string_view> views;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      rows.push_back({keys[i], data[i]});
      views.push_back(keys[i]);
    }
    slots = plan_asset_slots(views);
  }
  EmbeddedAssetStore store() const { return EmbeddedAssetStore(rows, slots, {}); }
};

TEST(EmbeddedAssets, ServesInTheLookupOrder) {
  const Table table(Table::Files{{"/index.html", "<main page>"},
                     {"/about.html", "<about>"},
                     {"/docs/index.html", "<docs>"},
                     {"/docs", "<a file named docs>"},
                     {"/assets/app-1.js", "export const x = 1;"}});
  const auto store = table.store();

  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  // "/docs/" loses its slash and meets the file "/docs" before "/docs/index.html" gets a turn.
  // "/INDEX.HTML" matches no key and gets the main page only as the fallback.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/assets/app-1.js", "/assets/app-1.js", "text/javascript"},
      {"assets//app-1.js", "/assets/app-1.js", "text/javascript"},
      {"/about", "/about.html", "text/html"},          // then path + ".html"
      {"/about/", "/about.html", "text/html"},         // one trailing "/" dropped
      {"/docs", "/docs", "application/octet-stream"},  // the path itself comes first
      {"/docs/", "/docs", "application/octet-stream"},
      {"/sales/today", "/index.html", "text/html"},    // a route of the front end
      {"/missing.css", "/index.html", "text/html"},
      {"/INDEX.HTML", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(store, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->media_type, c.type) << c.path;
  }
  EXPECT_EQ(serve_asset(store, "/about")->content, "<about>");
  EXPECT_EQ(store.get("/assets/app-1.js"), "export const x = 1;");
  EXPECT_FALSE(store.get("/Index.html"));  // keys compare byte for byte
  // A direct get adds no leading slash, though serve_asset accepts "assets//app-1.js" above.
  EXPECT_FALSE(store.get("index.html"));

  // path + "/index.html" when neither the path nor path + ".html" exists.
  const Table nested(Table::Files{{"/index.html", "root"}, {"/docs/index.html", "<docs>"}});
  EXPECT_EQ(serve_asset(nested.store(), "/docs")->key, "/docs/index.html");

  // Without "/index.html" an unknown path is not found.
  const Table bare(Table::Files{{"/app.js", "1"}});
  EXPECT_FALSE(serve_asset(bare.store(), "/nothing"));
}

TEST(EmbeddedAssets, TheProgramCarriesItsOwnFrontEnd) {
  const auto store = EmbeddedAssetStore::built_in();
  auto page = serve_asset(store, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_NE(page->content.find("<script type=\"module\" src=\"/app.js\">"), std::string::npos);
  auto script = store.get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("get_pending_sync_status"), std::string::npos);
  EXPECT_TRUE(store.get("/style.css"));
  // One script hash per script file, for every page.
  const auto hashes = store.hashes_for_page("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  // The opening quote and sha256- take 8 characters, the Base64 of a 32-byte digest 44 and the
  // closing quote 1: 8 + 44 + 1 = 53.
  EXPECT_EQ(hashes[0].value.size(), 53u);
  EXPECT_TRUE(hashes[0].value.starts_with("'sha256-"));
}

}  // namespace
}  // namespace belmo::shell
