#pragma once
// A fixture for the credential tests: a temporary home, the path resolver of a test
// identifier, and where the private folder lands in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "framework/paths.hpp"
#include "temp_home.hpp"

namespace credentials_test {

inline constexpr const char* kIdentifier = "com.example.test";

using test_support::mode_of;
inline std::string read_text(const std::filesystem::path& p) { return test_support::read_file(p); }
inline void write_text(const std::filesystem::path& p, const std::string& text) { test_support::write_file(p, text); }

class PrivateHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home.emplace();
    root = home->root;
  }
  void TearDown() override { home.reset(); }

  std::optional<test_support::TempHome> home;
  framework::PathResolver paths{kIdentifier};
  std::filesystem::path root;
  std::filesystem::path data_dir() const { return root / "data" / kIdentifier; }
  std::filesystem::path private_dir() const { return data_dir() / "private-credentials"; }
};

}  // namespace credentials_test
