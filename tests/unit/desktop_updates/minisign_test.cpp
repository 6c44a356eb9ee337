#include <gtest/gtest.h>

#include "desktop_updates/minisign.hpp"
#include "support.hpp"
#include "text/base64.hpp"

namespace du = desktop_updates;
using test_support::KeyPair;

namespace {

const std::string kSignatureInvalid = "desktop_update_signature_invalid";

// Decoded signature text, changed by `edit`, encoded again.
template <class Edit>
std::string edit_signature(const std::string& b64, Edit edit) {
  const auto bytes = text::base64_decode(b64);
  std::string text(du::as_text(*bytes));
  edit(text);
  return text::base64_encode(text);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Replaces the base64 line `index` by the encoding of its bytes changed by `edit`.
template <class Edit>
std::string edit_line_bytes(const std::string& b64, std::size_t index, Edit edit) {
  return edit_signature(b64, [&](std::string& text) {
    auto lines = lines_of(text);
    auto raw = text::base64_decode(lines.at(index));
    edit(*raw);
    lines[index] = text::base64_encode(*raw);
    text = join(lines);
  });
}

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new KeyPair();
    other_ = new KeyPair();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static bool ok(std::string_view data, const std::string& sig, const KeyPair* key = nullptr) {
    const auto r = du::verify((key ? key : key_)->pubkey_config_text(), du::as_bytes(data), sig);
    if (!r) {
      EXPECT_EQ(r.error(), kSignatureInvalid);
    }
    return r.ok();
  }
  static inline KeyPair* key_ = nullptr;
  static inline KeyPair* other_ = nullptr;
};

TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesOfTheRealTool) {
  const std::string data = "release bytes \x00\x01\xff";
  EXPECT_TRUE(ok(data, key_->sign(data, false)));
  EXPECT_TRUE(ok(data, key_->sign(data, true)));
  EXPECT_TRUE(ok("", key_->sign("", false)));
  EXPECT_TRUE(ok("", key_->sign("", true)));
  // The trusted comment is signed but its text is not otherwise read.
  EXPECT_TRUE(ok(data, key_->sign(data, false, "timestamp:1 file:x.tar.gz \xe6\x9b\xb4\xe6\x96\xb0")));
}

TEST_F(Minisign, EnvironmentOverloadUsesItsKey) {
  du::Environment env;
  env.updater_pubkey = key_->pubkey_config_text();
  EXPECT_TRUE(du::verify(env, du::as_bytes("x"), key_->sign("x")).ok());
  env.updater_pubkey = other_->pubkey_config_text();
  EXPECT_FALSE(du::verify(env, du::as_bytes("x"), key_->sign("x")).ok());
}

TEST_F(Minisign, RejectsTamperedData) {
  const std::string data = "abcdefgh";
  for (const bool legacy : {false, true}) {
    const auto sig = key_->sign(data, legacy);
    EXPECT_FALSE(ok("abcdefgH", sig)) << legacy;
    EXPECT_FALSE(ok("abcdefg", sig)) << legacy;
    EXPECT_FALSE(ok(data + "\n", sig)) << legacy;
  }
}

TEST_F(Minisign, RejectsTamperedSignatureFiles) {
  const std::string data = "payload";
  for (const bool legacy : {false, true}) {
    const auto sig = key_->sign(data, legacy, "timestamp:1");
    ASSERT_TRUE(ok(data, sig));
    // One flipped bit in the signature bytes, the global signature, or the key id.
    EXPECT_FALSE(ok(data, edit_line_bytes(sig, 1, [](du::Bytes& b) { b[40] ^= 1; })));
    EXPECT_FALSE(ok(data, edit_line_bytes(sig, 3, [](du::Bytes& b) { b[5] ^= 1; })));
    EXPECT_FALSE(ok(data, edit_line_bytes(sig, 1, [](du::Bytes& b) { b[2] ^= 1; })));
    // The other algorithm over the same signature bytes.
    EXPECT_FALSE(ok(data, edit_line_bytes(sig, 1, [](du::Bytes& b) { b[1] = b[1] == 'd' ? 'D' : 'd'; })));
    EXPECT_FALSE(ok(data, edit_line_bytes(sig, 1, [](du::Bytes& b) { b[0] = 'X'; })));
    // The trusted comment is covered by the global signature.
    EXPECT_FALSE(
        ok(data, edit_signature(sig, [](std::string& t) { t.replace(t.find("timestamp:1"), 11, "timestamp:2"); })));
    // The untrusted comment is not.
    EXPECT_TRUE(ok(data, edit_signature(sig, [](std::string& t) { t.insert(19, "anything "); })));
  }
}

