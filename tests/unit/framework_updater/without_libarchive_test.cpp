// Runs with LD_LIBRARY_PATH naming a folder whose archive library is an empty file (see
// CMakeLists.txt): the loader finds it first and cannot load it, as on a system where it
// is missing or damaged. The install must then fail with its reason, touch nothing and
// not crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "framework/updater/install.hpp"
#include "framework/updater/install_internal.hpp"
#include "framework/updater/sha256.hpp"
#include "loadable.hpp"
#include "sys/unique_fd.hpp"

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_of(const std::string& bytes) {
  auto sha = framework::Sha256::start();
  EXPECT_TRUE(sha);
  if (!sha) return {};
  sha->update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return sha->finish();
}

class WithoutLibarchive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(test_support::loadable("libarchive.so.13"))
        << "run with LD_LIBRARY_PATH at the folder of an empty libarchive";
    std::string templ = (fs::temp_directory_path() / "orvel-no-archive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  fs::path dir;
};

}  // namespace

TEST_F(WithoutLibarchive, InstallFailsAndLeavesTheTreeAsItWas) {
  // A well-formed release, made by the tar tool since our own library cannot be loaded.
  const fs::path release = dir / "release";
  fs::create_directories(release);
  write_file(release / "orvel", "#!/bin/sh\n");
  fs::permissions(release / "orvel", fs::perms::owner_all, fs::perm_options::add);
  write_file(release / std::string(framework::kInstallMarker), "");
  const fs::path archive = dir / "release.tar.gz";
  const std::string tar = "tar -czf '" + archive.string() + "' -C '" + release.string() + "' .";
  ASSERT_EQ(std::system(tar.c_str()), 0) << tar;

  const fs::path tree = dir / "opt" / "orvel";
  fs::create_directories(tree);
  write_file(tree / "orvel", "old");
  write_file(tree / std::string(framework::kInstallMarker), "");

  const sys::unique_fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ::testing::internal::CaptureStderr();
  const auto installed = framework::install_release_archive(framework::ReleaseArchive(fd.get()),
                                                            sha256_of(read_file(archive)), tree / "orvel");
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

  EXPECT_EQ(read_file(tree / "orvel"), "old");
  // Only the install lock, which stays once made.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(tree.parent_path())) beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{".orvel.lock", "orvel"}));
}
