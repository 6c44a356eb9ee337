// bench_digest FILE: prints the digest of the whole file read into memory.
#include <cstdio>

#include "desktop_updates/digest.hpp"
#include "read_file.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::printf("%s  %s\n", desktop_updates::digest(read_whole(argv[1])).c_str(), argv[1]);
  return 0;
}
