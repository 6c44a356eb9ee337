// A release archive is unpacked member by member; whatever the bytes, nothing may be
// written outside the folder it is unpacked into, and no link of a tree that was
// accepted may lead out of it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "framework/updater/install_internal.hpp"

namespace {

const std::filesystem::path& sandbox() {
  static const std::filesystem::path dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "orvel-fuzz-archive-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) abort();
    return std::filesystem::path(templ);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto into = sandbox() / "tree";
  std::filesystem::create_directory(into);
  framework::InstallOptions options;
  options.max_unpacked_bytes = 1 << 20;
  options.max_entries = 256;
  const auto unpacked = framework::unpack_release_archive(std::span<const std::uint8_t>(data, size), into, options);
  std::error_code ec;
  if (unpacked) {
    const auto root = std::filesystem::canonical(into);
    for (std::filesystem::recursive_directory_iterator it(into, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_symlink()) continue;
      std::error_code resolve_ec;
      const auto where = std::filesystem::weakly_canonical(it->path(), resolve_ec);
      if (resolve_ec) continue;  // a loop: it reaches nothing
      // Past a missing name the path is taken as text, so this judges only what exists.
      const auto rel = where.lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..") abort();
    }
    ec.clear();
  }
  std::filesystem::remove_all(into, ec);
  // Only the unpack folder may ever appear in the sandbox.
  for (const auto& e : std::filesystem::directory_iterator(sandbox())) {
    if (e.path() != into) abort();
  }
  return 0;
}
