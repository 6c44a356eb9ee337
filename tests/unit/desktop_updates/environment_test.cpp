/*
 * Checks how the updater's minisign public key is pulled from configuration text. The shipped app
 * configuration must yield a key that decodes from base64 and parses as a minisign public key. A
 * table of JSON texts pins that only a string at plugins.updater.pubkey is accepted.
 */
#include <gtest/gtest.h>

#include "desktop_updates/environment.hpp"
#include "desktop_updates/minisign.hpp"
#include "support.hpp"
#include "text/base64.hpp"

namespace du = desktop_updates;

namespace {

TEST(Environment, ShippedConfigurationCarriesAUsableMinisignKey) {
  const auto key_text = du::pubkey_from_config_text(test_support::read_file(ORVEL_APP_CONFIG_PATH));
  ASSERT_TRUE(key_text);
  EXPECT_EQ(key_text->size(), 152u);
  const auto decoded = text::base64_decode(*key_text);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(du::parse_minisign_public_key(du::as_text(*decoded)));
}

TEST(Environment, PubkeyOnlyFromAStringAtItsPlace) {
  // JSON escapes are decoded before the comparison. Text after the document gives no key,
  // including a NUL and junk past the closing brace; the explicit length of 46 keeps that NUL in
  // the view.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"({"plugins":{"updater":{"pubkey":"abc="}}})", "abc="},
      {R"({"plugins":{"updater":{"pubkey":"a\u0062c="}}})", "abc="},
      {R"({"plugins":{"updater":{"pubkey":5}}})", std::nullopt},
      {R"({"plugins":{"updater":{"pubkey":null}}})", std::nullopt},
      {R"({"plugins":{"updater":{}}})", std::nullopt},
      {R"({"plugins":{"updater":[]}})", std::nullopt},
      {R"({"plugins":[]})", std::nullopt},
      {R"({"pubkey":"abc="})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"plugins":{"updater":{"pubkey":"abc="}}} x)", std::nullopt},
      {std::string_view("{\"plugins\":{\"updater\":{\"pubkey\":\"abc=\"}}}\0junk", 46), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(du::pubkey_from_config_text(text), expected) << text;
}

}  // namespace
