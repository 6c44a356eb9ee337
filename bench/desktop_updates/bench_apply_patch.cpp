// bench_apply_patch OLD NEW PATCH SIZE SHA256: rebuilds NEW from OLD and PATCH as the
// updater does (bounds, exact size, digest), then writes it like bspatch would.
#include <cstdio>
#include <fstream>
#include <string>

#include "desktop_updates/patch.hpp"
#include "read_file.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s OLD NEW PATCH SIZE SHA256\n", argv[0]);
    return 2;
  }
  const auto base = read_whole(argv[1]);
  const auto patch = read_whole(argv[3]);
  desktop_updates::ReleasePayload record;
  record.schema_version = 1;
  record.size = std::stoull(argv[4]);
  record.sha256 = argv[5];
  const auto out = desktop_updates::apply_patch(base, patch, record);
  if (!out.ok()) {
    std::fprintf(stderr, "%s\n", out.error().c_str());
    return 1;
  }
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(out->data()), static_cast<std::streamsize>(out->size()));
  return 0;
}
