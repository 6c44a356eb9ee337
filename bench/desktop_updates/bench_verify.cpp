// bench_verify PUBKEY_FILE FILE SIG_FILE: verifies FILE against a minisign
// signature file with a minisign public-key file (both base64-wrapped here as the
// configuration and the manifest carry them).
#include <cstdio>

#include "desktop_updates/base64.hpp"
#include "desktop_updates/minisign.hpp"
#include "read_file.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  namespace du = desktop_updates;
  const auto key = read_whole(argv[1]);
  const auto data = read_whole(argv[2]);
  const auto sig = read_whole(argv[3]);
  const auto r = du::verify(du::base64_encode(key), data, du::base64_encode(sig));
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
