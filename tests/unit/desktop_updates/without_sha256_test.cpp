// Runs with LD_LIBRARY_PATH naming a folder whose hashing library is an empty file (see
// CMakeLists.txt): the loader finds it first and cannot load it, as on a system where it
// is missing or damaged. Nothing may throw then: there is no digest, the seed stays where
// it is, and an update fails with its usual code before it asks any mirror.
#include <gtest/gtest.h>

#include <set>

#include "desktop_updates/cache.hpp"
#include "desktop_updates/digest.hpp"
#include "desktop_updates/download.hpp"
#include "desktop_updates/limits.hpp"
#include "desktop_updates/minisign.hpp"
#include "loadable.hpp"
#include "support.hpp"
#include "text/base64.hpp"

namespace du = desktop_updates;
namespace fs = std::filesystem;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class WithoutSha256 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(test_support::loadable("libcrypto.so.3")) << "run with LD_LIBRARY_PATH at the empty library";
  }
};

}  // namespace

TEST_F(WithoutSha256, ThereIsNoDigestAndTheLogSaysWhy) {
  ::testing::internal::CaptureStderr();
  const auto whole = du::digest(std::string_view("abc"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(whole, std::nullopt);
  EXPECT_NE(log.find("libcrypto.so.3"), std::string::npos) << log;
  EXPECT_FALSE(du::digest_available());

  du::Sha256Stream stream;
  stream.update(du::as_bytes(std::string_view("abc")));
  EXPECT_EQ(stream.finish(), std::nullopt);
  EXPECT_EQ(stream.finish(), std::nullopt);
}

TEST_F(WithoutSha256, TheSeedStaysAndAnUpdateFailsWithItsCode) {
  const test_support::TempDir dir;
  const fs::path cache = dir / "updates";
  fs::create_directory(cache);
  test_support::write_file(cache / "installer-seed.bin", "the installed build");
  du::import_installer_seed(cache);
  EXPECT_EQ(names_in(cache), std::set<std::string>{"installer-seed.bin"});

  // A signed release with and without its integrity record; the signature library
  // itself loads, so the record is read, and only the digests are missing.
  const test_support::KeyPair keys;
  du::Environment env;
  env.updater_pubkey = keys.pubkey_config_text();
  env.mirror_bases = {"https://127.0.0.1:9", "https://localhost:9/site"};
  const std::string build = "the new build";
  const std::string record = R"({"schemaVersion":1,"version":"1.9.9","sha256":")" + std::string(64, 'a') +
                             R"(","size":)" + std::to_string(build.size()) + R"(,"patches":[]})";
  const std::atomic<bool> cancel{false};
  for (const bool with_record : {true, false}) {
    SCOPED_TRACE(with_record);
    framework::Update u;
    u.version = "1.9.9";
    u.download_url = *url::parse(env.mirror_bases[0] + "/releases/1.9.9/orvel.tar.gz");
    u.signature = keys.sign(build);
    framework::Json entry = {{"url", u.download_url.href()}, {"signature", u.signature}};
    if (with_record) entry["integrity"] = {{"payload", text::base64_encode(record)}, {"signature", keys.sign(record)}};
    u.raw_manifest = {{"version", "1.9.9"}, {"platforms", {{"linux-x86_64", entry}}}};
    const auto r = du::download_release(env, u, cache, cancel, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), du::kSignatureInvalid);
    EXPECT_EQ(names_in(cache), std::set<std::string>{"installer-seed.bin"});
  }
}
