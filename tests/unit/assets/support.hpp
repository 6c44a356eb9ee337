/*
 * Helpers shared by the asset tests. They read files whole into a string, collect a folder's files
 * under the keys an asset table uses, split a policy header into directives, and sort lists so
 * results whose order does not matter can be compared.
 */
#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace assets_test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

inline std::string as_string(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Every file under dir, keyed as the asset table keys it.
inline std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
    if (!item.is_regular_file()) continue;
    // Each key is the path relative to dir with forward slashes and a leading slash, so
    // dir/sub/page.html becomes /sub/page.html.
    std::string key = "/";
    key += std::filesystem::relative(item.path(), dir).generic_string();
    out[key] = read_file(item.path());
  }
  return out;
}

inline bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A Content-Security-Policy header as directive name -> sources, in order.
inline std::map<std::string, std::vector<std::string>> parse_csp(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream directives(policy);
  std::string directive;
  // Each ';'-separated piece is split on whitespace. A blank piece is skipped, and a repeated
  // directive name keeps only its last sources.
  while (std::getline(directives, directive, ';')) {
    std::stringstream words(directive);
    std::string name;
    if (!(words >> name)) continue;
    std::vector<std::string> sources;
    for (std::string w; words >> w;) sources.push_back(w);
    out[name] = sources;
  }
  return out;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace assets_test
