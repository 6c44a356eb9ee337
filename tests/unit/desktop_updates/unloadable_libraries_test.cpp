// Runs with LD_LIBRARY_PATH naming a folder whose transfer library is an empty file (see
// CMakeLists.txt): the loader finds it first and cannot load it, as on a system where it
// is missing or damaged. The update must then fail with its usual codes, touch nothing
// and not crash.
#include <gtest/gtest.h>

#include "desktop_updates/cache.hpp"
#include "desktop_updates/check.hpp"
#include "desktop_updates/download.hpp"
#include "desktop_updates/limits.hpp"
#include "loadable.hpp"
#include "mirror.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRelease = "/releases/1.9.9/orvel.tar.gz";

class UnloadableLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(test_support::loadable("libcurl.so.4")) << "run with LD_LIBRARY_PATH at the folder of empty libraries";
  }

  test_net::Mirrors m;
  test_support::TempDir dir;
  std::atomic<bool> cancel{false};
};

}  // namespace

TEST_F(UnloadableLibraries, CheckAndDownloadAnswerTheirCodesAndAskNoMirror) {
  const std::string manifest = R"({"version":"1.9.9","platforms":{"linux-x86_64":{"url":")" + m.oss.base("127.0.0.1") +
                               kRelease + R"(","signature":"c2lnbmF0dXJl"}}})";
  for (auto* mirror : {&m.oss, &m.site}) {
    mirror->put("/latest.json", manifest);
    mirror->put(kRelease, std::string(4096, 'x'));
  }
  const auto env = m.env();

  ::testing::internal::CaptureStderr();
  const auto checked = desktop_updates::check(env, *framework::SemVer::parse("1.9.8"), std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), desktop_updates::kCheckFailed);
  // The page's code stays generic; the log names the file that could not be loaded.
  EXPECT_NE(log.find("library not loaded: "), std::string::npos) << log;
  EXPECT_NE(log.find("libcurl.so.4"), std::string::npos) << log;

  const fs::path part = dir / "release.part";
  const auto folder = desktop_updates::open_cache_dir(dir.path());
  ASSERT_TRUE(folder);
  const auto fetched = desktop_updates::download_artifact(env, *url::parse(m.oss.base("127.0.0.1") + kRelease), *folder,
                                                          "release.part", cancel, false, {});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), desktop_updates::kDownloadFailed);

  framework::Update update;
  update.version = "1.9.9";
  update.download_url = *url::parse(m.oss.base("127.0.0.1") + kRelease);
  update.signature = "c2lnbmF0dXJl";
  update.raw_manifest = framework::Json::parse(manifest);
  const auto build = desktop_updates::download_release(env, update, dir / "cache", cancel, {});
  ASSERT_FALSE(build);
  EXPECT_EQ(build.error(), desktop_updates::kDownloadFailed);

  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(m.oss.log().empty());
  EXPECT_TRUE(m.site.log().empty());
}
