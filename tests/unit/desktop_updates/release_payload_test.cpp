/*
 * Checks the signed release record. read_release_payload parses JSON strictly into a
 * ReleasePayload, and valid_release_payload checks the result against an expected version.
 * release_payload finds this platform's integrity object in a manifest, verifies the signature
 * over the base64-decoded payload and parses it. matches_payload compares an artifact's size and
 * digest with a record. The builders record_json and patch_json produce a valid record by default
 * and take raw JSON text for each field, so each table row changes one thing.
 */
#include <gtest/gtest.h>

#include "desktop_updates/digest.hpp"
#include "desktop_updates/release_payload.hpp"
#include "support.hpp"
#include "text/base64.hpp"

namespace du = desktop_updates;
using Json = framework::Json;

namespace {

// Three distinct 64-character lower-case hexadecimal strings, the shape every digest field must
// have.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// file is always base + ".bsdiff", which is the form the reader requires. size is inserted without
// quotes, so non-numbers can be tried, and extra is spliced in just before the closing brace.
std::string patch_json(const std::string& base, const std::string& extra = "", const std::string& size = "100",
                       const std::string& base_version = "1.9.7", const std::string& base_release = "r1") {
  return R"({"baseSha256":")" + base + R"(","baseVersion":")" + base_version + R"(","baseRelease":")" + base_release +
         R"(","sha256":")" + kC + R"(","size":)" + size + R"(,"file":")" + base + R"(.bsdiff")" + extra + "}";
}

// schema and size go in as raw JSON text. patches is inserted as given, and extra is appended
// after it.
std::string record_json(const std::string& patches = "[]", const std::string& extra = "",
                        const std::string& schema = "1", const std::string& size = "1024", const std::string& sha = kA,
                        const std::string& version = "1.9.9") {
  return R"({"schemaVersion":)" + schema + R"(,"version":")" + version + R"(","sha256":")" + sha + R"(","size":)" +
         size + R"(,"patches":)" + patches + extra + "}";
}

// Both parsing and the version check must pass. The expected version 1.9.9 matches record_json's
// default.
bool accepts(std::string_view json) {
  const auto record = du::read_release_payload(du::as_bytes(json));
  return record && du::valid_release_payload(*record, "1.9.9");
}

TEST(ReleasePayloadReading, ReadsEveryField) {
  const auto record = du::read_release_payload(
      du::as_bytes(record_json("[" + patch_json(kB) + "," + patch_json(kC, "", "7", "1.9.6", "\\u00e9") + "]")));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->schema_version, 1);
  EXPECT_EQ(record->version, "1.9.9");
  EXPECT_EQ(record->sha256, kA);
  EXPECT_EQ(record->size, 1024u);
  ASSERT_EQ(record->patches.size(), 2u);
  EXPECT_EQ(record->patches[0].base_sha256, kB);
  EXPECT_EQ(record->patches[0].base_version, "1.9.7");
  EXPECT_EQ(record->patches[0].base_release, "r1");
  EXPECT_EQ(record->patches[0].sha256, kC);
  EXPECT_EQ(record->patches[0].size, 100u);
  EXPECT_EQ(record->patches[0].file, kB + ".bsdiff");
  EXPECT_EQ(record->patches[1].base_sha256, kC);
  EXPECT_EQ(record->patches[1].base_release, "\xc3\xa9");
  EXPECT_EQ(record->patches[1].size, 7u);
}

