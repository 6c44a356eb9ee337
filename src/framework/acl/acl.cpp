/*
 * Decides whether a page command may run. allows skips the tables for non-plugin commands from
 * local pages when the application keeps no ACL of its own. Otherwise a grant applies when its
 * origin equals the call's and any of its window or web-view patterns glob-matches the caller's
 * label.
 */
#include "framework/acl/acl.hpp"

#include <algorithm>

namespace framework::acl {

namespace {

bool grant_matches(const Grant& grant, const Call& call) {
  if (grant.origin != call.origin) return false;
  auto match = [](std::string_view label) {
    return [label](const std::string& pattern) { return glob_match(pattern, label); };
  };
  return std::any_of(grant.windows.begin(), grant.windows.end(), match(call.window)) ||
         std::any_of(grant.webviews.begin(), grant.webviews.end(), match(call.webview));
}

bool any_grant(const std::map<std::string, std::vector<Grant>, std::less<>>& table, const Call& call) {
  auto it = table.find(call.command);
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Grant& g) { return grant_matches(g, call); });
}

}  // namespace

// Example: pattern "a*c" against "abbc" records the star at 1, fails on each "b" and retries one
// text character later each time, then matches "c" and ends with the whole pattern used.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one back-tracking point: linear in practice, never recursive.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool allows(const Tables& tables, const Call& call) {
  if (!call.command.starts_with("plugin:") && call.origin == OriginKind::Local && !tables.has_app_acl) return true;
  // Denials are checked first, so a matching denial wins over any grant.
  if (any_grant(tables.denied, call)) return false;
  return any_grant(tables.allowed, call);
}

std::string refusal(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not allowed by ACL";
  return text;
}

}  // namespace framework::acl
