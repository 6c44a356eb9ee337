// Runs with LD_LIBRARY_PATH naming a folder whose libcrypto is an empty file (see
// CMakeLists.txt): the loader finds it first and cannot load it, as on a system where it
// is missing or damaged. Without SHA-256 nothing can be proven to be the verified
// release, so the install must fail with its reason, touch nothing and not throw.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/updater/install_internal.hpp"
#include "framework/updater/sha256.hpp"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& content) { std::ofstream(p) << content; }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(WithoutSha256, TheInstallFailsWithItsReasonAndTouchesNothing) {
  void* loaded = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  ASSERT_EQ(loaded, nullptr) << "run with LD_LIBRARY_PATH at the folder of an empty libcrypto";

  std::string templ = (fs::temp_directory_path() / "orvel-no-sha-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir(templ);
  const fs::path tree = dir / "opt" / "orvel";
  fs::create_directories(tree);
  write_file(tree / "orvel", "old");
  write_file(tree / std::string(framework::kInstallMarker), "");
  const std::vector<std::uint8_t> archive = {0x1f, 0x8b, 0x08, 0x00};

  ::testing::internal::CaptureStderr();
  const auto sha = framework::Sha256::start();
  const auto installed = framework::install_release_archive(archive, std::string(64, '0'), tree / "orvel");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(sha);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("SHA-256"), std::string::npos) << installed.error();
  EXPECT_NE(log.find("libcrypto.so.3"), std::string::npos) << log;
  EXPECT_EQ(names_in(tree.parent_path()), std::vector<std::string>{"orvel"});
  EXPECT_EQ(names_in(tree).size(), 2u);

  const fs::path into = dir / "unpacked";
  fs::create_directories(into);
  EXPECT_FALSE(framework::unpack_release_archive(archive, into));
  EXPECT_FALSE(fs::exists(into));
  fs::remove_all(dir);
}
