#pragma once
// The decision over every page command, taken before anything of the command runs.
#include <string>
#include <string_view>

#include "framework/acl/tables.hpp"

namespace framework::acl {

struct Call {
  std::string_view command;  // as the page named it
  OriginKind origin = OriginKind::Remote;
  std::string_view window;   // label of the calling window
  std::string_view webview;  // label of the calling web view
};

// Whether the call may run. Names outside "plugin:" from a local page pass without a
// lookup unless the application keeps an ACL of its own; everything else needs a grant
// for the calling origin and window (or web view), and no matching denial.
bool allows(const Tables& tables, const Call& call);

// The page's rejection text for a refused call.
std::string refusal(std::string_view command);

// Shell-style glob: '*' any run of characters, '?' one character, everything else literal.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace framework::acl
