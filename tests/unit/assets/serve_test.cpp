// Answering requests of the asset origin from the fixture page.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "framework/assets.hpp"
#include "support.hpp"
#include "test_assets_fixture.hpp"
#include "text/utf8.hpp"

namespace {

using assets_test::as_string;
using assets_test::files_under;
using assets_test::parse_csp;
using assets_test::read_file;

using namespace std::string_literals;

std::string configured_csp() {
  // at() throws when app.security.csp is missing, so a changed config file fails the tests instead
  // of serving an empty policy.
  auto doc = nlohmann::json::parse(read_file(ORVEL_CONFIG_FILE));
  return doc.at("app").at("security").at("csp").get<std::string>();
}

framework::AssetResponse serve(std::string_view path, const std::string& csp = configured_csp()) {
  auto r = framework::serve_asset(fixture_page::assets(), csp, path);
  // Throwing makes a missing answer fail the test with the path instead of dereferencing an empty
  // optional.
  if (!r) throw std::runtime_error("nothing served for " + std::string(path));
  return *r;
}

// The nonce values that the policy lists in a directive.
std::vector<std::string> nonces(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    // The source "'nonce-42'" has size 10; substr(7, 2) skips the seven-character prefix and drops
    // the closing quote, giving "42".
    if (s.rfind("'nonce-", 0) == 0) out.push_back(s.substr(7, s.size() - 8));
  }
  return out;
}

TEST(AssetKey, NormalisesRequestPaths) {
  // An empty path, "/" and "//" all mean the page. Only one trailing "/" is dropped, so "/sub//"
  // keeps one. Percent escapes are decoded, but malformed escapes stay literal. Decoded bytes that
  // are not valid UTF-8 become U+FFFD, and an encoded NUL survives as a real NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"//", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/sub/", "/sub"},
      {"/sub//", "/sub/"},
      {"/%61pp.js", "/app.js"},
      {"/%E6%96%87%E6%A1%A3%201.txt", "/文档 1.txt"},
      {"/%2Fapp.js", "//app.js"},  // decoded before the leading "/" is dropped
      {"/a%2", "/a%2"},            // not an escape: kept as written
      {"/a%zz", "/a%zz"},
      {"/%FF", "/\uFFFD"},
      {"/%E4%B8", "/\uFFFD"},                 // a cut-off character is one replacement
      {"/%ED%A0%80", "/\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is not UTF-8
      {"/%C0%AF", "/\uFFFD\uFFFD"},           // nor is an overlong "/"
      {"/%F0%9F%98%80", "/\U0001F600"},
      {"/a%00b", "/a\0b"s},
  };
  for (const auto& [path, key] : cases) {
    EXPECT_EQ(framework::asset_key_for_path(path), key) << path;
  }
}

TEST(ServeAsset, ResolvesEachPathToItsEntry) {
  // The cases show the lookup order. The exact key comes first, then the key with ".html", then
  // the key with "/index.html". Anything else falls back to the page. Matching is case-sensitive,
  // so "/upper.txt" gets the page while "/Upper.txt" gets its own file.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index", "/index.html"},       // through ".html"
      {"/admin", "/index.html"},       // nothing matches: the page
      {"/INDEX.HTML", "/index.html"},  // case differs: falls back to the page
      {"/upper.txt", "/index.html"},
      {"/Upper.txt", "/Upper.txt"},
      {"/sub", "/sub/index.html"},  // through "/index.html"
      {"/sub/", "/sub/index.html"},
      {"/sub/page", "/sub/page.html"},
      {"/sub/page.html/", "/sub/page.html"},  // one trailing "/" is dropped
      {"/app.js", "/app.js"},
      {"app.js", "/app.js"},
      {"/app.js//", "/index.html"},  // only one trailing "/" is dropped
      {"/%61pp.js", "/app.js"},
      {"/%E6%96%87%E6%A1%A3%201.txt", "/文档 1.txt"},
      {"/%FF", "/index.html"},
      {"/%2Fapp.js", "/index.html"},
      {"/../app.js", "/index.html"},  // keys are names, never file-system paths
  };
  for (const auto& [path, key] : cases) {
    EXPECT_EQ(serve(path).key, key) << path;
  }
}

TEST(ServeAsset, FailsWhenNothingAndNoPageServes) {
  auto entry = fixture_page::assets().entries()[0];
  // A table holding only its first entry and no page: a missing key has no page to fall back to
  // and gives nothing, while the entry's own key is still served.
  const framework::AssetEntry entries[] = {entry};
  framework::AssetTable no_page(entries, {}, {});
  EXPECT_FALSE(framework::serve_asset(no_page, configured_csp(), "/").has_value());
  EXPECT_FALSE(framework::serve_asset(no_page, configured_csp(), "/missing").has_value());
  EXPECT_TRUE(framework::serve_asset(no_page, configured_csp(), std::string(entry.key)).has_value());
}