TEST(ReleasePayloadReading, RulesTable) {
  const std::string p = patch_json(kB);
  const std::pair<std::string, bool> cases[] = {
      {record_json(), true},
      {record_json("[" + p + "]"), true},
      {record_json("[" + p + "," + p + "]"), true},
      {" \t\r\n" + record_json() + " \n\r\t", true},
      {R"({"patches":[],"size":1024,"sha256":")" + kA + R"(","version":"1.9.9","schemaVersion":1})", true},
      // Escapes decode before comparison.
      {R"({"schema\u0056ersion":1,"version":"1\u002e9.9","sha256":")" + kA + R"(","size":1024,"patches":[]})", true},
      // Only white space after the value; no byte-order mark before it.
      {record_json() + "x", false},
      {record_json() + record_json(), false},
      {record_json() + ",", false},
      {record_json() + std::string("\0", 1), false},
      {record_json() + std::string("\0junk", 5), false},
      {record_json() + std::string(" \0 ", 3), false},
      {"\xEF\xBB\xBF" + record_json(), false},
      {"[" + record_json() + "]", false},
      {"", false},
      {"null", false},
      // Unknown and repeated members.
      {record_json("[]", R"(,"extra":1)"), false},
      {record_json("[]", R"(,"extra":{"a":[1]})"), false},
      {record_json("[]", R"(,"size":1024)"), false},
      {record_json("[]", R"(,"s\u0069ze":1024)"), false},
      {record_json("[" + patch_json(kB, R"(,"note":"x")") + "]"), false},
      {record_json("[" + patch_json(kB, R"(,"size":100)") + "]"), false},
      // Integers: no fraction, exponent, sign, string or overflow.
      {record_json("[]", "", "1.0"), false},
      {record_json("[]", "", "1e0"), false},
      {record_json("[]", "", "10E-1"), false},
      {record_json("[]", "", "-1"), false},
      {record_json("[]", "", "-0"), false},
      {record_json("[]", "", "01"), false},
      {record_json("[]", "", "\"1\""), false},
      {record_json("[]", "", "true"), false},
      {record_json("[]", "", "null"), false},
      {record_json("[]", "", "256"), false},
      {record_json("[]", "", "2"), false},
      {record_json("[]", "", "0"), false},
      {record_json("[]", "", "1", "1024.0"), false},
      {record_json("[]", "", "1", "1.024e3"), false},
      {record_json("[]", "", "1", "-1024"), false},
      {record_json("[]", "", "1", "18446744073709551616"), false},
      {record_json("[]", "", "1", "18446744073709551615"), false},
      // Sizes.
      {record_json("[]", "", "1", "0"), false},
      {record_json("[]", "", "1", "1"), true},
      {record_json("[]", "", "1", "314572800"), true},
      {record_json("[]", "", "1", "314572801"), false},
      {record_json("[" + patch_json(kB, "", "0") + "]"), false},
      {record_json("[" + patch_json(kB, "", "1") + "]"), true},
      {record_json("[" + patch_json(kB, "", "314572800") + "]"), true},
      {record_json("[" + patch_json(kB, "", "314572801") + "]"), false},
      {record_json("[" + patch_json(kB, "", "100.0") + "]"), false},
      // Digests: 64 lower-case hexadecimal digits.
      {record_json("[]", "", "1", "1024", std::string(63, 'a')), false},
      {record_json("[]", "", "1", "1024", std::string(65, 'a')), false},
      {record_json("[]", "", "1", "1024", std::string(63, 'a') + "A"), false},
      {record_json("[]", "", "1", "1024", std::string(63, 'a') + "g"), false},
      {record_json("[]", "", "1", "1024", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), true},
      {record_json("[" + patch_json("B" + kB.substr(1)) + "]"), false},
      {record_json("[" + patch_json(kB.substr(1)) + "]"), false},
      // Version: byte for byte.
      {record_json("[]", "", "1", "1024", kA, "v1.9.9"), false},
      {record_json("[]", "", "1", "1024", kA, " 1.9.9"), false},
      {record_json("[]", "", "1", "1024", kA, "1.9.9 "), false},
      {record_json("[]", "", "1", "1024", kA, "1.9.8"), false},
      // Patches: a list of at most two.
      {record_json("[" + p + "," + p + "," + p + "]"), false},
      {record_json("null"), false},
      {record_json("{}"), false},
      {record_json("[[]]"), false},
      {record_json("[1]"), false},
      {R"({"schemaVersion":1,"version":"1.9.9","sha256":")" + kA + R"(","size":1024})", false},
      // A patch's file is its base digest + ".bsdiff", nothing around it.
      {record_json(std::string("[") + R"({"baseSha256":")" + kB + R"(","baseVersion":"","baseRelease":"","sha256":")" +
                   kC + R"(","size":1,"file":")" + kB + R"(.BSDIFF"})" + "]"),
       false},
      {record_json(std::string("[") + R"({"baseSha256":")" + kB + R"(","baseVersion":"","baseRelease":"","sha256":")" +
                   kC + R"(","size":1,"file":"dir/)" + kB + R"(.bsdiff"})" + "]"),
       false},
      {record_json(std::string("[") + R"({"baseSha256":")" + kB + R"(","baseVersion":"","baseRelease":"","sha256":")" +
                   kC + R"(","size":1,"file":")" + kC + R"(.bsdiff"})" + "]"),
       false},
      // Carried texts are bounded in UTF-8 bytes.
      {record_json("[" + patch_json(kB, "", "1", std::string(40, 'v')) + "]"), true},
      {record_json("[" + patch_json(kB, "", "1", std::string(41, 'v')) + "]"), false},
      {record_json("[" + patch_json(kB, "", "1", std::string(38, 'v') + "\xc3\xa9") + "]"), true},
      {record_json("[" + patch_json(kB, "", "1", std::string(39, 'v') + "\xc3\xa9") + "]"), false},
      {record_json("[" + patch_json(kB, "", "1", std::string(39, 'v') + "\\u00e9") + "]"), false},
      {record_json("[" + patch_json(kB, "", "1", "1", std::string(80, 'r')) + "]"), true},
      {record_json("[" + patch_json(kB, "", "1", "1", std::string(81, 'r')) + "]"), false},
      // Strings must be valid UTF-8.
      {record_json("[" + patch_json(kB, "", "1", "\xc3") + "]"), false},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(accepts(json), expected) << json;
}

