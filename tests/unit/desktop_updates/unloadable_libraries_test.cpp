// Runs with LD_LIBRARY_PATH naming a folder whose transfer and archive libraries are
// empty files (see CMakeLists.txt): the loader finds them first and cannot load them,
// as on a system where they are missing or damaged. The update must then fail with its
// usual codes, touch nothing and not crash.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "desktop_updates/check.hpp"
#include "desktop_updates/digest.hpp"
#include "desktop_updates/download.hpp"
#include "desktop_updates/limits.hpp"
#include "framework/testing/testing_backend.hpp"
#include "framework/updater/install_internal.hpp"
#include "mirror.hpp"
#include "support.hpp"
#include "sys/unique_fd.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRelease = "/releases/1.9.9/orvel.tar.gz";

// Whether the process could load the library at all: if it can, the run environment is
// not the one this program is meant for, and every test below would prove nothing.
bool loadable(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

class UnloadableLibraries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(loadable("libcurl.so.4")) << "run with LD_LIBRARY_PATH at the folder of empty libraries";
    ASSERT_FALSE(loadable("libarchive.so.13")) << "run with LD_LIBRARY_PATH at the folder of empty libraries";
  }

  test_net::Mirrors m;
  test_support::TempDir dir;
  framework::testing::Harness h{framework::Builder(), framework::testing::test_context()};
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
  const auto checked = desktop_updates::check(h.handle(), env);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), desktop_updates::kCheckFailed);
  // The page's code stays generic; the log names the file that could not be loaded.
  EXPECT_NE(log.find("library not loaded: "), std::string::npos) << log;
  EXPECT_NE(log.find("libcurl.so.4"), std::string::npos) << log;

  const fs::path part = dir / "release.part";
  const auto folder = desktop_updates::open_cache_dir(dir.path());
  ASSERT_TRUE(folder);
  const auto fetched = desktop_updates::download_artifact(
      h.handle(), env, *url::parse(m.oss.base("127.0.0.1") + kRelease), *folder, "release.part", cancel, false);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), desktop_updates::kDownloadFailed);

  framework::Update update;
  update.version = "1.9.9";
  update.download_url = *url::parse(m.oss.base("127.0.0.1") + kRelease);
  update.signature = "c2lnbmF0dXJl";
  update.raw_manifest = framework::Json::parse(manifest);
  const auto build = desktop_updates::download_release(h.handle(), env, update, dir / "cache", cancel);
  ASSERT_FALSE(build);
  EXPECT_EQ(build.error(), desktop_updates::kDownloadFailed);

  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(m.oss.log().empty());
  EXPECT_TRUE(m.site.log().empty());
}

TEST_F(UnloadableLibraries, InstallFailsAndLeavesTheTreeAsItWas) {
  // A well-formed release, made by the tar tool since our own library cannot be loaded.
  const fs::path release = dir / "release";
  fs::create_directories(release);
  test_support::write_file(release / "orvel", "#!/bin/sh\n");
  fs::permissions(release / "orvel", fs::perms::owner_all, fs::perm_options::add);
  test_support::write_file(release / std::string(framework::kInstallMarker), "");
  const fs::path archive = dir / "release.tar.gz";
  test_support::run("tar -czf '" + archive.string() + "' -C '" + release.string() + "' .");

  const fs::path tree = dir / "opt" / "orvel";
  fs::create_directories(tree);
  test_support::write_file(tree / "orvel", "old");
  test_support::write_file(tree / std::string(framework::kInstallMarker), "");

  const sys::unique_fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ::testing::internal::CaptureStderr();
  const auto installed = framework::install_release_archive(
      framework::ReleaseArchive(fd.get()), desktop_updates::digest(test_support::read_file(archive)).value(),
      tree / "orvel");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(installed);
  // Not mistaken for running out of memory: the reason says the reader could not start,
  // and the log says which library is missing.
  EXPECT_EQ(installed.error().find("out of memory"), std::string::npos) << installed.error();
  EXPECT_NE(installed.error().find("archive reader"), std::string::npos) << installed.error();
  EXPECT_NE(log.find("libarchive.so.13"), std::string::npos) << log;

  const fs::path into = dir / "unpacked";
  fs::create_directories(into);
  const auto unpacked = framework::unpack_release_archive(framework::ReleaseArchive(fd.get()), into);
  EXPECT_FALSE(unpacked);
  EXPECT_FALSE(fs::exists(into));

  EXPECT_EQ(test_support::read_file(tree / "orvel"), "old");
  // Only the install lock, which stays once made.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(tree.parent_path())) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{".orvel.lock", "orvel"}));
}
