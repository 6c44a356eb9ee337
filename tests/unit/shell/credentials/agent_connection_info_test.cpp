/*
 * Tests shell::agent_connection_info, which answers one JSON object for an agent. The object holds
 * a device id kept in agent-device.json in the private folder, a runtime command placed beside the
 * given executable, the platform, the version and a capture flag. The AgentInfo fixture, built on
 * PrivateHome, calls it with version 1.9.8 and a chosen executable path. The tests check the exact
 * output, reuse and regeneration of the id, path errors, which error wins, and a directory
 * failure.
 */
#include "shell/credentials/agent_connection_info.hpp"

#include <gtest/gtest.h>

#include "framework/testing/testing_backend.hpp"
#include "private_home.hpp"

namespace fs = std::filesystem;
using framework::Json;
using namespace credentials_test;

namespace {

class AgentInfo : public PrivateHome {
 protected:
  framework::SemVer version = *framework::SemVer::parse("1.9.8");
  // A std::nullopt exe stands for an executable path the system could not give.
  base::Result<Json> info(std::optional<std::string> exe) { return shell::agent_connection_info(paths, version, exe); }
  // Reads the id straight from the stored file, so answers can be compared with what is on disk.
  std::string stored_id() { return Json::parse(read_text(private_dir() / "agent-device.json"))["deviceId"]; }
};

}  // namespace

TEST_F(AgentInfo, AnswersIdentityRuntimeCommandPlatformAndVersionInSortedOrder) {
  auto a = info("/opt/orvel app/bin/orvel");
  ASSERT_TRUE(a.ok()) << a.error();
  const std::string id = stored_id();
  // dump() gives keys in sorted order. The command is the executable's folder with
  // "quorvex-runtime" appended, keeping the space in "orvel app".
  EXPECT_EQ(a->dump(), R"({"deviceId":")" + id +
                           R"(","mcp":{"args":["mcp"],"command":"/opt/orvel app/bin/quorvex-runtime"},)"
                           R"("nativeCapture":true,"platform":"linux","version":"1.9.8"})");
  EXPECT_EQ(mode_of(private_dir()), 0700u);

  auto b = info("/opt/orvel app/bin/orvel");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)["deviceId"], id);

  // Removing the file makes the next call create and store a new id, different from the old one.
  fs::remove(private_dir() / "agent-device.json");
  auto c = info("/opt/orvel app/bin/orvel");
  ASSERT_TRUE(c.ok());
  EXPECT_NE((*c)["deviceId"], id);
  EXPECT_EQ((*c)["deviceId"], stored_id());
}

TEST_F(AgentInfo, StoredUpperCaseIdentityIsAnsweredUnchanged) {
  // A stored upper-case id is answered as stored, not normalised.
  write_text(private_dir() / "agent-device.json", R"({"deviceId":"ABCDEF0123456789ABCDEF0123456789"})");
  auto a = info("/usr/bin/orvel");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)["deviceId"], "ABCDEF0123456789ABCDEF0123456789");
}

TEST_F(AgentInfo, ExecutablePathProblems) {
  struct Case {
    std::optional<std::string> exe;
    std::string answer;  // the command, or the error text
    bool ok;
  };
  // The command replaces the last path element. "/orvel" has root as its folder, giving
  // "/quorvex-runtime", and non-ASCII folders are kept. None, empty and non-UTF-8 paths all give
  // the same fixed error text.
  const std::vector<Case> cases = {
      {"/usr/lib/orvel/orvel", "/usr/lib/orvel/quorvex-runtime", true},
      {"/orvel", "/quorvex-runtime", true},
      {"/opt/新建/orvel", "/opt/新建/quorvex-runtime", true},
      {std::nullopt, "安装路径不可用", false},
      {"", "安装路径不可用", false},
      {"/opt/\xff\xfe/orvel", "安装路径不可用", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto a = info(c.exe);
    ASSERT_EQ(a.ok(), c.ok) << c.exe.value_or("<none>");
    if (c.ok) {
      EXPECT_EQ((*a)["mcp"]["command"], c.answer);
    } else {
      EXPECT_EQ(a.error(), c.answer);
    }
  }
}

TEST_F(AgentInfo, IdentityIsReportedBeforeThePath) {
  // An unusable stored id ("[]") is reported even though the path is also missing, so the identity
  // is checked first.
  write_text(private_dir() / "agent-device.json", "[]");
  auto a = info(std::nullopt);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "设备标识无效");
}

TEST_F(AgentInfo, DirectoryFailureIsTheSystemError) {
  // A file where the data folder belongs makes folder creation fail, and the system's own message
  // is answered.
  write_text(root / "data", "a file where a folder belongs");
  auto a = info("/usr/bin/orvel");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Not a directory (os error 20)");
}

// With no argument, the real executable is used: the absolute path of this test binary.
TEST(AgentInfoSystem, ExecutablePathIsThisProcess) {
  auto exe = shell::system_executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(fs::path(*exe).filename(), "test_credentials");
  EXPECT_TRUE(fs::path(*exe).is_absolute());
}

// Through the handle, the version is the package's and the id is the one stored in the private
// folder.
TEST_F(AgentInfo, ThroughTheApplicationHandleUsesThePackageVersion) {
  framework::testing::Harness h(framework::Builder{}, framework::testing::test_context());
  auto a = shell::agent_connection_info(h.handle());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ((*a)["version"], h.handle().package_info().version.to_string());
  EXPECT_EQ(fs::path((*a)["mcp"]["command"].get<std::string>()).filename(), "quorvex-runtime");
  EXPECT_EQ((*a)["deviceId"], stored_id());
}