TEST_F(Minisign, RejectsSignaturesOfAnotherKey) {
  const std::string data = "payload";
  EXPECT_FALSE(ok(data, other_->sign(data)));
  EXPECT_FALSE(ok(data, other_->sign(data, true)));
  // Another key's signature relabelled with our key id still fails the curve check.
  const auto own = text::base64_decode(key_->sign(data));
  const auto our_id = *text::base64_decode(lines_of(std::string(du::as_text(*own)))[1]);
  const auto relabelled = edit_line_bytes(
      other_->sign(data), 1, [&](du::Bytes& b) { std::copy(our_id.begin() + 2, our_id.begin() + 10, b.begin() + 2); });
  EXPECT_FALSE(ok(data, relabelled));
  EXPECT_TRUE(ok(data, other_->sign(data), other_));
}

TEST_F(Minisign, SignatureTextLayout) {
  const std::string data = "payload";
  const auto sig = key_->sign(data);
  // Line endings may be CRLF and the final line feed may be missing; nothing else may follow.
  EXPECT_TRUE(ok(data, edit_signature(sig, [](std::string& t) {
                   std::string crlf;
                   for (char c : t) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
                   t = crlf;
                 })));
  EXPECT_TRUE(ok(data, edit_signature(sig, [](std::string& t) { t.pop_back(); })));
  EXPECT_TRUE(ok(data, edit_signature(sig, [](std::string& t) { t += "\n"; })));
  EXPECT_FALSE(ok(data, edit_signature(sig, [](std::string& t) { t += "extra\n"; })));
  // Missing lines and comments without their prefixes.
  EXPECT_FALSE(ok(data, edit_signature(sig, [](std::string& t) { t = t.substr(0, t.rfind('\n', t.size() - 2) + 1); })));
  EXPECT_FALSE(ok(data, edit_signature(sig, [](std::string& t) { t.replace(0, 9, "trusted  "); })));
  EXPECT_FALSE(ok(data, edit_signature(sig, [](std::string& t) {
                    t.replace(t.find("trusted comment: "), 17, "trusted comment:");
                  })));
  // The signature text and key text must themselves be strict base64 of UTF-8 text.
  EXPECT_FALSE(ok(data, sig + "\n"));
  EXPECT_FALSE(ok(data, sig.substr(0, sig.size() - 1)));
  EXPECT_FALSE(ok(data, edit_signature(sig, [](std::string& t) { t.insert(t.begin() + 19, '\xff'); })));
  EXPECT_FALSE(ok(data, ""));
  EXPECT_FALSE(du::verify("", du::as_bytes(data), sig).ok());
  EXPECT_FALSE(du::verify(key_->pubkey_config_text() + "\n", du::as_bytes(data), sig).ok());
}

// The neutral point as public key, with R the neutral point and S = 0, satisfies the plain
// verification equation for every message: a key like that must never accept anything.
TEST(MinisignWeakKey, SmallOrderKeyAcceptsNoSignature) {
  const std::string id(8, 'i');
  std::string neutral(32, '\0');
  neutral[0] = 1;
  const std::string forged = neutral + std::string(32, '\0');  // R || S
  const std::string pubkey =
      text::base64_encode("untrusted comment: k\n" + text::base64_encode("Ed" + id + neutral) + "\n");
  for (const char* algorithm : {"Ed", "ED"}) {
    const std::string sig =
        text::base64_encode("untrusted comment: s\n" + text::base64_encode(algorithm + id + forged) +
                            "\ntrusted comment: t\n" + text::base64_encode(forged) + "\n");
    for (const std::string_view data : {"", "any release"}) {
      EXPECT_FALSE(du::verify(pubkey, du::as_bytes(data), sig).ok()) << algorithm << " " << data;
      du::SignatureCheck check(pubkey, sig);
      check.update(du::as_bytes(data));
      const auto r = check.finish();
      ASSERT_FALSE(r.ok()) << algorithm << " " << data;
      EXPECT_EQ(r.error(), kSignatureInvalid);
    }
  }
}

TEST(MinisignParse, PublicKeyShape) {
  const std::string line = text::base64_encode(std::string("Ed") + std::string(8, 'k') + std::string(32, 'p'));
  const auto key = du::parse_minisign_public_key("untrusted comment: minisign public key 1\n" + line + "\n");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key_id[0], 'k');
  EXPECT_EQ(key->key[31], 'p');
  const std::string bad_lines[] = {
      text::base64_encode(std::string("ED") + std::string(40, 'k')),  // keys are always "Ed"
      text::base64_encode(std::string("Ed") + std::string(39, 'k')),  // 41 bytes
      text::base64_encode(std::string("Ed") + std::string(41, 'k')),  // 43 bytes
  };
  for (const auto& bad : bad_lines) {
    EXPECT_FALSE(du::parse_minisign_public_key("untrusted comment: x\n" + bad + "\n")) << bad;
  }
  EXPECT_FALSE(du::parse_minisign_public_key("comment: x\n" + line + "\n"));
  EXPECT_FALSE(du::parse_minisign_public_key(line + "\n"));
}

}  // namespace
