/*
 * Checks how PathResolver builds an application's data, cache and log folders from the
 * environment. An absolute XDG variable is used as the base, otherwise the usual folders under
 * HOME, and with neither the result is an error. EnvGuard sets or unsets each variable for one
 * block and restores the earlier values when it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/paths.hpp"

namespace {

struct EnvGuard {
  // For each pair, saves the earlier value or its absence, then sets the variable, or unsets it
  // when the given value is null.
  explicit EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = std::getenv(k);
      saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      v ? setenv(k, v, 1) : unsetenv(k);
    }
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace

TEST(PathResolver, FollowsXdgThenHome) {
  framework::PathResolver r("com.example.app");
  {
    EnvGuard g({{"HOME", "/home/u"}, {"XDG_DATA_HOME", nullptr}, {"XDG_CACHE_HOME", nullptr}});
    EXPECT_EQ(r.app_data_dir().value(), "/home/u/.local/share/com.example.app");
    EXPECT_EQ(r.app_cache_dir().value(), "/home/u/.cache/com.example.app");
    EXPECT_EQ(r.app_log_dir().value(), "/home/u/.local/share/com.example.app/logs");
  }
  {
    // The relative XDG_CACHE_HOME is passed over and the HOME fallback is used, while the absolute
    // XDG_DATA_HOME is taken.
    EnvGuard g({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x/data"}, {"XDG_CACHE_HOME", "relative/ignored"}});
    EXPECT_EQ(r.app_data_dir().value(), "/x/data/com.example.app");
    EXPECT_EQ(r.app_cache_dir().value(), "/home/u/.cache/com.example.app");
  }
  {
    EnvGuard g({{"HOME", nullptr}, {"XDG_DATA_HOME", nullptr}, {"XDG_CACHE_HOME", nullptr}});
    EXPECT_FALSE(r.app_data_dir().ok());
    EXPECT_FALSE(r.app_log_dir().ok());
  }
}
