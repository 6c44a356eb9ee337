/*
 * Turns the configuration document's JSON text into a Config. parse_config reads the required
 * top-level fields and the optional build, security and plugins sections, and hands each entry of
 * app.windows to parse_window. read_opt copies a key only when it is present and not null, so
 * absent keys keep the defaults of WindowConfig and Config. Every exception thrown while reading,
 * whether from a type mismatch, a missing required key or a check here, becomes one error result.
 */
#include <exception>

#include "framework/context.hpp"

namespace framework {

namespace {

// get<T> throws when the stored type does not match, e.g. "width": "800"; parse_config's catch
// reports it.
template <class T>
void read_opt(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it != obj.end() && !it->is_null()) out = it->get<T>();
}

WindowConfig parse_window(const Json& w) {
  WindowConfig c;
  read_opt(w, "label", c.label);
  read_opt(w, "url", c.url);
  read_opt(w, "title", c.title);
  read_opt(w, "width", c.width);
  read_opt(w, "height", c.height);
  read_opt(w, "minWidth", c.min_width);
  read_opt(w, "minHeight", c.min_height);
  read_opt(w, "resizable", c.resizable);
  read_opt(w, "fullscreen", c.fullscreen);
  read_opt(w, "titleBarStyle", c.title_bar_style);
  read_opt(w, "hiddenTitle", c.hidden_title);
  // Only three words are accepted; "suspend" and "throttle" both leave throttling on, and only
  // "disabled" turns it off.
  if (auto it = w.find("backgroundThrottling"); it != w.end()) {
    if (!it->is_string()) throw std::runtime_error("backgroundThrottling must be a string");
    auto v = it->get<std::string>();
    if (v != "disabled" && v != "suspend" && v != "throttle")
      throw std::runtime_error("unknown backgroundThrottling " + v);
    c.background_throttling = v != "disabled";
  }
  // Checked after reading, so the defaults pass; a width of 0 fails, while a minimum of 0 means no
  // minimum.
  if (c.width <= 0 || c.height <= 0 || c.min_width < 0 || c.min_height < 0) {
    throw std::runtime_error("window sizes must be positive");
  }
  return c;
}

}  // namespace

base::Result<Config> parse_config(std::string_view text) {
  auto doc = strict_parse(text);
  if (!doc || !doc->is_object()) return base::err("the configuration is not a JSON object");
  try {
    Config c;
    c.product_name = doc->at("productName").get<std::string>();
    c.version = doc->at("version").get<std::string>();
    // The version must also parse as a semantic version, not just be a string.
    if (!SemVer::parse(c.version)) return base::err("the configuration version is not a semantic version");
    c.identifier = doc->at("identifier").get<std::string>();
    if (auto b = doc->find("build"); b != doc->end()) {
      read_opt(*b, "devUrl", c.dev_url);
      // Kept in the parsed form a URL parser gives an origin without a path.
      if (!c.dev_url.empty() && c.dev_url.find('/', c.dev_url.find("//") + 2) == std::string::npos) c.dev_url += '/';
      read_opt(*b, "frontendDist", c.frontend_dist);
    }
    // at() throws when "app" is absent, so that section is required even when it has no windows.
    const auto& app = doc->at("app");
    if (auto ws = app.find("windows"); ws != app.end()) {
      for (const auto& w : *ws) c.windows.push_back(parse_window(w));
    }
    if (auto sec = app.find("security"); sec != app.end()) read_opt(*sec, "csp", c.csp);
    if (auto ps = doc->find("plugins"); ps != doc->end()) {
      for (auto it = ps->begin(); it != ps->end(); ++it) c.plugins.emplace(it.key(), it.value());
    }
    return c;
  } catch (const std::exception& e) {
    return base::err(std::string("the configuration is malformed: ") + e.what());
  }
}

}  // namespace framework