TEST(ReleasePayloadReading, EveryMemberIsRequired) {
  // An ordered JSON object keeps the members in place when one is erased, so each variant differs
  // from the valid text only by the missing key.
  const auto full = framework::OrderedJson::parse(record_json("[" + patch_json(kB) + "]"));
  ASSERT_TRUE(du::read_release_payload(du::as_bytes(full.dump())));
  for (const auto& item : full.items()) {
    auto json = full;
    json.erase(item.key());
    EXPECT_FALSE(du::read_release_payload(du::as_bytes(json.dump()))) << item.key();
  }
  // The same check is repeated for each member of the first patch entry.
  for (const auto& item : full["patches"][0].items()) {
    auto json = full;
    json["patches"][0].erase(item.key());
    EXPECT_FALSE(du::read_release_payload(du::as_bytes(json.dump()))) << item.key();
  }
}

class ReleasePayloadManifest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new test_support::KeyPair();
    other_ = new test_support::KeyPair();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  // Each test verifies with key_. other_ exists only to sign the wrong-key cases.
  void SetUp() override { env_.updater_pubkey = key_->pubkey_config_text(); }

  // The platform entry is a valid url and signature pair, with the integrity member set to
  // whatever the test passes in.
  static Json manifest_with(const Json& integrity, const std::string& platform = "linux-x86_64") {
    Json m = {{"version", "1.9.9"},
              {"platforms", {{platform, {{"url", "https://x/releases/a.tar.gz"}, {"signature", "c2ln"}}}}}};
    m["platforms"][platform]["integrity"] = integrity;
    return m;
  }
  // The signature covers the JSON text itself, not its base64 form.
  static Json signed_integrity(const std::string& payload_json, const test_support::KeyPair& signer) {
    return {{"payload", text::base64_encode(payload_json)}, {"signature", signer.sign(payload_json)}};
  }
  base::Result<std::optional<du::ReleasePayload>> run(const Json& manifest) const {
    return du::release_payload(env_, manifest, "1.9.9");
  }
  // A present but faulty integrity object must give desktop_update_signature_invalid.
  void expect_invalid(const Json& manifest) const {
    const auto r = run(manifest);
    ASSERT_FALSE(r.ok()) << manifest.dump();
    EXPECT_EQ(r.error(), "desktop_update_signature_invalid");
  }
  // A manifest with no integrity member for this platform is not an error: the result is ok and
  // holds no record.
  void expect_none(const Json& manifest) const {
    const auto r = run(manifest);
    ASSERT_TRUE(r.ok()) << manifest.dump();
    EXPECT_FALSE(r->has_value()) << manifest.dump();
  }

  static inline test_support::KeyPair* key_ = nullptr;
  static inline test_support::KeyPair* other_ = nullptr;
  du::Environment env_;
};

TEST_F(ReleasePayloadManifest, SignedRecordIsReturned) {
  const auto r = run(manifest_with(signed_integrity(record_json("[" + patch_json(kB) + "]"), *key_)));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->sha256, kA);
  EXPECT_EQ((*r)->size, 1024u);
  ASSERT_EQ((*r)->patches.size(), 1u);
  EXPECT_EQ((*r)->patches[0].file, kB + ".bsdiff");
  // Other members of the integrity object are ignored.
  auto integrity = signed_integrity(record_json(), *key_);
  integrity["comment"] = 5;
  EXPECT_TRUE(run(manifest_with(integrity)).ok());
}

TEST_F(ReleasePayloadManifest, NoRecordWhereTheLookupFindsNoIntegrityMember) {
  const auto good = signed_integrity(record_json(), *key_);
  expect_none(Json::array());
  expect_none(Json("text"));
  expect_none(Json::object());
  expect_none({{"platforms", Json::array()}});
  expect_none({{"platforms", {{"linux-x86_64", "entry"}}}});
  expect_none({{"platforms", {{"linux-x86_64", nullptr}}}});
  expect_none({{"platforms", {{"linux-x86_64", {{"url", "u"}}}}}});
  // Another platform's record is not ours.
  expect_none(manifest_with(good, "darwin-aarch64"));
  // With the environment's platform key set to darwin-aarch64, the same entry is found.
  env_.platform_key = "darwin-aarch64";
  EXPECT_TRUE(run(manifest_with(good, "darwin-aarch64"))->has_value());
}

