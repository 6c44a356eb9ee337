/*
 * Checks UserDefaultsFile, a JSON file store that here holds the key-mapping backup array, against
 * a real temporary directory. Each test gets a fresh directory from mkdtemp and a path two folders
 * below it that does not exist yet, so writes must create those folders. Results are read back
 * through a second UserDefaultsFile or through the raw file text. The tests cover round trips
 * beside unrelated keys, whole-file replacement, and contents that yield no backup.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "xiaomi_remote/user_defaults_file.hpp"

namespace xiaomi_remote {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class UserDefaultsFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvel-defaults-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, which is why the buffer is passed as
    // tmpl.data().
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = dir / "com.zandrell.quorvex" / "user-defaults.json";
  }
  // Removes everything the test wrote.
  void TearDown() override { fs::remove_all(dir); }
  void write_raw(const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string read_raw() {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir, path;
  const std::string key = "xiaomiRemote.keyMappingBackup.v1";
};

TEST_F(UserDefaultsFileTest, ArraysSurviveARoundTripBesideOtherKeys) {
  // An unrelated key written beforehand must survive set_object.
  write_raw(R"({"other": {"kept": true}})");
  UserDefaultsFile defaults(path);
  const json mapping = json::array(
      {{{"HIDKeyboardModifierMappingSrc", 0x700000028ull}, {"HIDKeyboardModifierMappingDst", 0x700000070ull}}});
  defaults.set_object(key, mapping);
  // A fresh instance reads the file, which shows the value reached disk.
  EXPECT_EQ(UserDefaultsFile(path).array_for_key(key), mapping);
  EXPECT_EQ(json::parse(read_raw())["other"], (json{{"kept", true}}));
  defaults.set_object(key, json::array());
  EXPECT_EQ(UserDefaultsFile(path).array_for_key(key), json::array());
}

TEST_F(UserDefaultsFileTest, AWriteReplacesTheFileAsAWholeAndLeavesNothingBeside) {
  UserDefaultsFile defaults(path);
  defaults.set_object(key, json::array());  // makes the folder too
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  defaults.set_object(key, json::array({json::object()}));
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place, not rewritten
  // Exactly one entry in the folder: no temporary file is left after the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(UserDefaultsFileTest, WhatIsNotAnArrayUnderAReadableObjectIsNoBackup) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"missing file", ""},        {"truncated", R"({"xiaomiRemote.keyMappingBackup.v1": [)"},
      {"not an object", "[1, 2]"}, {"value not an array", R"({"xiaomiRemote.keyMappingBackup.v1": {"a": 1}})"},
      {"not text", "\xff\xfe"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    // Each case starts with no folder at all, so 'missing file' really has none.
    fs::remove_all(path.parent_path());
    if (!text.empty()) write_raw(text);
    UserDefaultsFile defaults(path);
    // Missing, truncated, non-object, non-array and non-text contents all read as no backup.
    EXPECT_EQ(defaults.array_for_key(key), std::nullopt);
    defaults.set_object(key, json::array());  // a corrupt file is replaced by a sound one
    EXPECT_EQ(UserDefaultsFile(path).array_for_key(key), json::array());
  }
}

}  // namespace
}  // namespace xiaomi_remote
