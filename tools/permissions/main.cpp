// Resolves the permission data of config/permissions into the grants the application
// carries: every plugin's commands give an allow- and a deny- permission each, default
// sets name permissions (of their own plugin, or "<plugin>:<id>" of another), and each
// capability file grants a list of permissions or sets to its windows. The output is a
// C++ source defining generated::acl_tables().
//
//   permissions --plugins plugins.json --output tables.cpp capability.json...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Manifest {
  std::map<std::string, Permission> permissions;
  std::vector<std::string> default_set;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    fail(path + ": " + e.what());
  }
}

std::string dashed(std::string name) {
  for (auto& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

std::vector<std::string> strings(const json& doc, const char* key, const std::string& where) {
  std::vector<std::string> out;
  if (!doc.contains(key)) return out;
  if (!doc[key].is_array()) fail(where + ": \"" + key + "\" is not a list");
  for (const auto& v : doc[key]) {
    if (!v.is_string()) fail(where + ": \"" + key + "\" holds a non-string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::map<std::string, Manifest> load_manifests(const json& doc) {
  if (!doc.is_object()) fail("plugins: not an object");
  std::map<std::string, Manifest> manifests;
  for (const auto& [name, entry] : doc.items()) {
    Manifest m;
    std::set<std::string> commands;
    const std::string& plugin = name;  // clang cannot capture a structured binding
    auto add = [&](const std::string& permission_name, const std::string& command) {
      if (!m.permissions.emplace("allow-" + dashed(permission_name), Permission{{command}, {}}).second ||
          !m.permissions.emplace("deny-" + dashed(permission_name), Permission{{}, {command}}).second) {
        fail(plugin + ": permission for " + permission_name + " defined twice");
      }
    };
    for (const auto& c : strings(entry, "commands", name)) {
      if (!commands.insert(c).second) fail(name + ": command " + c + " listed twice");
      add(c, c);
    }
    if (entry.contains("aliases")) {
      for (const auto& [alias, target] : entry["aliases"].items()) {
        if (!target.is_string() || !commands.contains(target.get<std::string>())) {
          fail(name + ": alias " + alias + " names no command of the plugin");
        }
        add(alias, target.get<std::string>());
      }
    }
    m.default_set = strings(entry, "default", name);
    manifests.emplace(name, std::move(m));
  }
  return manifests;
}

// "core:plugin" manifests are reached as "plugin:plugin|..."; others by their own name.
std::string command_prefix(const std::string& manifest) {
  std::string plugin = manifest.starts_with("core:") ? manifest.substr(5) : manifest;
  return "plugin:" + plugin + "|";
}

struct Resolved {
  std::set<std::string> allowed;
  std::set<std::string> denied;
};

class Resolver {
 public:
  explicit Resolver(const std::map<std::string, Manifest>& manifests) : manifests_(manifests) {}

  // Adds what `reference` grants; a bare identifier belongs to `context` (a manifest name).
  void add(const std::string& reference, const std::string& context, Resolved& out, int depth = 0) {
    if (depth > 16) fail("permission sets nest too deep at " + reference);
    auto [manifest, id] = split(reference, context);
    const Manifest& m = manifests_.at(manifest);
    if (id == "default") {
      for (const auto& member : m.default_set) add(member, manifest, out, depth + 1);
      return;
    }
    auto it = m.permissions.find(id);
    if (it == m.permissions.end()) fail("unknown permission " + reference + " (in " + context + ")");
    for (const auto& c : it->second.allow) out.allowed.insert(command_prefix(manifest) + c);
    for (const auto& c : it->second.deny) out.denied.insert(command_prefix(manifest) + c);
  }

  void check_default_sets() {
    for (const auto& [name, m] : manifests_) {
      Resolved ignored;
      for (const auto& member : m.default_set) add(member, name, ignored);
    }
  }

 private:
  // The longest manifest name that prefixes the reference before a ':' wins, so that
  // "core:path:default" is the set of "core:path", not a permission of "core".
  std::pair<std::string, std::string> split(const std::string& reference, const std::string& context) const {
    std::string best;
    for (const auto& [name, m] : manifests_) {
      if (reference.size() > name.size() + 1 && reference.starts_with(name) && reference[name.size()] == ':' &&
          name.size() > best.size()) {
        best = name;
      }
    }
    if (!best.empty()) return {best, reference.substr(best.size() + 1)};
    if (reference.find(':') != std::string::npos || context.empty()) fail("unknown plugin in " + reference);
    return {context, reference};
  }

  const std::map<std::string, Manifest>& manifests_;
};

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
  return out + "}";
}

int run(int argc, char** argv) {
  std::string plugins_path, output;
  std::vector<std::string> capabilities;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plugins" && i + 1 < argc) {
      plugins_path = argv[++i];
    } else if (a == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else if (a.starts_with("--")) {
      fail("unknown option " + a);
    } else {
      capabilities.push_back(a);
    }
  }
  if (plugins_path.empty() || output.empty()) fail("usage: permissions --plugins F --output F capability.json...");

  auto manifests = load_manifests(read_json(plugins_path));
  Resolver resolver(manifests);
  resolver.check_default_sets();

  std::ostringstream body;
  for (const auto& path : capabilities) {
    json cap = read_json(path);
    const bool local = cap.value("local", false);
    auto windows = strings(cap, "windows", path);
    auto webviews = strings(cap, "webviews", path);
    if (windows.empty() && webviews.empty()) fail(path + ": grants to no window and no web view");
    Resolved resolved;
    for (const auto& p : strings(cap, "permissions", path)) resolver.add(p, "", resolved);
    const std::string grant = std::string("framework::acl::Grant{framework::OriginKind::") +
                              (local ? "Local" : "Remote") + ", " + list(windows) + ", " + list(webviews) + "}";
    body << "  // " << cap.value("identifier", path) << "\n";
    for (const auto& key : resolved.allowed) body << "  t.allowed[" << quoted(key) << "].push_back(" << grant << ");\n";
    for (const auto& key : resolved.denied) body << "  t.denied[" << quoted(key) << "].push_back(" << grant << ");\n";
  }

  std::ofstream out(output);
  out << "// Generated by tools/permissions from config/permissions. Do not edit.\n"
         "#include \"framework/acl/tables.hpp\"\n"
         "#include \"framework/generated.hpp\"\n\n"
         "namespace generated {\n\n"
         "namespace {\n"
         "framework::acl::Tables make_acl_tables() {\n"
         "  framework::acl::Tables t;\n"
         "  t.has_app_acl = false;\n"
      << body.str()
      << "  return t;\n"
         "}\n"
         "}  // namespace\n\n"
         "const framework::acl::Tables& acl_tables() {\n"
         "  static const framework::acl::Tables tables = make_acl_tables();\n"
         "  return tables;\n"
         "}\n\n"
         "}  // namespace generated\n";
  out.close();
  if (!out) fail("cannot write " + output);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "permissions: " << e.what() << "\n";
    return 1;
  }
}
