/*
 * Checks the text of the two scripts the shell injects. Each must begin and end with exactly one
 * newline and contain no closing script tag in either case. Each must also contain the exact
 * strings the shell depends on.
 */
#include <gtest/gtest.h>

#include "shell/app/init_script.hpp"

namespace {

TEST(InitScript, PiecesAreSelfContainedScriptText) {
  for (auto script : {shell::error_reporter_script(), shell::cache_reset_script()}) {
    ASSERT_GE(script.size(), 2u);
    EXPECT_EQ(script.front(), '\n');
    EXPECT_EQ(script.back(), '\n');
    // The last character is a newline but the one before it is not, so the script ends with
    // exactly one.
    EXPECT_NE(script[script.size() - 2], '\n');
    // Injected as a script element's text in some engines: no closing tag inside.
    EXPECT_EQ(script.find("</script"), std::string_view::npos);
    EXPECT_EQ(script.find("</SCRIPT"), std::string_view::npos);
  }
}

TEST(InitScript, NamesTheShellsContract) {
  const auto reporter = shell::error_reporter_script();
  for (std::string_view needle :
       {"__ORVEL_IPC__", "\"desktop_frontend_error\"", "\"error\"", "\"unhandledrejection\"", "4000"}) {
    EXPECT_NE(reporter.find(needle), std::string_view::npos) << needle;
  }
  const auto reset = shell::cache_reset_script();
  // Needles are matched as substrings with their quotes, so each key must appear as a quoted
  // string literal.
  for (std::string_view needle : {"\"quorvex-desktop-cache-reset-v1\"", "\"desktop_service_worker_disabled\"",
                                  "\"running\"", "\"done\"", "\"orvel:\"", "\"localhost\""}) {
    EXPECT_NE(reset.find(needle), std::string_view::npos) << needle;
  }
}

}  // namespace
