#pragma once
// The resolved command grants the build produced (tools/permissions writes them from
// config/permissions). They alone decide which framework commands a page may call.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/origin.hpp"

namespace framework::acl {

struct Grant {
  OriginKind origin = OriginKind::Local;
  std::vector<std::string> windows;   // glob patterns over the calling window's label
  std::vector<std::string> webviews;  // glob patterns over the calling web view's label
};

struct Tables {
  // Command key ("plugin:<plugin>|<command>") to the grants that allow or deny it.
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  // When set, even the application's own commands need a grant.
  bool has_app_acl = false;
};

}  // namespace framework::acl
