/*
 * Tests the generated ACL tables, the allows decision and the way invocation routing applies it.
 * The generated tables grant every listed plugin command exactly once, to local pages in the
 * "main" window. Commands without a "plugin:" prefix pass for local pages with no lookup, unless a
 * table declares an application ACL. Hand-built tables show that denials take precedence over
 * grants and show what the application-ACL switch changes. Glob cases pin down "*" and "?". A
 * Harness run shows that refused calls never reach the application's handler.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "framework/acl/acl.hpp"
#include "framework/generated.hpp"
#include "framework/testing/testing_backend.hpp"

using framework::OriginKind;
using framework::acl::allows;
using framework::acl::Call;
using framework::acl::glob_match;

namespace {

const framework::acl::Tables& tables() { return generated::acl_tables(); }

// Passes the same label as both the window and the web-view label of the call.
bool allowed(std::string_view command, OriginKind origin = OriginKind::Local, std::string_view window = "main") {
  return allows(tables(), Call{command, origin, window, window});
}

}  // namespace

TEST(AclTables, GrantMainExactlyTheResolvedSetsOnce) {
  std::map<std::string, int> per_plugin;
  // Keys have the form "plugin:<name>|<command>". For "plugin:app|version" the bar is at 10, so
  // substr(7, 3) yields "app".
  for (const auto& [key, grants] : tables().allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    ++per_plugin[key.substr(7, bar - 7)];
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].origin, OriginKind::Local) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grants[0].webviews.empty()) << key;
  }
  // The per-plugin counts are 8+1+4+5+22+16+8+1+12+5+29 = 111, which matches the total size
  // checked below.
  const std::map<std::string, int> expected{{"app", 8},   {"dialog", 1},        {"event", 4},  {"image", 5},
                                            {"menu", 22}, {"notification", 16}, {"path", 8},   {"resources", 1},
                                            {"tray", 12}, {"webview", 5},       {"window", 29}};
  EXPECT_EQ(per_plugin, expected);
  EXPECT_EQ(tables().allowed.size(), 111u);
  EXPECT_TRUE(tables().denied.empty());
  EXPECT_FALSE(tables().has_app_acl);
}

TEST(AclDecision, FollowsTheGrantsForEveryOriginAndWindow) {
  struct Case {
    const char* command;
    OriginKind origin;
    const char* window;
    bool allowed;
  };
  // Each case is checked on its own, so one row fails alone and the message shows its command,
  // origin and window.
  const Case cases[] = {
      {"plugin:app|version", OriginKind::Local, "main", true},
      {"plugin:app|framework_version", OriginKind::Local, "main", true},
      {"plugin:event|listen", OriginKind::Local, "main", true},
      {"plugin:dialog|save", OriginKind::Local, "main", true},
      {"plugin:window|start_dragging", OriginKind::Local, "main", true},
      {"plugin:window|internal_toggle_maximize", OriginKind::Local, "main", true},
      {"plugin:webview|set_webview_zoom", OriginKind::Local, "main", true},
      {"plugin:window|title", OriginKind::Local, "main", true},
      {"plugin:notification|notify", OriginKind::Local, "main", true},
      {"plugin:shell|open", OriginKind::Local, "main", false},
      {"plugin:updater|check", OriginKind::Local, "main", false},
      {"plugin:dialog|open", OriginKind::Local, "main", false},
      {"plugin:dialog|message", OriginKind::Local, "main", false},
      {"plugin:dialog|ask", OriginKind::Local, "main", false},
      {"plugin:window|set_size", OriginKind::Local, "main", false},
      {"plugin:window|close", OriginKind::Local, "main", false},
      {"plugin:window|set_title", OriginKind::Local, "main", false},
      {"plugin:webview|create_webview", OriginKind::Local, "main", false},
      {"plugin:app|app_hide", OriginKind::Local, "main", false},
      // Keys compare in full: no prefix, suffix, case or padding variant passes.
      {"plugin:window|titl", OriginKind::Local, "main", false},
      {"plugin:window|title ", OriginKind::Local, "main", false},
      {"plugin:Window|title", OriginKind::Local, "main", false},
      {"plugin:window|", OriginKind::Local, "main", false},
      {"plugin:", OriginKind::Local, "main", false},
      {"plugin:core:window|title", OriginKind::Local, "main", false},
      // Other windows and other origins get no framework command.
      {"plugin:app|version", OriginKind::Local, "main2", false},
      {"plugin:app|version", OriginKind::Local, "", false},
      {"plugin:app|version", OriginKind::Remote, "main", false},
      {"plugin:shell|open", OriginKind::Local, "other", false},
      // The application's own commands pass for local pages only, with no lookup.
      {"desktop_frontend_log", OriginKind::Local, "main", true},
      {"desktop_frontend_log", OriginKind::Local, "other", true},
      {"no_such_command", OriginKind::Local, "main", true},
      {"desktop_frontend_log", OriginKind::Remote, "main", false},
      {"Plugin:app|version", OriginKind::Remote, "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed(c.command, c.origin, c.window), c.allowed)
        << c.command << " from " << (c.origin == OriginKind::Local ? "local" : "remote") << " window '" << c.window
        << "'";
  }
}

// Grants and denials use glob patterns. "main-*" admits "main-a", but the denial for "main-x"
// overrides the grant. "ping" is granted only to remote pages with web view "view". Before
// has_app_acl is set, it passes for a local page regardless. Once it is set, the grant is looked
// up: the local call fails, and the remote one passes on its web-view pattern even though no
// window pattern is listed.
TEST(AclDecision, ApplicationAclAndDenialsTakePrecedence) {
  framework::acl::Tables t;
  t.allowed["plugin:app|version"].push_back({OriginKind::Local, {"main-*"}, {}});
  t.allowed["ping"].push_back({OriginKind::Remote, {}, {"view"}});
  t.denied["plugin:app|version"].push_back({OriginKind::Local, {"main-x"}, {}});
  EXPECT_TRUE(allows(t, {"plugin:app|version", OriginKind::Local, "main-a", "w"}));
  EXPECT_FALSE(allows(t, {"plugin:app|version", OriginKind::Local, "main-x", "w"}));
  EXPECT_TRUE(allows(t, {"ping", OriginKind::Local, "x", "x"}));  // no application ACL: no lookup
  t.has_app_acl = true;
  EXPECT_FALSE(allows(t, {"ping", OriginKind::Local, "x", "x"}));
  EXPECT_TRUE(allows(t, {"ping", OriginKind::Remote, "x", "view"}));  // by its web-view pattern
}

TEST(AclGlob, MatchesLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // "*" matches any run of characters, including none, and "?" matches exactly one. The empty
  // pattern matches only the empty text.
  const Case cases[] = {
      {"main", "main", true}, {"main", "main2", false}, {"main", "mai", false},    {"main", "", false},
      {"*", "", true},        {"*", "anything", true},  {"m*n", "main", true},     {"m*n", "mains", false},
      {"m?in", "main", true}, {"m?in", "min", false},   {"*a*a*", "banana", true}, {"*a*a*", "band", false},
      {"", "", true},         {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

// A handler that counts its runs shows whether any refused call got through the ACL.
TEST(AclRouting, RefusedCallsRunNothingAndGrantedUnimplementedOnesSaySo) {
  int runs = 0;
  framework::Builder b;
  b.invoke_handler([&runs](const framework::AppHandle&, const framework::Invocation&, framework::Responder r) {
    ++runs;
    r.resolve(framework::Json(true));
    return true;
  });
  framework::testing::Harness h(std::move(b), framework::testing::test_context());

  // "plugin:app|version" is answered by the framework from the test context, without running the
  // handler.
  EXPECT_EQ(h.invoke("plugin:app|version").body, "\"1.9.8\"");
  auto refused = h.invoke("plugin:updater|check", "{}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "Command plugin:updater|check not allowed by ACL");
  auto other_window = h.invoke("plugin:app|version", "{}", "settings");
  EXPECT_EQ(other_window.body, "Command plugin:app|version not allowed by ACL");
  auto foreign = h.invoke("desktop_frontend_log", "{}", "main", OriginKind::Remote);
  EXPECT_EQ(foreign.body, "Command desktop_frontend_log not allowed by ACL");
  // None of the three refused calls reached the handler.
  EXPECT_EQ(runs, 0);

  // "plugin:path|join" is granted, since the path plugin has 8 grants, but it has no
  // implementation. The error is the unimplemented-command text, not the ACL refusal.
  auto unimplemented = h.invoke("plugin:path|join", R"({"paths":["a","b"]})");
  EXPECT_FALSE(unimplemented.ok);
  EXPECT_EQ(unimplemented.body, framework::unimplemented_command_error("plugin:path|join"));
  EXPECT_EQ(unimplemented.body.find("ACL"), std::string::npos);

  // An application command from a local page passes in any window and is the only call that runs
  // the handler.
  EXPECT_TRUE(h.invoke("desktop_frontend_log", "{}", "any-window").ok);
  EXPECT_EQ(runs, 1);
}
