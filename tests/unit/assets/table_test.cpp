// The embedded tables as the build produced them: the fixture page and the shipped page.
#include <gtest/gtest.h>

#include <set>

#include "embed.hpp"
#include "framework/generated.hpp"
#include "support.hpp"
#include "test_assets_fixture.hpp"

namespace {

using assets_test::as_string;
using assets_test::ends_with;
using assets_test::files_under;
using assets_test::read_file;
using assets_test::sorted;

// Builds the hash list the table should hold for external scripts: one embed::csp_hash per key
// ending in ".js", in key order. Callers sort both sides before comparing.
std::vector<std::string> expected_script_hashes(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [key, bytes] : files) {
    if (ends_with(key, ".js")) out.push_back(embed::csp_hash(bytes));
  }
  return out;
}

std::vector<std::string> script_hashes_of(const framework::AssetTable& table) {
  // Asks for a page the table does not hold. As the /sub/page.html and shipped-index checks show,
  // such a page gets only the script-file hashes, with no inline ones.
  return table.hashes("/no-such-page.html");
}

TEST(FixtureTable, EveryFileIsOneEntryThatDecodesToItsBytes) {
  const auto files = files_under(ORVEL_FIXTURE_DIR);
  const auto& table = fixture_page::assets();
  std::set<std::string> keys;
  for (const auto& e : table.entries()) keys.insert(std::string(e.key));
  std::set<std::string> file_keys;
  for (const auto& [key, bytes] : files) file_keys.insert(key);
  EXPECT_EQ(keys, file_keys);
  // The set drops repeated keys. If a key were stored twice, entries() would be longer than the
  // set even though the key sets match.
  EXPECT_EQ(keys.size(), table.entries().size()) << "a key is stored twice";

  for (const auto& [key, bytes] : files) {
    auto decoded = table.get(key);
    ASSERT_TRUE(decoded.has_value()) << key;
    EXPECT_EQ(as_string(*decoded), bytes) << key;
  }
}

TEST(FixtureTable, FilesThatDoNotShrinkAreStoredFourBytesLonger) {
  const auto files = files_under(ORVEL_FIXTURE_DIR);
  bool noise_seen = false;
  for (const auto& e : fixture_page::assets().entries()) {
    const auto& file = files.at(std::string(e.key));
    // Any entry not stored smaller than its file must be exactly four bytes over it. Entries that
    // did shrink are not checked here.
    if (e.data.size() >= file.size()) {
      EXPECT_EQ(e.data.size(), file.size() + 4) << e.key;
    }
    // Requiring /noise.bin to be seen keeps the size rule from passing vacuously if that fixture
    // file disappears.
    if (e.key == "/noise.bin") {
      noise_seen = true;
      EXPECT_EQ(e.data.size(), file.size() + 4);
    }
  }
  EXPECT_TRUE(noise_seen);
}

TEST(FixtureTable, ScriptHashesAreThoseOfTheJsFilesOnly) {
  const auto files = files_under(ORVEL_FIXTURE_DIR);
  const auto expected = expected_script_hashes(files);
  // The fixture holds exactly one .js file. This keeps the comparison from passing on two empty
  // lists.
  ASSERT_EQ(expected.size(), 1U);
  EXPECT_EQ(sorted(script_hashes_of(fixture_page::assets())), sorted(expected));
}

TEST(FixtureTable, PageHashesAreItsInlineScriptsThenTheScriptHashes) {
  const auto& table = fixture_page::assets();
  const auto scripts = script_hashes_of(table);
  // The file has CRLF line ends; the browser hashes the text with "\n".
  std::vector<std::string> expected = {embed::csp_hash("\nwindow.fixture = \"<b>\";\n"),
                                       embed::csp_hash("window.second = 2")};
  // Inline script hashes come first, in page order, followed by the script-file hashes. A page
  // with no inline script gets just the latter.
  expected.insert(expected.end(), scripts.begin(), scripts.end());
  EXPECT_EQ(table.hashes("/index.html"), expected);
  EXPECT_EQ(table.hashes("/sub/page.html"), scripts);
}

