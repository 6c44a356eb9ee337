// Feeds "<running version>\n<manifest>" to the decision a deciding manifest makes.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/json.hpp"
#include "framework/semver.hpp"
#include "framework/updater/updater.hpp"
#include "fuzz_require.hpp"

// Input without a newline is skipped, since it carries no running version. Everything after the
// first newline, further newlines included, is the manifest text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const auto current = framework::SemVer::parse(input.substr(0, newline));
  if (!current) return 0;
  const auto document = framework::strict_parse(input.substr(newline + 1));
  if (!document) return 0;
  // Each manifest is decided twice: once for a fixed target name and once for the build's own
  // target. When the two names are the same, the same checks simply run twice.
  for (std::string_view target : {std::string_view("linux-x86_64"), framework::current_target()}) {
    const auto decision = framework::decide_update(*document, *current, target);
    // The decision is two layers deep; only when both layers hold a value is there an update whose
    // fields get checked.
    if (!decision || !*decision) continue;
    const auto& update = **decision;
    // An update is only ever a strictly newer release, for the platform asked about.
    const auto version = framework::SemVer::parse(update.version);
    require(version.has_value());
    // An equal version fails as well, so a manifest naming the running release must never yield an
    // update.
    require(framework::compare(*version, *current) == std::strong_ordering::greater);
    require(update.target == target);
    require(!update.download_url.href().empty());
  }
  return 0;
}
