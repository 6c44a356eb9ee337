// bench_apply_patch OLD NEW PATCH SIZE SHA256: rebuilds NEW from OLD and PATCH as the
// updater does (bounds, exact size, digest; both inputs read from their files where the
// patch says, the result written as it comes), like bspatch would.
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "desktop_updates/patch.hpp"
#include "read_file.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s OLD NEW PATCH SIZE SHA256\n", argv[0]);
    return 2;
  }
  namespace du = desktop_updates;
  const auto base = open_release(argv[1]);
  const auto patch = open_release(argv[3]);
  auto out = sys::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC);
  if (!out) return 2;
  du::ReleasePayload record;
  record.schema_version = 1;
  record.size = std::stoull(argv[4]);
  record.sha256 = argv[5];
  bool written = true;
  const auto r = du::apply_patch(du::FilePatchInput(base.fd.get(), base.size),
                                 du::FilePatchInput(patch.fd.get(), patch.size), record, [&](du::ByteView piece) {
                                   if (written && !sys::write_all(out->get(), piece)) written = false;
                                 });
  if (!r.ok() || !written) {
    std::fprintf(stderr, "%s\n", r.ok() ? "cannot write the result" : r.error().c_str());
    return 1;
  }
  return 0;
}
