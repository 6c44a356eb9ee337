/*
 * Test fixture that points HOME and the three XDG variables at a fresh temporary folder and sets a
 * known umask for each test. TearDown restores the umask and deletes the folder. Tests read the
 * expected credential locations from data_dir() and private_dir(), and the small file helpers
 * below check modes and contents.
 */
#pragma once
// A fresh HOME and XDG folders per test, removed afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/paths.hpp"

namespace credentials_test {

inline constexpr const char* kIdentifier = "com.example.test";

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-cred-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so tmpl then holds the created
    // folder's name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // umask returns the previous mask, which TearDown puts back so that later tests see the mask
    // they started with.
    old_umask = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(root, ec);
  }

  // This member is constructed with the fixture, before SetUp changes the environment.
  framework::PathResolver paths{kIdentifier};
  std::filesystem::path root;
  std::filesystem::path data_dir() const { return root / "data" / kIdentifier; }
  std::filesystem::path private_dir() const { return data_dir() / "private-credentials"; }

  mode_t old_umask = 022;
};

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // A failed stat returns all bits set, a value no masked mode (at most 07777) can equal.
  if (::stat(p.c_str(), &st) != 0) return 0xffffffffu;
  return st.st_mode & 07777;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace credentials_test
