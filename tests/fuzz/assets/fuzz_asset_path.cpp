// Serves arbitrary request paths from the fixture page: never crashes, and whatever
// answers is an entry of the table with a policy exactly when it is a page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/assets.hpp"
#include "fuzz_assets_fixture.hpp"
#include "text/utf8.hpp"

namespace {
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& table = fuzz_fixture::assets();
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto response = framework::serve_asset(table, kPolicy, path);
  // The fixture has a page, so every path is answered.
  if (!response) std::abort();
  if (!table.contains(response->key)) std::abort();
  if (response->csp.has_value() != ends_with(response->key, ".html")) std::abort();
  if (response->mime.empty()) std::abort();
  // The key the path reduces to is always one valid UTF-8 text with a leading "/".
  auto key = framework::asset_key_for_path(path);
  if (key.empty() || key.front() != '/' || text::utf8_lossy(key) != key) std::abort();
  return 0;
}
