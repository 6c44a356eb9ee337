/*
 * Checks glib::UniquePtr with GLib calls that fill out-parameters. out hands an owner's slot to
 * the call after freeing what it held, and own deduces the owned type from the pointer a call
 * returns.
 */
#include "glib/unique_ptr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(GlibUniquePtr, OutFillsTheErrorOfAFailedCall) {
  glib::UniquePtr<GError> err;
  glib::UniquePtr<char> contents;
  // No file exists at this path, so the call fails, fills err with a no-such-file error and leaves
  // contents empty.
  gboolean ok = g_file_get_contents("/nonexistent/orvel/file", glib::out(contents), nullptr, glib::out(err));
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err);
  EXPECT_TRUE(g_error_matches(err.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
  EXPECT_FALSE(contents);
}

TEST(GlibUniquePtr, OutClearsAReusedOwnerBeforeTheCall) {
  glib::UniquePtr<GError> err(g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT, "stale"));
  glib::UniquePtr<char*> argv;
  int argc = 0;
  // The single quotes keep "b c" as one argument, so argc is 2.
  ASSERT_TRUE(g_shell_parse_argv("a 'b c'", &argc, glib::out(argv), glib::out(err)));
  EXPECT_FALSE(err);  // the stale error from an earlier call is gone
  ASSERT_EQ(argc, 2);
  EXPECT_EQ(std::string(argv.get()[1]), "b c");
}

TEST(GlibUniquePtr, OwnNamesTheTypeFromTheCall) {
  auto uri = glib::own(g_uri_parse("https://example.test/a?b=1", G_URI_FLAGS_NONE, nullptr));
  static_assert(std::is_same_v<decltype(uri), glib::UniquePtr<GUri>>);
  ASSERT_TRUE(uri);
  glib::UniquePtr<char> text(g_uri_to_string(uri.get()));
  EXPECT_EQ(std::string(text.get()), "https://example.test/a?b=1");

  glib::UniquePtr<GString> s(g_string_new("x"));
  g_string_append(s.get(), "y");
  EXPECT_EQ(std::string(s->str), "xy");
}

}  // namespace
