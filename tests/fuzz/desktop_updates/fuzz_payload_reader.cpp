// The integrity record's JSON reader. A text it accepts must be JSON that the
// general parser reads to the same values, with exactly the record's members.
#include <cstdlib>

#include "desktop_updates/release_payload.hpp"
#include "framework/json.hpp"

// Only texts that read_release_payload accepts are checked. The validity check runs just to
// exercise it, and its result is ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace du = desktop_updates;
  const auto record = du::read_release_payload(du::ByteView(data, size));
  if (!record) return 0;
  (void)du::valid_release_payload(*record, "1.9.9");

  const auto json = framework::strict_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // With exactly five members and each of the five looked up below, the accepted text can carry no
  // extra member.
  if (!json || !json->is_object() || json->size() != 5) std::abort();
  if (json->at("schemaVersion").get<std::uint64_t>() != record->schema_version) std::abort();
  if (json->at("version").get<std::string>() != record->version) std::abort();
  if (json->at("sha256").get<std::string>() != record->sha256) std::abort();
  if (json->at("size").get<std::uint64_t>() != record->size) std::abort();
  const auto& patches = json->at("patches");
  if (!patches.is_array() || patches.size() != record->patches.size()) std::abort();
  // Patches are compared by index, so the reader must keep the array's order. Each patch object
  // must have exactly six members, and every one of them must match the record.
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const auto& p = patches[i];
    const auto& r = record->patches[i];
    if (p.size() != 6 || p.at("baseSha256") != r.base_sha256 || p.at("baseVersion") != r.base_version ||
        p.at("baseRelease") != r.base_release || p.at("sha256") != r.sha256 ||
        p.at("size").get<std::uint64_t>() != r.size || p.at("file") != r.file) {
      std::abort();
    }
  }
  return 0;
}