TEST(ServeAsset, NonPageAssetsAreTheFileBytesWithoutPolicy) {
  const auto files = files_under(ORVEL_FIXTURE_DIR);
  // Non-page bodies must equal the fixture files on disk byte for byte, and only pages carry a
  // policy.
  for (const std::string key : {"/app.js", "/image.png", "/noise.bin", "/Upper.txt"}) {
    auto r = serve(key);
    EXPECT_EQ(as_string(r.body), files.at(key)) << key;
    EXPECT_FALSE(r.csp.has_value()) << key;
  }
}

TEST(ServeAsset, ContentTypesOfTheFixture) {
  EXPECT_EQ(serve("/").mime, "text/html; charset=utf-8");
  EXPECT_EQ(serve("/app.js").mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(serve("/image.png").mime, "image/png");
  EXPECT_EQ(serve("/noise.bin").mime, "application/octet-stream");
  EXPECT_EQ(serve("/Upper.txt").mime, "text/plain; charset=utf-8");
}

TEST(ServePage, NoncesReplacePlaceholdersAndEnterThePolicy) {
  auto r = serve("/");
  ASSERT_TRUE(r.csp.has_value());
  const auto body = as_string(r.body);
  // The body is checked for leftover placeholders and the policy for the nonces that replaced
  // them, so both sides of each substitution are tested.
  const auto policy = parse_csp(*r.csp);
  EXPECT_EQ(body.find(framework::kScriptNoncePlaceholder), std::string::npos);
  EXPECT_EQ(body.find(framework::kStyleNoncePlaceholder), std::string::npos);

  auto script = nonces(policy.at("script-src"));
  auto style = nonces(policy.at("style-src"));
  ASSERT_EQ(script.size(), 1U);
  ASSERT_EQ(style.size(), 1U);
  for (const auto& n : {script[0], style[0]}) {
    // Each nonce is one to twenty decimal digits, and stoull not throwing shows it fits in an
    // unsigned 64-bit integer.
    EXPECT_TRUE(std::regex_match(n, std::regex("[0-9]{1,20}"))) << n;
    EXPECT_NO_THROW((void)std::stoull(n)) << n;
  }
  EXPECT_NE(body.find("<script nonce=\"" + script[0] + "\">"), std::string::npos);
  EXPECT_NE(body.find("<style nonce=\"" + style[0] + "\">"), std::string::npos);
  EXPECT_NE(body.find("style " + style[0] + " twice"), std::string::npos) << "every occurrence is replaced";
}

TEST(ServePage, PolicyKeepsTheConfiguredDirectivesAndAddsHashes) {
  auto r = serve("/index.html");
  const auto configured = parse_csp(configured_csp());
  const auto policy = parse_csp(*r.csp);
  // No directive is added or lost. Every directive other than script-src and style-src is copied
  // unchanged, with its sources in order.
  EXPECT_EQ(policy.size(), configured.size());
  for (const auto& [name, sources] : configured) {
    if (name == "script-src" || name == "style-src") continue;
    EXPECT_EQ(policy.at(name), sources) << name;
  }
  const auto& script_src = policy.at("script-src");
  const auto& configured_script = configured.at("script-src");
  ASSERT_GE(script_src.size(), configured_script.size());
  // The configured script sources form the head of script-src. The nonce and the page's script
  // hashes follow; the hashes are only checked for presence, not position.
  EXPECT_TRUE(std::equal(configured_script.begin(), configured_script.end(), script_src.begin()))
      << "configured sources come first";
  for (const auto& h : fixture_page::assets().hashes("/index.html")) {
    EXPECT_NE(std::find(script_src.begin(), script_src.end(), h), script_src.end()) << h;
  }
  const auto& style_src = policy.at("style-src");
  EXPECT_EQ(style_src[0], "'self'");
  EXPECT_EQ(style_src[1], "'unsafe-inline'");
}

TEST(ServePage, DirectivesAreCreatedAndGetSelfFirst) {
  struct Case {
    std::string configured;
    std::vector<std::string> script_head;  // sources before the added ones
    std::vector<std::string> style_head;
  };
  // A missing directive is created holding 'self'. 'self' is put first unless the directive
  // already lists it in any case, so "'SELF'" stays alone. Empty directives and stray whitespace
  // are skipped. Each page then adds one nonce to style-src, and one nonce plus the page's hashes
  // to script-src.
  const Case cases[] = {
      {"", {"'self'"}, {"'self'"}},
      {"default-src 'none'", {"'self'"}, {"'self'"}},
      {"default-src 'none'; style-src 'unsafe-inline'; script-src https://cdn.example",
       {"'self'", "https://cdn.example"},
       {"'self'", "'unsafe-inline'"}},
      {"script-src 'SELF'; style-src 'self' data:", {"'SELF'"}, {"'self'", "data:"}},
      {" ;; script-src\t'none' ; ", {"'self'", "'none'"}, {"'self'"}},
  };
  for (const auto& c : cases) {
    auto r = serve("/", c.configured);
    const auto policy = parse_csp(*r.csp);
    const auto& script = policy.at("script-src");
    const auto& style = policy.at("style-src");
    ASSERT_GE(script.size(), c.script_head.size()) << c.configured;
    EXPECT_TRUE(std::equal(c.script_head.begin(), c.script_head.end(), script.begin())) << c.configured;
    EXPECT_EQ(script.size(), c.script_head.size() + 1 + fixture_page::assets().hashes("/index.html").size())
        << c.configured;
    ASSERT_EQ(style.size(), c.style_head.size() + 1) << c.configured;
    EXPECT_TRUE(std::equal(c.style_head.begin(), c.style_head.end(), style.begin())) << c.configured;
  }
}

TEST(ServePage, EveryLoadHasFreshNonces) {
  auto a = parse_csp(*serve("/").csp);
  auto b = parse_csp(*serve("/").csp);
  // Two loads of the same page must differ, and within one load the script and style nonces must
  // differ too.
  EXPECT_NE(nonces(a.at("script-src")), nonces(b.at("script-src")));
  EXPECT_NE(nonces(a.at("style-src")), nonces(b.at("style-src")));
  EXPECT_NE(nonces(a.at("script-src")), nonces(a.at("style-src")));
}

TEST(ServePage, NoScriptNonceWithoutItsPlaceholder) {
  // /sub/page resolves to /sub/page.html, whose body has no script-nonce placeholder. Its policy
  // gets no script nonce but still ends with that page's script hashes in the order hashes() gives
  // them, and it still gets a style nonce.
  auto r = serve("/sub/page");
  const auto policy = parse_csp(*r.csp);
  EXPECT_TRUE(nonces(policy.at("script-src")).empty());
  const auto scripts = fixture_page::assets().hashes("/sub/page.html");
  const auto& script_src = policy.at("script-src");
  EXPECT_EQ(std::vector<std::string>(script_src.end() - static_cast<long>(scripts.size()), script_src.end()), scripts);
  auto style = nonces(policy.at("style-src"));
  ASSERT_EQ(style.size(), 1U);
  EXPECT_NE(as_string(r.body).find("<style nonce=\"" + style[0] + "\">"), std::string::npos);
}

TEST(ServePage, InvalidUtf8InAPageIsReplaced) {
  auto r = serve("/sub/bad.html");
  const auto body = as_string(r.body);
  // Each invalid run in the stored page is replaced by U+FFFD, and utf8_lossy leaving the whole
  // body unchanged shows that nothing invalid remains.
  EXPECT_NE(body.find("<body>\uFFFD\uFFFD ok \uFFFD</body>"), std::string::npos) << body;
  EXPECT_EQ(text::utf8_lossy(body), body) << "the served page is valid UTF-8";
}

TEST(ContentType, ByExtensionThenByContent) {
  const std::string png = "\x89PNG\r\n\x1a\n rest";
  const std::string ttf = "\x00\x01\x00\x00 rest"s;
  const std::string ico = "\x00\x00\x01\x00\x01\x00"s;
  // Text formats are decided by extension in any case, even when the body starts with a PNG
  // signature. Without a known extension the content signature decides. A dot in a folder name is
  // no extension. An image extension whose bytes lack the signature, or a RIFF body without the
  // WEBP marker, gives application/octet-stream, as does an empty body with no extension.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/a.html", "", "text/html; charset=utf-8"},
      {"/a.js", "", "text/javascript; charset=utf-8"},
      {"/a.mjs", "", "text/javascript; charset=utf-8"},
      {"/A.JS", "", "text/javascript; charset=utf-8"},
      {"/a.css", "", "text/css; charset=utf-8"},
      {"/version.json", "", "application/json"},
      {"/fonts/OFL.txt", "", "text/plain; charset=utf-8"},
      {"/manifest.webmanifest", "", "application/manifest+json"},
      {"/logo.svg", "<svg/>", "image/svg+xml"},
      {"/engine.wasm", "\0asm"s, "application/wasm"},
      {"/a.js", png, "text/javascript; charset=utf-8"},  // the name decides for text formats
      {"/icon", png, "image/png"},
      {"/photo.jpg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"/anim.gif", "GIF89a..", "image/gif"},
      {"/old.gif", "GIF87a..", "image/gif"},
      {"/pic.webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"/pic.webp", "RIFF\x10\0\0\0WAVEfmt "s, "application/octet-stream"},
      {"/favicon.ico", ico, "image/x-icon"},
      {"/f.woff", "wOFF....", "font/woff"},
      {"/f.woff2", "wOF2....", "font/woff2"},
      {"/f.ttf", ttf, "font/ttf"},
      {"/f.otf", "OTTO....", "font/otf"},
      {"/fake.png", "not an image", "application/octet-stream"},
      {"/v1.2/icon", png, "image/png"},  // a dot in a folder name is no extension
      {"/empty", "", "application/octet-stream"},
  };
  for (const auto& [key, body, mime] : cases) {
    // The span views the string's bytes in place; the "s" literals keep their embedded NULs in the
    // body.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    EXPECT_EQ(framework::asset_content_type(key, bytes), mime) << key;
  }
}

}  // namespace