TEST_F(ReleasePayloadManifest, AnyFaultOfAPresentRecordIsASignatureFault) {
  // Two trailing spaces make the text's length need padding, so the encoded payload ends in '='.
  const std::string json = record_json() + "  ";  // a length that calls for padding
  const std::string payload = text::base64_encode(json);
  const std::string sig = key_->sign(json);
  expect_invalid(manifest_with(nullptr));
  expect_invalid(manifest_with("text"));
  expect_invalid(manifest_with(Json::array()));
  expect_invalid(manifest_with(Json::object()));
  expect_invalid(manifest_with({{"signature", sig}}));
  expect_invalid(manifest_with({{"payload", payload}}));
  expect_invalid(manifest_with({{"payload", 5}, {"signature", sig}}));
  expect_invalid(manifest_with({{"payload", payload}, {"signature", nullptr}}));
  // Base64 without its final padding, or broken by a line break.
  ASSERT_EQ(payload.back(), '=');
  expect_invalid(manifest_with({{"payload", payload.substr(0, payload.size() - 1)}, {"signature", sig}}));
  expect_invalid(manifest_with({{"payload", payload.substr(0, 40) + "\n" + payload.substr(40)}, {"signature", sig}}));
  // Signed by another key; a payload other than the signed one.
  expect_invalid(manifest_with(signed_integrity(json, *other_)));
  // The payload is the record for size 1025, sent with the signature made over the size-1024 text.
  expect_invalid(
      manifest_with({{"payload", text::base64_encode(record_json("[]", "", "1", "1025"))}, {"signature", sig}}));
  // Properly signed, but not a sound record.
  expect_invalid(manifest_with(signed_integrity(record_json("[]", R"(,"extra":true)"), *key_)));
  expect_invalid(manifest_with(signed_integrity(record_json("[]", "", "1", "1024", kA, "1.9.8"), *key_)));
  expect_invalid(manifest_with(signed_integrity("not json", *key_)));
  // The unaltered payload with its signature is accepted, so each rejection above comes from its
  // own change.
  EXPECT_TRUE(run(manifest_with({{"payload", payload}, {"signature", sig}}))->has_value());
}

TEST_F(ReleasePayloadManifest, PayloadTextBoundIsTestedBeforeDecoding) {
  // White space after the record pads it to an exact base64 length.
  const auto padded = [](std::size_t b64_len) {
    std::string json = record_json();
    json.append(b64_len / 4 * 3 - json.size(), ' ');
    return json;
  };
  const std::string at_bound = padded(32'768);
  ASSERT_EQ(text::base64_encode(at_bound).size(), 32'768u);
  EXPECT_TRUE(run(manifest_with(signed_integrity(at_bound, *key_)))->has_value());

  const std::string over = padded(32'772);
  ASSERT_EQ(text::base64_encode(over).size(), 32'772u);
  expect_invalid(manifest_with(signed_integrity(over, *key_)));
  // 32,769 bytes: one more character than the bound.
  expect_invalid(
      manifest_with({{"payload", text::base64_encode(at_bound) + "A"}, {"signature", key_->sign(at_bound)}}));
}

// With no record, every input matches. With a record, a wrong length ('artifact ' or empty) fails
// and so does a same-length change ('artifacT').
TEST(MatchesPayload, SizeThenDigest) {
  const std::string data = "artifact";
  du::ReleasePayload record;
  record.size = data.size();
  record.sha256 = du::digest(data).value();
  EXPECT_TRUE(du::matches_payload(std::nullopt, {}));
  EXPECT_TRUE(du::matches_payload(std::nullopt, du::as_bytes("anything")));
  EXPECT_TRUE(du::matches_payload(record, du::as_bytes(data)));
  EXPECT_FALSE(du::matches_payload(record, du::as_bytes("artifacT")));
  EXPECT_FALSE(du::matches_payload(record, du::as_bytes("artifact ")));
  EXPECT_FALSE(du::matches_payload(record, {}));
  // The digest is compared as text: an upper-case spelling is another digest.
  for (auto& c : record.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(record.sha256, du::digest(data));
  EXPECT_FALSE(du::matches_payload(record, du::as_bytes(data)));
}

}  // namespace
