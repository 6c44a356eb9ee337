// bench_verify PUBKEY_FILE FILE SIG_FILE: checks FILE against a minisign signature file
// with a minisign public-key file (both base64-wrapped here as the configuration and the
// manifest carry them), reading FILE in chunks as the update engine does.
#include <cstdio>

#include "desktop_updates/minisign.hpp"
#include "read_file.hpp"
#include "text/base64.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  namespace du = desktop_updates;
  const auto key = read_whole(argv[1]);
  const auto sig = read_whole(argv[3]);
  const auto file = open_release(argv[2]);
  du::SignatureCheck check(text::base64_encode(key), text::base64_encode(sig));
  const bool read = du::read_exactly(file.fd.get(), file.size, [&](du::ByteView piece) { check.update(piece); });
  const auto r = read ? check.finish() : base::Result<void>(base::err("cannot read the file"));
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
