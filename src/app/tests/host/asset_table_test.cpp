/*
 * Checks how serve_asset answers a request target from a packed table: the fallbacks a path goes
 * through, the content type chosen, the error when there is no entry page, and percent decoding;
 * it also checks lookup and the built-in page. A sample set of six files is packed once and shared
 * by the tests.
 */
#include "app/host/asset_table.hpp"
#include "app/host/asset_pack.hpp"
#include "app/host/embedded_assets.hpp"

#include <gtest/gtest.h>

namespace tovana::app {
namespace {

PackedAssets packed(std::vector<AssetFile> files) {
  // Dereferences without a check, so every file set given here must pack.
  return *pack_assets(std::move(files), /*quality=*/1);
}

const PackedAssets& sample_set() {
  // Static, so the set is packed once and each test takes its table from the same copy.
  static const PackedAssets set =
      packed({{"/index.html", "entry"}, {"/icon.png", "png"}, {"/_not-found.html", "missing"},
              {"/chunks/app-1f2e.js", "code"}, {"/docs/index.html", "docs"},
              {"/fonts/a.woff2", "font"}});
  return set;
}

AssetTable sample() {
  return sample_set().table();
}

TEST(AssetTable, FallbacksAndContentTypes) {
  struct Case {
    std::string_view target;
    std::string_view body;
    std::string_view type;
  };
  // Query strings and fragments are dropped before lookup, an empty target is served like "/", a
  // name without extension finds its .html file or its folder's index.html, and %5F decodes to "_"
  // first.
  const Case cases[] = {
      {"/", "entry", "text/html; charset=utf-8"},
      {"", "entry", "text/html; charset=utf-8"},
      {"/icon.png?icon.20wux0nzmi6bq.png", "png", "image/png"},
      {"/chunks/app-1f2e.js", "code", "text/javascript; charset=utf-8"},
      {"/locales", "entry", "text/html; charset=utf-8"},  // three misses, then the entry page
      {"/_not-found", "missing", "text/html; charset=utf-8"},
      {"/%5Fnot-found.html", "missing", "text/html; charset=utf-8"},
      {"/docs", "docs", "text/html; charset=utf-8"},
      {"/fonts/a.woff2#x", "font", "font/woff2"},
  };
  AssetTable table = sample();
  for (const auto& c : cases) {
    AssetResponse r = serve_asset(table, c.target);
    EXPECT_EQ(r.status, 200u) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.content_type, c.type) << c.target;
  }
}

TEST(AssetTable, WithoutAnEntryPageAnUnknownPathIsAnError) {
  PackedAssets set = packed({{"/icon.png", "png"}});
  AssetTable table = set.table();
  AssetResponse r = serve_asset(table, "/%E4%B8%AD/x%FF");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.content_type, "text/plain");
  // With no index.html the unknown path ends in a 500 whose body carries the decoded path, with
  // %FF turned into the same three bytes that each surrogate byte becomes in PercentDecoding.
  EXPECT_EQ(r.body, "asset not found: \xE4\xB8\xAD/x\xEF\xBF\xBD");
}

TEST(AssetTable, LookupAddsTheLeadingSlash) {
  AssetTable table = sample();
  EXPECT_EQ(table.lookup("icon.png"), "png");
  EXPECT_EQ(table.lookup("/icon.png"), "png");
  EXPECT_FALSE(table.lookup("/icon"));
  EXPECT_FALSE(AssetTable().lookup("/index.html"));
}

TEST(AssetTable, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // A % not followed by two hex digits is kept as written.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

TEST(AssetTable, TheBuiltInPageLoadsItsScript) {
  AssetTable table = embedded_assets();
  AssetResponse page = serve_asset(table, "/?token=abc");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // The built-in page carries the token into its script's address, and that script is served as
  // JavaScript.
  EXPECT_NE(page.body.find("/host.js?token="), std::string::npos);
  EXPECT_EQ(serve_asset(table, "/host.js?token=abc").content_type,
            "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace tovana::app