TEST(FixtureTable, LookupIsExactAndCaseSensitive) {
  const auto& table = fixture_page::assets();
  EXPECT_TRUE(table.contains("/Upper.txt"));
  EXPECT_FALSE(table.contains("/upper.txt"));
  EXPECT_FALSE(table.contains("Upper.txt"));
  EXPECT_FALSE(table.get("/upper.txt").has_value());
  EXPECT_FALSE(table.get("/sub").has_value());
}

TEST(FixtureTable, CorruptStreamGivesNothing) {
  // Taken from the first fixture entry, which decodes. Losing its last byte or adding one zero
  // byte must each make get() return nothing, while the untouched copy still decodes.
  auto good = fixture_page::assets().entries()[0].data;
  std::vector<std::uint8_t> cut(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> trailing(good.begin(), good.end());
  trailing.push_back(0);
  const framework::AssetEntry entries[] = {{"/cut.js", cut}, {"/trailing.js", trailing}, {"/good.js", good}};
  // A table built by hand from these three entries, with its other two arguments empty.
  framework::AssetTable table(entries, {}, {});
  EXPECT_FALSE(table.get("/cut.js").has_value());
  EXPECT_FALSE(table.get("/trailing.js").has_value());
  EXPECT_TRUE(table.get("/good.js").has_value());
}

TEST(GeneratedContext, ConfigTextIsTheDocumentVerbatim) {
  EXPECT_EQ(std::string(generated::config_text()), read_file(ORVEL_CONFIG_FILE));
  EXPECT_EQ(std::string(fixture_page::config_text()), read_file(ORVEL_CONFIG_FILE));
}

TEST(GeneratedContext, WindowIconIsStraightRgbaTopToBottom) {
  const auto icon = generated::default_window_icon();
  ASSERT_EQ(icon.width, 32U);
  ASSERT_EQ(icon.height, 32U);
  ASSERT_EQ(icon.rgba.size(), 4096U);
  auto px = [&](unsigned x, unsigned y) {
    // Pixels are four bytes each, row after row, so px(16, 1) starts at (1*32 + 16)*4 = 192. The
    // buffer holds 32*32*4 = 4096 bytes.
    const auto* p = &icon.rgba[(y * 32 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0)[3], 0) << "corners are transparent";
  EXPECT_EQ(px(31, 31)[3], 0);
  EXPECT_EQ(px(16, 1), (std::vector<int>{0x0b, 0x0d, 0x10, 0xff}));
  EXPECT_EQ(px(13, 19), (std::vector<int>{0xec, 0xee, 0xe8, 0xff})) << "large disc, lower left";
  EXPECT_EQ(px(22, 9), (std::vector<int>{0x3d, 0x6b, 0xff, 0xff})) << "small disc, upper right";
}

TEST(ShippedPage, EveryFileDecodesAndEveryScriptIsHashed) {
  const auto files = files_under(ORVEL_CLIENT_DIR);
  const auto& table = generated::assets();
  ASSERT_EQ(table.entries().size(), files.size());
  for (const auto& [key, bytes] : files) {
    auto decoded = table.get(key);
    ASSERT_TRUE(decoded.has_value()) << key;
    EXPECT_EQ(as_string(*decoded), bytes) << key;
  }
  const auto expected = expected_script_hashes(files);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(sorted(script_hashes_of(table)), sorted(expected));
  for (const auto& h : expected) EXPECT_EQ(h.size(), 53U);
}

TEST(ShippedPage, IndexHasNoInlineScriptAndOnlyTheStylePlaceholder) {
  const auto& table = generated::assets();
  EXPECT_EQ(table.hashes("/index.html"), script_hashes_of(table));
  const auto index = as_string(table.get("/index.html").value());
  // The shipped index must carry no script nonce placeholder. The style placeholder must appear
  // only in the form nonce="<placeholder>".
  EXPECT_EQ(index.find(framework::kScriptNoncePlaceholder), std::string::npos);
  EXPECT_NE(index.find(std::string("nonce=\"") + std::string(framework::kStyleNoncePlaceholder) + "\""),
            std::string::npos);
  EXPECT_TRUE(embed::inline_scripts(index).empty());
}

}  // namespace
