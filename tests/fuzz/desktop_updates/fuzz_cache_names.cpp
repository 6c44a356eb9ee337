// The update cache holds whatever the installer and earlier runs left there: any file
// names, and a seed file of any content. Importing the seed and sweeping must keep
// every file that is neither a complete artifact nor a patched build left behind, and
// the seed under its digest.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "desktop_updates/cache.hpp"
#include "desktop_updates/digest.hpp"
#include "fuzz_require.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "orvel-fuzz-cache-XXXXXX").string();
    require(::mkdtemp(tmpl.data()) != nullptr);
    return fs::path(tmpl);
  }();
  return dir;
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Each line of the input names a file in the cache; the whole input is the seed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const fs::path& dir = folder();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);

  std::set<std::string> names;
  std::size_t start = 0;
  while (start <= input.size() && names.size() < 16) {
    const auto lf = input.find('\n', start);
    const std::string name(input.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    start = lf == std::string_view::npos ? input.size() + 1 : lf + 1;
    if (name.empty() || name.size() > 200 || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
        name == desktop_updates::kInstallerSeedName) {
      continue;
    }
    put(dir / name, "x");
    names.insert(name);
  }
  put(dir / desktop_updates::kInstallerSeedName, input);
  // Only a seed that nobody else can write is imported, whatever the umask.
  require(::chmod((dir / desktop_updates::kInstallerSeedName).c_str(), 0600) == 0);

  desktop_updates::import_installer_seed(dir);

  const fs::path imported = dir / desktop_updates::bin_name(desktop_updates::digest(input).value());
  require(!fs::exists(dir / desktop_updates::kInstallerSeedName));
  require(fs::exists(imported));
  // A name that was already the seed's digest name keeps its own content.
  if (!names.count(imported.filename().string())) require(read(imported) == input);
  std::size_t bins = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".bin")) ++bins;
  }
  require(bins <= 2);
  for (const auto& name : names) {
    const bool gone = !fs::exists(fs::symlink_status(dir / name));
    if (name.ends_with(".verified")) require(gone);
    if (!name.ends_with(".bin") && !name.ends_with(".verified")) require(!gone);
  }
  return 0;
}
