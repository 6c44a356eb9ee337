// bench_digest FILE: prints the digest of the file, read in chunks as the engine does.
#include <cstdio>

#include "read_file.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto file = open_release(argv[1]);
  const auto sha = desktop_updates::file_digest(file.fd.get(), file.size);
  if (!sha) return 1;
  std::printf("%s  %s\n", sha->c_str(), argv[1]);
  return 0;
}
